// The catalog: reading a catalog text, and rendering a template with
// placeholders filled from the arguments.
#include "check.h"
#include "l10n.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    (void)l10n::render(in, [](std::string_view name) -> std::optional<std::string> {
        if (name.empty() || name.size() > 8) return std::nullopt;
        return std::string(name) + "!";
    });
    if (auto cat = l10n::parse_catalog(l10n::Locale::En, in)) {
        for (const auto& [key, text] : cat->messages) (void)cat->t(key, {{"n", "1"}, {"x", "y"}});
    }
    return 0;
}
