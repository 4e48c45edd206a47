// The hub's replies: the records the program reads (GET me, a new version),
// any JSON reply, and the error body of a failed status.
#include "check.h"
#include "hub.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string body(fuzz::text(data, size));
    hub::Raw ok{200, "application/json", body};
    if (auto me = hub::decode<hub::Me>(ok)) {
        // What we write of a record reads back as the same record.
        auto back = hub::decode<hub::Me>(hub::Raw{200, std::nullopt, hub::write(*me)});
        FUZZ_CHECK(back);
        FUZZ_CHECK(back->user.display_name == me->user.display_name);
        FUZZ_CHECK(back->needs_you_count == me->needs_you_count);
    }
    (void)hub::decode<hub::VersionCreated>(hub::Raw{201, std::nullopt, body});
    (void)hub::decode<jsonio::json>(ok);
    auto failed = hub::check(hub::Raw{503, std::nullopt, body});
    FUZZ_CHECK(!failed);
    (void)failed.error().text();
    return 0;
}
