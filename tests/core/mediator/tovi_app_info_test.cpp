/*
 * Pins the three strings an app identity yields, each built from the app id, a word for the target
 * and the environment, and shows that the key and the extra parameter leave them unchanged.
 */
#include <gtest/gtest.h>

#include "tovi/ToviAppInfo.h"

namespace {

TEST(ToviAppInfo, ThreeStringForms) {
    struct Case {
        uint32_t target;
        std::string word;
    };
    // Only target 1 gives "app"; 0, 2 and the largest uint32_t all give "common".
    for (const Case& c : {Case{1, "app"}, Case{0, "common"}, Case{2, "common"}, Case{0xFFFFFFFFu, "common"}}) {
        ToviAppInfo info("a", "key", c.target, "test", nullptr);
        EXPECT_EQ(info.description(), "appId=a_target=" + c.word + "_env=test");
        EXPECT_EQ(info.identifier(), "a_" + c.word + "_test");
        EXPECT_EQ(info.directoryName(), "a/" + c.word + "/test");
    }
}

TEST(ToviAppInfo, AppKeyAndExtraTakeNoPart) {
    ToviAppInfo one("app", "k1", 1, "prod", std::make_shared<ToviExtraParam>("x"));
    ToviAppInfo two("app", "k2", 1, "prod", nullptr);
    EXPECT_EQ(one.identifier(), two.identifier());
    EXPECT_EQ(one.description(), two.description());
    EXPECT_EQ(one.directoryName(), two.directoryName());
}

}  // namespace
