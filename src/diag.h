// Diagnostics: one line each on standard error, whatever the text they carry
// (a hub's error page, a system's message) holds.
#pragma once

#include <string>
#include <string_view>

namespace diag {

// `text` with its control characters shown escaped, so that it stays on one
// line: "\n", "\r" and "\t"; "\xHH" for the other C0 controls and DEL;
// "\u0085" for the C1 controls and "\u2028", "\u2029" for the Unicode line
// and paragraph separators (all as UTF-8). Everything else is left as it is.
std::string one_line(std::string_view text);

// Writes one_line(text) and a line feed to standard error in one write.
void line(std::string_view text);

}  // namespace diag
