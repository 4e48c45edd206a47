// The relay's files: its read position in the Messages database and the
// outbox ids it has delivered. Any text loads or is refused, and a loaded
// position written again loads back the same.
#include "check.h"
#include "relay/cursor.h"
#include "relay/service.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    // The chat is the first line, so the guid check is reached too.
    auto nl = in.find('\n');
    std::string guid(nl == std::string_view::npos ? std::string_view() : in.substr(0, nl));
    if (auto c = relay::chatdb::Cursor::parse(in.substr(nl == std::string_view::npos ? 0 : nl + 1),
                                              guid)) {
        auto back = relay::chatdb::Cursor::parse(c->to_text(), guid);
        FUZZ_CHECK(back);
        FUZZ_CHECK(*back == *c);
    }
    (void)relay::service::SentIds::parse(in);
    return 0;
}
