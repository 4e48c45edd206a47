/*
 * Hand-encodes just enough of the Wayland wire protocol to obtain one activation token over a
 * short-lived socket. Requests go out in two batches: the first lists the compositor's globals and
 * adds a sync whose reply marks the end of that list, the second binds the activation global and
 * commits a token request. Between them a single loop collects bytes, cuts them into whole
 * messages and reacts by object id and opcode. Any failure along the way ends in an empty result.
 */
#include "gui/wayland_token.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace gui {

namespace {

// The objects this client makes, in order.
constexpr std::uint32_t kDisplay = 1, kRegistry = 2, kCallback = 3, kActivation = 4, kToken = 5;

// Builds one request: object id, size and opcode, then the arguments in the
// host's byte order, strings with their length (NUL included) and padded
// to 4 bytes.
class Request {
  public:
    Request(std::uint32_t object, std::uint16_t opcode) : object_(object), opcode_(opcode) {}
    Request& uint(std::uint32_t v) {
        const auto* p = reinterpret_cast<const char*>(&v);
        body_.insert(body_.end(), p, p + 4);
        return *this;
    }
    Request& text(const std::string& s) {
        // The padding is 1 to 4 zero bytes, never none, so it also supplies the NUL.
        // "xdg_activation_v1" has 17 characters: length word 18, then 17 + 3 = 20 bytes.
        uint(static_cast<std::uint32_t>(s.size() + 1));
        body_.insert(body_.end(), s.begin(), s.end());
        body_.resize(body_.size() + (4 - s.size() % 4), '\0');
        return *this;
    }
    std::vector<char> bytes() const {
        // `head` serves only as a buffer for the two header words. The size counts those 8 bytes
        // too: with one integer argument it is 12, and opcode 1 gives 12 << 16 | 1.
        Request head(0, 0);
        head.uint(object_).uint(static_cast<std::uint32_t>((8 + body_.size()) << 16) | opcode_);
        std::vector<char> out = head.body_;
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

  private:
    std::uint32_t object_;
    std::uint16_t opcode_;
    std::vector<char> body_;
};

// Copied rather than cast, since the bytes may not be aligned for a 32-bit read.
std::uint32_t word(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A string argument at `at` of `body`; empty when it does not fit.
std::string text_at(const std::vector<char>& body, std::size_t at) {
    if (at + 4 > body.size()) return {};
    const std::uint32_t length = word(body.data() + at);
    if (length == 0 || at + 4 + length > body.size()) return {};
    // The sent length includes the NUL, which is dropped here.
    return std::string(body.data() + at + 4, length - 1);
}

}  // namespace

std::optional<std::string> wayland_socket() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    // An absolute path needs no runtime folder; an empty name counts as unset below.
    if (name && name[0] == '/') return std::string(name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    return std::string(runtime) + "/" + (name && *name ? name : "wayland-0");
}

std::optional<std::string> own_activation_token(const std::string& socket_path,
                                                std::chrono::milliseconds wait) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its NUL, which the copy below includes.
    if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A local compositor takes the connection at once or not at all.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    auto send = [fd](const Request& r) {
        const auto bytes = r.bytes();
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process. A partial write counts as failure.
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    };
    if (!send(Request(kDisplay, 1).uint(kRegistry)) || !send(Request(kDisplay, 0).uint(kCallback)))
        return std::nullopt;

    // One deadline for all the replies, so a compositor that keeps sending events cannot extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<char> pending;
    std::optional<std::uint32_t> activation_name;
    bool asked = false;
    for (;;) {
        // Whole messages first.
        while (pending.size() >= 8) {
            const std::uint32_t object = word(pending.data());
            const std::uint32_t size = word(pending.data() + 4) >> 16;
            const std::uint32_t opcode = word(pending.data() + 4) & 0xffff;
            // A size below the header would make the body range run backwards, and zero would
            // never use up any input.
            if (size < 8) return std::nullopt;
            // The rest of this message is still to come; what has arrived stays in `pending`.
            if (pending.size() < size) break;
            const std::vector<char> body(pending.begin() + 8, pending.begin() + size);
            pending.erase(pending.begin(), pending.begin() + size);
            if (object == kDisplay && opcode == 0) return std::nullopt;  // a protocol error
            // A global's body is its numeric name, then the interface string at offset 4. The name
            // is what bind needs.
            if (object == kRegistry && opcode == 0 && body.size() >= 4 &&
                text_at(body, 4) == "xdg_activation_v1")
                activation_name = word(body.data());
            if (object == kCallback && opcode == 0 && !asked) {
                // Every global has been announced.
                if (!activation_name) return std::nullopt;
                asked = true;
                // Bind spells out interface and version before the new id. All three requests go
                // without waiting for replies, because the client picks the ids itself.
                if (!send(Request(kRegistry, 0)
                              .uint(*activation_name)
                              .text("xdg_activation_v1")
                              .uint(1)
                              .uint(kActivation)) ||
                    !send(Request(kActivation, 1).uint(kToken)) || !send(Request(kToken, 3)))
                    return std::nullopt;
            }
            if (object == kToken && opcode == 0) {
                std::string token = text_at(body, 0);
                if (token.empty()) return std::nullopt;
                return token;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        // An interrupted wait goes round again with the time left worked out afresh.
        if (rc == -1 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        // A read may end inside a message or hold several.
        pending.insert(pending.end(), buf, buf + n);
    }
}

}  // namespace gui
