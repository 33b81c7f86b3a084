/*
 * Checks that tovi::format fills each {} from left to right with text or integers, and what
 * remains when placeholders and values differ in number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/util/ToviFormat.h"

namespace {

TEST(ToviFormat, ReplacesPlaceholdersInOrder) {
    EXPECT_EQ(tovi::format("a {} b {} c", 1, "two"), "a 1 b two c");
    EXPECT_EQ(tovi::format("{}{}", std::string("x"), -7), "x-7");
    // Neither this value nor the next fits a signed 32-bit integer, so narrowing would show.
    EXPECT_EQ(tovi::format("{}", int64_t{-9000000000}), "-9000000000");
    EXPECT_EQ(tovi::format("{}", uint32_t{4294967295u}), "4294967295");
    EXPECT_EQ(tovi::format("no placeholder"), "no placeholder");
}

TEST(ToviFormat, ValuesAreNeverSubstitutedAgain) {
    // A value holding "{}" (a URL or an id from the remote configuration) must stay as it is.
    EXPECT_EQ(tovi::format("{} and {}", "{}", "second"), "{} and second");
    EXPECT_EQ(tovi::format("{}", "{}{}"), "{}{}");
}

TEST(ToviFormat, MismatchedCountsKeepTheRest) {
    EXPECT_EQ(tovi::format("{} {} {}", 1), "1 {} {}");
    // Surplus values are dropped silently.
    EXPECT_EQ(tovi::format("{}", 1, 2, 3), "1");
    EXPECT_EQ(tovi::format("", 1), "");
    // A null C string prints as nothing.
    const char* nullText = nullptr;
    EXPECT_EQ(tovi::format("[{}]", nullText), "[]");
}

}  // namespace
