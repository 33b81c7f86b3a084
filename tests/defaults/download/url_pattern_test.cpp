#include <gtest/gtest.h>

// The standard regular expression is the oracle here; GCC 12 under the sanitizers reports a false
// "maybe uninitialized" inside its header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "defaults/download/UrlPattern.h"

namespace {

using tovi::matchesDownloadUrlPattern;

struct PatternCase {
    std::string url;
    bool accepted;
};

TEST(UrlPattern, AcceptsAndRejectsAsThePatternDoes) {
    const std::vector<PatternCase> cases = {
        {"http://example.com/a.zip", true},
        {"https://cdn.example/skin.zip?x=1", true},
        {"ftp://files.example/a", true},
        {"HTTP://example.com/a", false},   // the scheme is matched in lower case only
        {"Https://example.com/a", false},
        {"file:///tmp/a.zip", false},
        {"http://", false},                // ends right after "://"
        {"https://", false},
        {"http://a", false},               // the pattern needs two characters after "://"
        {"http://ab", true},
        {"http:///a", false},
        {"http://$a", false},
        {"http://.a", false},
        {"http://?a", false},
        {"http://#a", false},
        {"http:// a", false},
        {"http://\ta", false},
        {"http://a b", true},              // the second character may be anything but a line end
        {"http://a\nb", false},
        {"http://a\rb", false},
        {"http://ab c", false},            // no white space after it
        {"http://ab\x0b", false},
        {"http://ab\f", false},
        {"http://a/\xc3\xa9", true},       // bytes of UTF-8 are not white space
        {std::string("http://a\0b", 10), true},
        {" http://example.com", false},
        {"http://example.com ", false},
        {"htp://example.com", false},
        {"ftps://example.com", false},
        {"", false},
    };
    for (const PatternCase& c : cases) {
        EXPECT_EQ(matchesDownloadUrlPattern(c.url), c.accepted) << '"' << c.url << '"';
    }
}

// Every string of up to three characters over an alphabet of the interesting classes, behind each
// prefix, is judged as the regular expression judges it.
TEST(UrlPattern, AgreesWithTheRegularExpressionOnShortTails) {
    const std::regex pattern("^(https?|ftp)://[^\\s/$.?#].[^\\s]*", std::regex::ECMAScript);
    const std::string alphabet("a/$.?# \t\n\r\v\x80:", 14);
    const std::vector<std::string> prefixes = {"http://", "https://", "ftp://", "HTTP://", "http:/", "https:", "x", ""};
    std::vector<std::string> tails = {""};
    for (int length = 1; length <= 3; ++length) {
        std::vector<std::string> longer;
        for (const std::string& tail : tails) {
            if (tail.size() + 1 != static_cast<size_t>(length)) continue;
            for (char c : alphabet) longer.push_back(tail + c);
        }
        tails.insert(tails.end(), longer.begin(), longer.end());
    }
    tails.push_back(std::string("a\0", 2));
    size_t checked = 0;
    for (const std::string& prefix : prefixes) {
        for (const std::string& tail : tails) {
            const std::string url = prefix + tail;
            ASSERT_EQ(matchesDownloadUrlPattern(url), std::regex_match(url, pattern)) << '"' << url << '"';
            ++checked;
        }
    }
    EXPECT_GT(checked, 20000u);
}

// The regular-expression engine of the standard library recurses per character and overflows the
// stack on URLs of this size; the matcher does not care.
TEST(UrlPattern, HandlesVeryLongUrls) {
    const std::string path(4 << 20, 'a');
    EXPECT_TRUE(matchesDownloadUrlPattern("https://cdn.example/" + path));
    EXPECT_FALSE(matchesDownloadUrlPattern("https://cdn.example/" + path + " "));
}

}  // namespace
