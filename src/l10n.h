// The message catalog: every user-facing text is rendered from it by key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "result.h"

namespace l10n {

enum class Locale { En, EnXA };

// Named arguments, in order; values are already display text
// (callers format numbers with std::to_string).
using Args = std::vector<std::pair<std::string, std::string>>;

struct Catalog {
    Locale locale;
    std::unordered_map<std::string, std::string> messages;

    std::string code() const { return locale == Locale::EnXA ? "en-XA" : "en"; }
    std::string t(std::string_view key, const Args& args = {}) const;
};

Locale locale_from_env();
const Catalog& active();

// Shorthand for active().t(key, args).
std::string t(std::string_view key, const Args& args = {});

using Lookup = std::function<std::optional<std::string>(std::string_view)>;
Result<std::string> render(std::string_view tmpl, const Lookup& lookup);

// The embedded catalog texts (JSON), for tests and the settings page.
std::string_view embedded(Locale locale);

// Reads a catalog text: one flat JSON object of strings, no key twice.
Result<Catalog> parse_catalog(Locale locale, std::string_view json_text);

}  // namespace l10n
