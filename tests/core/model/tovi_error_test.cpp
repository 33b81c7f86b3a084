/*
 * Checks how a ToviError is built, read, copied and moved. An error carries a domain, a code and a
 * map of strings, and its localized description follows a single key of that map, so the tests
 * compare map and description side by side.
 */
#include <gtest/gtest.h>

#include "tovi/ToviError.h"

namespace {

TEST(ToviError, ErrorWithCodeCarriesMessageOnly) {
    struct Case {
        int code;
        std::string message;
    };
    for (const Case& c : {Case{1009, "Invalid res id"}, Case{0, ""}, Case{-1, "no response"}}) {
        auto error = ToviError::errorWithCode(c.code, c.message);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "ToviErrorDomain");
        EXPECT_EQ(error->code(), c.code);
        // The message lands under "message" even when it is empty: code 0 with "" still gives a
        // map of one entry. The description stays empty because it reads another key.
        EXPECT_EQ(error->userInfo(), (ToviError::UserInfo{{"message", c.message}}));
        EXPECT_EQ(error->localizedDescription(), "");
    }
}

TEST(ToviError, DescriptionComesOnlyFromLocalizedDescriptionKey) {
    struct Case {
        ToviError::UserInfo info;
        std::string description;
    };
    const Case cases[] = {
        {{{"LocalizedDescription", "x"}}, "x"},
        {{}, ""},
        {{{"message", "m"}}, ""},
        {{{"message", "m"}, {"LocalizedDescription", "d"}}, "d"},
    };
    for (const Case& c : cases) {
        ToviError error("com.tovi.error.file", 1, c.info);
        EXPECT_EQ(error.localizedDescription(), c.description);
        EXPECT_EQ(error.userInfo(), c.info) << "both entries stay in the map";
    }
}

TEST(ToviError, AccessorsReturnCopiesAndCopiesAreMemberwise) {
    ToviError error("d", -1, {{"LocalizedDescription", "text"}});
    auto info = error.userInfo();
    // userInfo() hands out its own copy of the map, so edits here must leave the error with its
    // single original entry.
    info["other"] = "changed";
    info["LocalizedDescription"] = "changed";
    EXPECT_EQ(error.userInfo().size(), 1u);
    EXPECT_EQ(error.userInfo().at("LocalizedDescription"), "text");

    ToviError copy(error);
    EXPECT_EQ(copy.domain(), "d");
    EXPECT_EQ(copy.code(), -1);
    EXPECT_EQ(copy.userInfo(), error.userInfo());
    EXPECT_EQ(copy.localizedDescription(), "text");

    ToviError moved(std::move(copy));
    EXPECT_EQ(moved.localizedDescription(), "text");
    // Moving empties the source, its map included, which is why its description below is empty
    // too.
    EXPECT_EQ(copy.domain(), "");  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_TRUE(copy.userInfo().empty());
    EXPECT_EQ(copy.localizedDescription(), "");

    ToviError assigned("x", 2, {});
    assigned = error;
    EXPECT_EQ(assigned.domain(), "d");
    EXPECT_EQ(assigned.localizedDescription(), "text");
}

}  // namespace
