#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dalva/RemotePaths.h"

namespace {

using dalva::DalvaConfig;
using dalva::RemotePaths;

TEST(RemotePaths, PercentEncodesAllButUnreservedBytes) {
    struct Case {
        std::string text;
        std::string segment;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"?#[]@!$&'()*+,;=%", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25"},
        {"\r\n\t", "%0D%0A%09"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xc3\xbc\xff", "%C3%BC%FF"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"./", ".%2F"},
        {".a", ".a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemotePaths::encodeSegment(c.text), c.segment) << c.text;
        if (c.text != "." && c.text != "..") {
            EXPECT_EQ(RemotePaths::percentEncode(c.text), c.segment) << c.text;
        }
    }
    EXPECT_EQ(RemotePaths::percentEncode("."), ".");  // only whole segments are dot segments
}

TEST(RemotePaths, BuildsThePathsOfOneIdentity) {
    struct Case {
        std::string appId;
        int32_t targetFlag;
        std::string environment;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"app1", 1, "", "B/app1/app/online"},
        {"app1", 0, "1", "B/app1/common/test"},
        {"app1", 2, "test", "B/app1/common/test"},
        {"app1", -1, "online", "B/app1/common/online"},
        {"app1", 1, "Staging 2", "B/app1/app/Staging%202"},
        {"..", 1, ".", "B/%2E%2E/app/%2E"},
        {"a/../b", 1, "../..", "B/a%2F..%2Fb/app/..%2F.."},
        {"", 1, "", "B//app/online"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        DalvaConfig config;
        config.appId = c.appId;
        config.targetFlag = c.targetFlag;
        config.environment = c.environment;
        const std::string base = "http://h:81/B";
        const std::string prefix = "http://h:81/" + c.prefix;
        RemotePaths paths(base, config);
        EXPECT_EQ(paths.fullData({}), prefix + "/all.json");
        EXPECT_EQ(paths.item("k", {}), prefix + "/items/k.json");
        EXPECT_EQ(paths.item("..", {}), prefix + "/items/...json");
        EXPECT_EQ(paths.item("a/b c", {}), prefix + "/items/a%2Fb%20c.json");
        EXPECT_EQ(paths.scene(42, {}), prefix + "/scenes/42.json");
        EXPECT_EQ(paths.scene(INT64_MIN, {}), prefix + "/scenes/-9223372036854775808.json");
    }
}

TEST(RemotePaths, PutsPropertiesInTheQueryInKeyOrder) {
    struct Case {
        RemotePaths::Properties properties;
        std::string query;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"k", "v"}}, "?k=v"},
        {{{"b", "2"}, {"a", "1"}, {"B", "0"}}, "?B=0&a=1&b=2"},
        {{{"k", ""}}, "?k="},
        {{{"a=b", "c&d=e"}}, "?a%3Db=c%26d%3De"},
        {{{"q", "x y+z/?#%"}}, "?q=x%20y%2Bz%2F%3F%23%25"},
        {{{"u", "\xe2\x82\xac"}}, "?u=%E2%82%AC"},
    };
    DalvaConfig config;
    config.appId = "a";
    RemotePaths paths("http://h", config);
    for (const Case& c : cases) {
        EXPECT_EQ(RemotePaths::query(c.properties), c.query);
        EXPECT_EQ(paths.fullData(c.properties), "http://h/a/common/online/all.json" + c.query);
        EXPECT_EQ(RemotePaths::withoutQuery(paths.item("k", c.properties)), "http://h/a/common/online/items/k.json");
    }
}

TEST(RemotePaths, AcceptsOnlyHttpAndHttpsBases) {
    struct Case {
        std::string base;
        std::string normalised;  // "" when refused
    };
    const std::vector<Case> cases = {
        {"http://h", "http://h"},
        {"https://h", "https://h"},
        {"http://h/", "http://h"},
        {"http://h///", "http://h"},
        {"http://127.0.0.1:8080/conf/", "http://127.0.0.1:8080/conf"},
        {"https://[::1]:8443/a/b", "https://[::1]:8443/a/b"},
        {"http://h/a%20b", "http://h/a%20b"},
        {"", ""},
        {"h", ""},
        {"http://", ""},
        {"http:///", ""},
        {"https:///path", ""},
        {"HTTP://h", ""},
        {"ftp://h", ""},
        {"file:///etc", ""},
        {"http:/h", ""},
        {" http://h", ""},
        {"http://h/a b", ""},
        {"http://h/a\r\nX: y", ""},
        {"http://h?x=1", ""},
        {"http://h/#top", ""},
        {"http://user@h", ""},
        {"http://h:0", ""},
        {"http://h:99999", ""},
        {"http://h:", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(RemotePaths::normalizeBase(c.base), c.normalised) << c.base;
}

}  // namespace
