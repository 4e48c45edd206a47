// A minimal Wayland client that asks the compositor for an activation token
// (xdg_activation_v1), as a launcher does before it starts a program and
// hands the token over in $XDG_ACTIVATION_TOKEN. It speaks the wire protocol
// itself, so the tests need no Wayland library: a message is the object id,
// then the size (high 16 bits) and opcode, then the arguments, each padded
// to 4 bytes.
import net from 'node:net';

function message(object, opcode, args) {
  const parts = args.map((a) => {
    if (typeof a === 'number') {
      const b = Buffer.alloc(4);
      b.writeUInt32LE(a);
      return b;
    }
    const text = Buffer.from(a + '\0');
    const b = Buffer.alloc(4 + Math.ceil(text.length / 4) * 4);
    b.writeUInt32LE(text.length);
    text.copy(b, 4);
    return b;
  });
  const body = Buffer.concat(parts);
  const head = Buffer.alloc(8);
  head.writeUInt32LE(object);
  head.writeUInt32LE(((8 + body.length) << 16) | opcode, 4);
  return Buffer.concat([head, body]);
}

function readString(buf, at) {
  const length = buf.readUInt32LE(at);
  return { text: buf.toString('utf8', at + 4, at + 4 + Math.max(0, length - 1)), next: at + 4 + Math.ceil(length / 4) * 4 };
}

// The token, from the compositor listening at `socketPath` (a full path).
export function activationToken(socketPath, { timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(socketPath);
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error('no activation token from the compositor'));
    }, timeoutMs);
    const done = (error, token) => {
      clearTimeout(timer);
      sock.destroy();
      if (error) reject(error);
      else resolve(token);
    };
    const globals = [];
    let pending = Buffer.alloc(0);
    let bound = false;
    sock.on('error', (e) => done(e));
    sock.on('connect', () => {
      sock.write(message(1, 1, [2])); // wl_display.get_registry -> 2
      sock.write(message(1, 0, [3])); // wl_display.sync -> 3
    });
    sock.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      while (pending.length >= 8) {
        const object = pending.readUInt32LE(0);
        const word = pending.readUInt32LE(4);
        const size = word >>> 16;
        const opcode = word & 0xffff;
        if (pending.length < size) break;
        const body = pending.subarray(8, size);
        pending = pending.subarray(size);
        if (object === 1 && opcode === 0) {
          return done(new Error('wayland error: ' + readString(body, 8).text));
        } else if (object === 2 && opcode === 0) {
          const name = body.readUInt32LE(0);
          const iface = readString(body, 4);
          globals.push({ name, iface: iface.text });
        } else if (object === 3 && opcode === 0 && !bound) {
          const activation = globals.find((g) => g.iface === 'xdg_activation_v1');
          if (!activation) return done(new Error('the compositor offers no xdg_activation_v1'));
          bound = true;
          sock.write(message(2, 0, [activation.name, 'xdg_activation_v1', 1, 4])); // wl_registry.bind -> 4
          sock.write(message(4, 1, [5])); // get_activation_token -> 5
          sock.write(message(5, 3, [])); // commit
        } else if (object === 5 && opcode === 0) {
          return done(null, readString(body, 0).text);
        }
      }
    });
  });
}
