/*
 * Checks the conversions between UTF-8 and wide strings in each direction, then both in a round
 * trip. Wide text is expected as UTF-16 units whatever the width of wchar_t, so a character beyond
 * U+FFFF takes two elements.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/ToviTextConversion.h"

namespace {

const wchar_t kReplacement = 0xFFFD;

struct ToWideCase {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

TEST(ToviTextConversion, Utf8ToWideString) {
    const wchar_t R = kReplacement;
    // U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give 0xD83D and 0xDE00. Among
    // the malformed inputs, a sequence merely cut short gives one replacement for its two bytes,
    // while the overlong form and the encoded surrogate give one per byte.
    const std::vector<ToWideCase> cases = {
        {"empty", "", L""},
        {"ascii path", "/res/a.zip", L"/res/a.zip"},
        {"chinese", "\xE8\xB5\x84\xE6\xBA\x90", std::wstring{wchar_t(0x8D44), wchar_t(0x6E90)}},
        {"non-BMP becomes a surrogate pair", "x\xF0\x9F\x98\x80y",
         std::wstring{L'x', wchar_t(0xD83D), wchar_t(0xDE00), L'y'}},
        {"embedded NULs are kept", std::string("a\0b\0", 4), std::wstring{L'a', L'\0', L'b', L'\0'}},
        {"only a NUL", std::string(1, '\0'), std::wstring(1, L'\0')},
        {"stray continuation byte", "a\x80z", std::wstring{L'a', R, L'z'}},
        {"truncated sequence", "\xE8\xB5", std::wstring{R}},
        {"overlong slash", "\xC0\xAF", std::wstring{R, R}},
        {"encoded surrogate", "\xED\xB0\x80", std::wstring{R, R, R}},
        {"invalid byte FE", "\xFE", std::wstring{R}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToWideString(c.utf8), c.wide) << c.name;
    }
}

struct ToUtf8Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

TEST(ToviTextConversion, WideToUtf8String) {
    const std::string R = "\xEF\xBF\xBD";
    // This direction stops at the first NUL, whereas the other keeps NULs. R is U+FFFD in UTF-8.
    const std::vector<ToUtf8Case> cases = {
        {"empty", L"", ""},
        {"ascii", L"abc", "abc"},
        {"surrogate pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {"cut at the first NUL", std::wstring{L'a', L'b', L'\0', L'c'}, "ab"},
        {"NUL first", std::wstring{L'\0', L'c'}, ""},
        {"unpaired high surrogate", std::wstring{wchar_t(0xD83D), L'a'}, R + "a"},
        {"unpaired low surrogate", std::wstring{wchar_t(0xDE00)}, R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wideToUtf8String(c.wide), c.utf8) << c.name;
    }
}

TEST(ToviTextConversion, ValidTextRoundTrips) {
    // The last text holds the lowest and highest code points of the two-, three- and four-byte
    // forms, from U+0080 to U+10FFFF.
    const std::vector<std::string> texts = {
        "plain",
        "/data/\xE8\xB5\x84\xE6\xBA\x90/\xF0\x9F\x98\x80.zip",
        "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(wideToUtf8String(utf8ToWideString(text)), text);
    }
    // The NUL survives the way in and cuts the way out.
    EXPECT_EQ(wideToUtf8String(utf8ToWideString(std::string("ab\0cd", 5))), "ab");
}

}  // namespace
