/*
 * Escapes text for markup readers in one pass over the input, so an inserted "&" is not escaped
 * again: "a<b" becomes "a&lt;b".
 */
#include "app/markup.h"

namespace app {

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace app
