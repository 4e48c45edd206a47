"""Locks or unlocks the default ("login") collection of the gnome-keyring on
the session bus, as a screen lock or a login does: `lock`, or `unlock` with
the password on standard input (through gnome-keyring's own interface for
this, so no prompt is shown). Also `display :N`: services the bus starts from
now on (such as the keyring's prompter) show on the X display :N only (an
empty name: on none), whatever display the session itself has."""
import sys

import dbus

bus = dbus.SessionBus()
command = sys.argv[1]
if command == 'display':
    daemon = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    dbus.Interface(daemon, 'org.freedesktop.DBus').UpdateActivationEnvironment(
        {'DISPLAY': sys.argv[2], 'GDK_BACKEND': 'x11'})
    sys.exit(0)

secrets = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')
service = dbus.Interface(secrets, 'org.freedesktop.Secret.Service')
login = dbus.ObjectPath('/org/freedesktop/secrets/collection/login')
if command == 'lock':
    service.Lock([login])
elif command == 'unlock':
    _, session = service.OpenSession('plain', dbus.String('', variant_level=1))
    password = sys.stdin.buffer.read()
    dbus.Interface(secrets, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface') \
        .UnlockWithMasterPassword(login, dbus.Struct(
            (session, dbus.ByteArray(b''), dbus.ByteArray(password), 'text/plain'),
            signature='oayays'))
else:
    sys.exit('unknown command ' + command)
