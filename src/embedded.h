// Files compiled into the program: the message catalogs and page assets.
#pragma once

#include <optional>
#include <string_view>

namespace embedded {

// The bytes of an embedded file, by its path in the source tree
// ("catalog/en.json"), or none.
std::optional<std::string_view> file(std::string_view name);

}  // namespace embedded
