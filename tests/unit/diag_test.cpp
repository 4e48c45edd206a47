// One diagnostic, one line: what a text holds is shown, never obeyed.
#include "diag.h"

#include <gtest/gtest.h>

TEST(Diag, ControlCharactersAreShownEscaped) {
    struct Case {
        std::string what, in, out;
    };
    const std::vector<Case> cases = {
        {"plain text", "poll: hub answered 500: boom", "poll: hub answered 500: boom"},
        {"line feeds and returns", "a\nb\r\nc", "a\\nb\\r\\nc"},
        {"tab", "a\tb", "a\\tb"},
        {"other C0 controls and DEL", std::string("\x1b[31m\x00\x7f", 7), "\\x1b[31m\\x00\\x7f"},
        {"C1 next line", "a\xC2\x85z", "a\\u0085z"},
        {"line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
        {"other non-ASCII as it is", "caf\xC3\xA9 \xC2\xA0\xE2\x80\xA6",
         "caf\xC3\xA9 \xC2\xA0\xE2\x80\xA6"},
        {"a lone lead byte at the end", "x\xC2", "x\xC2"},
    };
    for (const auto& tc : cases) EXPECT_EQ(diag::one_line(tc.in), tc.out) << tc.what;
}

TEST(Diag, ALineIsWrittenWhole) {
    testing::internal::CaptureStderr();
    diag::line("poll: hub answered 401: <html>\n<body>\n</html>\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "poll: hub answered 401: <html>\\n<body>\\n</html>\\n\n");
}
