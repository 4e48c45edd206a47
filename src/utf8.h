// UTF-8 checks and lossy decoding, and Unicode White_Space trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

bool valid(std::string_view s);

// Decodes `s`, replacing each maximal invalid subpart with one U+FFFD.
std::string lossy(std::string_view s);

// Code points of `s` (lossy: invalid subparts become U+FFFD).
std::vector<char32_t> decode(std::string_view s);
void append(std::string& out, char32_t cp);

// The first `n` code points of valid UTF-8 `s`.
std::string_view prefix_chars(std::string_view s, std::size_t n);

bool is_white_space(char32_t cp);
// The value of an ASCII hexadecimal digit, or -1 for anything else.
int hex_digit(char32_t c);
// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s);

}  // namespace utf8
