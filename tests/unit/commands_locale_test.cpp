// The page's catalog and a command's error text in the pseudo-locale.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "jsonio.h"
#include "l10n.h"
#include "support/answers.h"

TEST(CommandsLocale, CatalogInThePseudoLocale) {
    auto r = testsupport::call_command(nullptr, "get_catalog", "");
    ASSERT_TRUE(r) << r.error();
    auto doc = jsonio::parse(*r);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["locale"], "en-XA");
    const auto& messages = (*doc)["messages"];
    EXPECT_EQ(messages.size(), 156u);
    auto pseudo = l10n::parse_catalog(l10n::Locale::EnXA, l10n::embedded(l10n::Locale::EnXA));
    ASSERT_TRUE(pseudo);
    for (const auto& [key, text] : pseudo->messages) EXPECT_EQ(messages[key], text) << key;
    EXPECT_NE(messages["error.no_token"], "No device token yet");
}
