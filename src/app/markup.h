// Text that goes to peers which read it as markup (notification servers
// render a small HTML subset in the body).
#pragma once

#include <string>
#include <string_view>

namespace app {

// `text` with "&", "<" and ">" written as entities, so hub and feed texts
// show as typed instead of being read as tags.
std::string escape_markup(std::string_view text);

}  // namespace app
