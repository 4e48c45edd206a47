#include "bplist.h"

#include <cstdint>
#include <vector>

namespace testsupport {

namespace {

void be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An object's marker with its count, in the long form (0x?F + a 4-byte int).
void marker(std::string& out, std::uint8_t kind, std::uint64_t count) {
    out.push_back(static_cast<char>(kind << 4 | 0x0F));
    out.push_back('\x12');
    be(out, count, 4);
}

}  // namespace

std::string bplist_with_shared_keys(std::size_t copies, std::size_t long_key_size,
                                    const std::string& key, const std::string& value) {
    // Objects: 0 the dictionary, 1 the long key, 2 the key, 3 the value;
    // references take 1 byte, offsets 4.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.push_back(out.size());
    marker(out, 0xD, copies + 1);
    out.append(copies, '\x01');
    out.push_back('\x02');
    out.append(copies + 1, '\x03');
    for (const std::string& s : {std::string(long_key_size, 'k'), key, value}) {
        offsets.push_back(out.size());
        marker(out, 0x5, s.size());
        out += s;
    }
    std::uint64_t table = out.size();
    for (auto o : offsets) be(out, o, 4);
    out.append(6, '\0');
    out.push_back('\x04');  // offset size
    out.push_back('\x01');  // reference size
    be(out, offsets.size(), 8);
    be(out, 0, 8);  // the top object
    be(out, table, 8);
    return out;
}

}  // namespace testsupport
