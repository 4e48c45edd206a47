// The archived rich text of a message (`message.attributedBody`, Apple's
// typedstream format): just enough to find the plain text inside it, and to
// write one fixed minimal archive so the reader can be checked end to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay::typedstream {

struct Len {
    std::uint64_t value = 0;  // never negative
    std::size_t used = 0;     // 1, 3 or 5 bytes
};

// Reads one length from the start of `bytes`: 0x00-0x7F as is, 0x81 + signed
// 16-bit LE, 0x82 + signed 32-bit LE. Nothing for any other first byte, too
// few bytes, or a negative value.
std::optional<Len> read_len(std::string_view bytes);

// The message text inside an archive, or nothing when the blob does not have
// the shape we know (or the text is not valid UTF-8). Never fails otherwise.
std::optional<std::string> decode_attributed_body(std::string_view blob);

// A minimal archived attributed string holding `text` (valid UTF-8).
std::string encode_attributed_body(std::string_view text);

// Appends `value` in the writer's length form: one byte below 128, 0x81 + 16
// bits below 32768, else 0x82 + the low 32 bits.
void write_int(std::uint64_t value, std::string& out);

}  // namespace relay::typedstream
