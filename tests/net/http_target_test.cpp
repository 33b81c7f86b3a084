/*
 * Table tests for the functions behind HttpTarget: parsing an authority, writing the Host field,
 * and resolving a redirect's Location against the target that was requested. The resolution tests
 * hand a base and a table of LocationCase rows to expectResolutions, which compares the verdict
 * first and then the resulting fields. A target's host is held without IPv6 brackets, and its
 * target string is path plus query; the expected values in all the tables rely on both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/HttpTarget.h"

namespace {

using tovi::HttpTarget;

// One authority and what parsing it should give. The secure flag is an input that picks the
// default port, 443 or 80, when the text names none; host and port are placeholders when valid is
// false.
struct AuthorityCase {
    std::string text;
    bool secure;
    bool valid;
    std::string host;
    int port;
};

TEST(HttpTarget, ParsesHostAndPort) {
    // The port limit applies to the value and not to the number of digits, so "h:00080" is 80 and
    // a long run of zeros before 65535 still passes. 65530, 65535 and 65536 share the prefix 6553,
    // so the last digit has to count in the range check. An IPv6 address needs its brackets, and
    // brackets around a name are refused. The row with a NUL passes its length explicitly, since a
    // plain literal would end at "h".
    const std::vector<AuthorityCase> cases = {
        {"example.com", false, true, "example.com", 80},
        {"example.com", true, true, "example.com", 443},
        {"Example.COM:81", false, true, "Example.COM", 81},
        {"h:443", false, true, "h", 443},
        {"h:1", false, true, "h", 1},
        {"h:65535", false, true, "h", 65535},
        {"h:00080", false, true, "h", 80},
        {"127.0.0.1:8080", false, true, "127.0.0.1", 8080},
        {"my_host-1.example~x", false, true, "my_host-1.example~x", 80},
        {"[::1]", true, true, "::1", 443},
        {"[::1]:8443", true, true, "::1", 8443},
        {"[2001:db8::1]:81", false, true, "2001:db8::1", 81},
        {"[::ffff:127.0.0.1]", false, true, "::ffff:127.0.0.1", 80},
        {"", false, false, "", 0},
        {"h:", false, false, "", 0},
        {"h:0", false, false, "", 0},
        {"h:65536", false, false, "", 0},
        {"h:99999999999999999999", false, false, "", 0},
        // 2^32 + 80 and 2^64 + 80: 80 once wrapped.
        {"h:4294967376", false, false, "", 0},
        {"h:18446744073709551696", false, false, "", 0},
        {"[::1]:4294967376", false, false, "", 0},
        {"h:65530", false, true, "h", 65530},
        {"h:0000000000000000000000065535", false, true, "h", 65535},
        {"h:00000000000000000000000065536", false, false, "", 0},
        {"h:8a", false, false, "", 0},
        {"h:+80", false, false, "", 0},
        {"h:-1", false, false, "", 0},
        {":80", false, false, "", 0},
        {"h:80:81", false, false, "", 0},
        {"::1", false, false, "", 0},
        {"[::1", false, false, "", 0},
        {"[::1]x", false, false, "", 0},
        {"[::1]:", false, false, "", 0},
        {"[]", false, false, "", 0},
        {"[example.com]", false, false, "", 0},
        {"user@h", false, false, "", 0},
        {"user:pw@h:81", false, false, "", 0},
        {"a b", false, false, "", 0},
        {"h\r\nX: y", false, false, "", 0},
        {"h%41", false, false, "", 0},
        {"h?x=1", false, false, "", 0},
        {std::string("h\0x", 3), false, false, "", 0},
    };
    for (const AuthorityCase& c : cases) {
        // Values that no row expects, so the else branch can show that a refused text leaves both
        // outputs untouched.
        std::string host = "unchanged";
        int port = -7;
        EXPECT_EQ(tovi::parseHostAndPort(c.text, c.secure, &host, &port), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "unchanged") << c.text;
            EXPECT_EQ(port, -7) << c.text;
        }
    }
}

TEST(HttpTarget, HostFieldNamesThePortOnlyWhenItIsNotTheDefault) {
    EXPECT_EQ(tovi::hostFieldFor({false, "h", 80, "/"}), "h");
    EXPECT_EQ(tovi::hostFieldFor({false, "h", 81, "/"}), "h:81");
    // Whether a port is the default depends on the scheme: 443 has to be named for plain HTTP,
    // just as 80 has to be for HTTPS below.
    EXPECT_EQ(tovi::hostFieldFor({false, "h", 443, "/"}), "h:443");
    EXPECT_EQ(tovi::hostFieldFor({true, "h", 443, "/"}), "h");
    EXPECT_EQ(tovi::hostFieldFor({true, "h", 80, "/"}), "h:80");
    // The brackets are put back here, because without them the colons of the address could not be
    // told from the one before a port.
    EXPECT_EQ(tovi::hostFieldFor({false, "::1", 80, "/"}), "[::1]");
    EXPECT_EQ(tovi::hostFieldFor({true, "::1", 8443, "/"}), "[::1]:8443");
}

// A Location and the target it should lead to. Here secure is an expected result, unlike in
// AuthorityCase; the base comes in separately.
struct LocationCase {
    std::string location;
    bool valid;
    bool secure;
    std::string host;
    int port;
    std::string target;
};

void expectResolutions(const HttpTarget& base, const std::vector<LocationCase>& cases) {
    for (const LocationCase& c : cases) {
        HttpTarget next;
        // ASSERT leaves just this helper, not the calling test, so the remaining rows of the table
        // are skipped after a wrong verdict. The field checks below use EXPECT and let the loop go
        // on.
        ASSERT_EQ(tovi::resolveLocation(base, c.location, &next), c.valid) << c.location;
        if (!c.valid) continue;
        EXPECT_EQ(next.secure, c.secure) << c.location;
        EXPECT_EQ(next.host, c.host) << c.location;
        EXPECT_EQ(next.port, c.port) << c.location;
        EXPECT_EQ(next.target, c.target) << c.location;
    }
}

// Base http://a/b/c/d;p?q: the examples of RFC 3986 section 5.4, as far as they name http(s).
TEST(HttpTarget, ResolvesReferencesLikeRfc3986) {
    const HttpTarget base{false, "a", 80, "/b/c/d;p?q"};
    // A relative path replaces what follows the last slash of the base path: "g" turns "/b/c/d;p"
    // into "/b/c/g". Surplus ".." segments stop at the root, so "../../../g" gives "/g". Dot
    // segments are removed from the path but not from the query, as "g?y/./x" shows. Fragments are
    // dropped, since a request does not send them. The empty reference is refused here, although
    // the RFC resolves it to the base.
    const std::vector<LocationCase> cases = {
        {"g", true, false, "a", 80, "/b/c/g"},
        {"./g", true, false, "a", 80, "/b/c/g"},
        {"g/", true, false, "a", 80, "/b/c/g/"},
        {"/g", true, false, "a", 80, "/g"},
        {"//g", true, false, "g", 80, "/"},
        {"?y", true, false, "a", 80, "/b/c/d;p?y"},
        {"g?y", true, false, "a", 80, "/b/c/g?y"},
        {"#s", true, false, "a", 80, "/b/c/d;p?q"},
        {"g#s", true, false, "a", 80, "/b/c/g"},
        {"g?y#s", true, false, "a", 80, "/b/c/g?y"},
        {";x", true, false, "a", 80, "/b/c/;x"},
        {"g;x?y#s", true, false, "a", 80, "/b/c/g;x?y"},
        {".", true, false, "a", 80, "/b/c/"},
        {"./", true, false, "a", 80, "/b/c/"},
        {"..", true, false, "a", 80, "/b/"},
        {"../", true, false, "a", 80, "/b/"},
        {"../g", true, false, "a", 80, "/b/g"},
        {"../..", true, false, "a", 80, "/"},
        {"../../g", true, false, "a", 80, "/g"},
        {"../../../g", true, false, "a", 80, "/g"},
        {"/./g", true, false, "a", 80, "/g"},
        {"/../g", true, false, "a", 80, "/g"},
        {"g.", true, false, "a", 80, "/b/c/g."},
        {"..g", true, false, "a", 80, "/b/c/..g"},
        {"./../g", true, false, "a", 80, "/b/g"},
        {"g/./h", true, false, "a", 80, "/b/c/g/h"},
        {"g/../h", true, false, "a", 80, "/b/c/h"},
        {"g;x=1/./y", true, false, "a", 80, "/b/c/g;x=1/y"},
        {"g;x=1/../y", true, false, "a", 80, "/b/c/y"},
        {"g?y/./x", true, false, "a", 80, "/b/c/g?y/./x"},
        {"http:g", false, false, "", 0, ""},  // names no server
        {"", false, false, "", 0, ""},
    };
    expectResolutions(base, cases);
}

TEST(HttpTarget, KeepsTheBytesOfPathAndQueryAndChecksTheAuthority) {
    // The base has a port other than the default, a query and a fragment, so the rows show which
    // of these carry over. A path reference keeps host and port 8443 but takes neither the query
    // nor the fragment.
    const HttpTarget base{true, "cdn.example", 8443, "/dir/file.zip?token=1#frag"};
    // Escapes keep their spelling, including the case of their hex digits, and a raw space is not
    // escaped; re-encoding could invalidate a signed query. "//mirror.example/p" takes the scheme
    // from the base but not the port, so it goes to 443. The scheme is matched without regard to
    // case, and schemes other than http and https are refused, whereas targetForUrl takes "ftp" as
    // plain HTTP.
    const std::vector<LocationCase> cases = {
        {"/final?sig=a%2Fb%3D%26c%25&x=%e2%82%ac", true, true, "cdn.example", 8443,
         "/final?sig=a%2Fb%3D%26c%25&x=%e2%82%ac"},
        {"other?X-Sig=ab%2B%2F", true, true, "cdn.example", 8443, "/dir/other?X-Sig=ab%2B%2F"},
        {"/a b/c%20d", true, true, "cdn.example", 8443, "/a b/c%20d"},
        {"http://plain.example/x", true, false, "plain.example", 80, "/x"},
        {"HTTPS://Other.Example:9443/y?z", true, true, "Other.Example", 9443, "/y?z"},
        {"https://[::1]:8443", true, true, "::1", 8443, "/"},
        {"//mirror.example/p", true, true, "mirror.example", 443, "/p"},
        {"https://h", true, true, "h", 443, "/"},
        {"https://h?q", true, true, "h", 443, "/?q"},
        {"ftp://h/x", false, false, "", 0, ""},
        {"javascript:alert(1)", false, false, "", 0, ""},
        {"https://user@h/x", false, false, "", 0, ""},
        {"https://h:0/x", false, false, "", 0, ""},
        {"https:///x", false, false, "", 0, ""},
        {"https://h:99999/", false, false, "", 0, ""},
        {"https://h:4294967739/", false, false, "", 0, ""},  // 2^32 + 443
        {"//h:18446744073709552059/", false, false, "", 0, ""},  // 2^64 + 443
    };
    expectResolutions(base, cases);
}

// A request target is a path and a query: one that starts with "//" names no server, so a
// reference against it merges with that path (resolving a target again must not change it).
TEST(HttpTarget, ABaseTargetThatStartsWithTwoSlashesIsAPath) {
    const HttpTarget base{false, "a", 80, "//x/y?old#f"};
    // The leading slashes survive merging: "../z" makes "//x/../z", which becomes "//z". In a
    // Location the same two slashes do name a server, so "//b/z" goes to host b. "#s" keeps the
    // query "old" and loses the fragment "f".
    const std::vector<LocationCase> cases = {
        {"z", true, false, "a", 80, "//x/z"},
        {"?q", true, false, "a", 80, "//x/y?q"},
        {"#s", true, false, "a", 80, "//x/y?old"},
        {"../z", true, false, "a", 80, "//z"},
        {"/z", true, false, "a", 80, "/z"},
        {"//b/z", true, false, "b", 80, "/z"},
    };
    expectResolutions(base, cases);
}

// A URL is requested as written, dot segments and all; a redirect by query or fragment alone goes
// to the same path without them, so that resolving that target again keeps it.
TEST(HttpTarget, AReferenceWithoutPathDropsTheDotSegmentsOfTheBase) {
    const HttpTarget base{false, "a", 80, "/x/./y/../z/.?q"};
    // The base path shrinks step by step: "/./" becomes "/", "y/../" cancels out, and the final
    // "." leaves just its slash, giving "/x/z/". "?r" then replaces the query, "#f" keeps "?q",
    // and "w" is added after the last slash.
    const std::vector<LocationCase> cases = {
        {"?r", true, false, "a", 80, "/x/z/?r"},
        {"#f", true, false, "a", 80, "/x/z/?q"},
        {"w", true, false, "a", 80, "/x/z/w"},
    };
    expectResolutions(base, cases);
}

}  // namespace
