#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/TestSupport.h"
#include "tovi/ToviConfigItem.h"

// Reaches the item's private helpers (declared a friend by the item).
class ToviConfigItemInspector {
public:
    static std::shared_ptr<ToviSubResModel> subResModelWithName(const ToviConfigItem& item, const std::string& name) {
        return item.subResModelWithName(name);
    }
    static std::string fullPath(const ToviConfigItem& item, const std::string& relative) {
        return item.fullPath(relative);
    }
};

namespace {

using tovi::test::ScopedLogger;

const std::string kLogPrefix = "Error serializing JSON object: ";

std::string showMap(const std::map<std::string, std::string>& map) {
    std::string text;
    for (const auto& [key, value] : map) text += "[" + key + "=" + value + "]";
    return text;
}

std::string showVector(const std::vector<std::string>& vector) {
    std::string text;
    for (const std::string& value : vector) text += "[" + value + "]";
    return text;
}

// Every key the reader takes, in its reading order: a valid JSON value, the text form of the member
// it fills, and that text after reading the value. Every valid value differs from the initial one.
struct KeyRow {
    std::string key;
    std::string goodJson;
    std::function<std::string(const ToviConfigItem&)> show;
    std::string readText;
    std::string initialText;
};

#define STRING_ROW(key, member) \
    KeyRow { key, "\"v-" key "\"", [](const ToviConfigItem& i) { return i.member; }, "v-" key, "" }
#define INT_ROW(key, member, value)                                                              \
    KeyRow {                                                                                     \
        key, #value, [](const ToviConfigItem& i) { return std::to_string(i.member); }, #value, "0" \
    }

const std::vector<KeyRow>& keyRows() {
    static const std::vector<KeyRow> rows = {
        STRING_ROW("id", id),
        STRING_ROW("task_id", task_id),
        INT_ROW("version", version, 11),
        INT_ROW("res_ver", res_ver, 12),
        INT_ROW("size", size, 13),
        STRING_ROW("md5", md5),
        STRING_ROW("downloadUrl", downloadUrl),
        STRING_ROW("compOrigFileDownUrl", compOrigFileDownUrl),
        STRING_ROW("compressSize", compressSize),
        INT_ROW("autoDownload", autoDownload, 14),
        INT_ROW("close", close, 15),
        INT_ROW("forbidMobileNetAutoDownload", forbidMobileNetAutoDownload, 16),
        STRING_ROW("app_min_ver", app_min_ver),
        STRING_ROW("app_max_ver", app_max_ver),
        STRING_ROW("relativeLocalPath", relativeLocalPath),
        STRING_ROW("sourceRelativeLocalPath", sourceRelativeLocalPath),
        KeyRow{"innerMd5", R"({"a/1.txt":"d1","b.png":"d2"})",
               [](const ToviConfigItem& i) { return showMap(i.innerMd5); }, "[a/1.txt=d1][b.png=d2]", ""},
        STRING_ROW("fileExtra", fileExtra),
        INT_ROW("isEncrypted", isEncrypted, 17),
        STRING_ROW("secretKey", secretKey),
        STRING_ROW("secretMd5", secretMd5),
        KeyRow{"sub_files", R"(["s2","s1"])", [](const ToviConfigItem& i) { return showVector(i.sub_files); },
               "[s2][s1]", ""},
        INT_ROW("forceUpdate", forceUpdate, 18),
        INT_ROW("noNeedUnZip", noNeedUnZip, 19),
        INT_ROW("downloadOrder", downloadOrder, 20),
        STRING_ROW("timestamp", timestamp),
        STRING_ROW("cdnId", cdnId),
        STRING_ROW("isUnzippedBuiltInSource", isUnzippedBuiltInSourceText),
        STRING_ROW("isPresetResource", isPresetResourceText),
    };
    return rows;
}

#undef STRING_ROW
#undef INT_ROW

bool isIntegerKey(const std::string& key) {
    for (const char* name : {"version", "res_ver", "size", "autoDownload", "close", "forbidMobileNetAutoDownload",
                             "isEncrypted", "forceUpdate", "noNeedUnZip"}) {
        if (key == name) return true;
    }
    return false;
}

bool isStringKey(const std::string& key) {
    return !isIntegerKey(key) && key != "innerMd5" && key != "sub_files" && key != "downloadOrder";
}

// An object with every key at its valid value, except those the replacements give another value.
std::string fullJson(const std::map<std::string, std::string>& replacements = {}) {
    std::string text = "{";
    for (const KeyRow& row : keyRows()) {
        auto it = replacements.find(row.key);
        if (text.size() > 1) text += ",";
        text += "\"" + row.key + "\":" + (it == replacements.end() ? row.goodJson : it->second);
    }
    return text + "}";
}

// The members the writer emits, and the three it never touches, are those of an empty item.
void expectEmpty(const ToviConfigItem& item, const std::string& context) {
    for (const KeyRow& row : keyRows()) {
        EXPECT_EQ(row.show(item), row.initialText) << context << ": " << row.key;
    }
    EXPECT_EQ(item.resType, "") << context;
    EXPECT_EQ(item.rootDir, "") << context;
    EXPECT_EQ(item.fileModifyDate, 0) << context;
    EXPECT_FALSE(item.isVaild()) << context;
    EXPECT_EQ(item.identifier(), "unknow_unknow") << context;
}

void expectOneReaderError(ScopedLogger& logger, const std::string& message, const std::string& context) {
    auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 1u) << context;
    EXPECT_EQ(lines[0].level, VELKLogLevel::Error) << context;
    EXPECT_EQ(lines[0].function, "ToviConfigItem::ToviConfigItem") << context;
    EXPECT_EQ(lines[0].tag, "[Tovi]") << context;
    EXPECT_EQ(lines[0].message, message) << context;
}

TEST(ToviConfigItemReader, EmptyObjectAndNonObjectDocumentsGiveTheEmptyItemSilently) {
    for (const std::string text : {"{}", " \n\t{ }\r\n ", "[]", R"(["id","x"])", R"("{\"id\":\"x\"}")", "42", "-1.5",
                                   "null", "true", "false", R"([{"id":"x","md5":"m","downloadUrl":"u"}])"}) {
        ScopedLogger logger;
        ToviConfigItem item(text);
        expectEmpty(item, text);
        EXPECT_TRUE(logger->lines().empty()) << text;
    }
}

TEST(ToviConfigItemReader, MalformedTextLogsOneParseErrorAndReadsNothing) {
    const std::string parseError = kLogPrefix + "[json.exception.parse_error.101] parse error at ";
    struct Case {
        std::string text;
        std::string messageStart;
    };
    const Case cases[] = {
        {"", parseError},
        {"   ", parseError},
        {R"({"id":"x")", parseError},                          // truncated
        {R"({"id":"x","md5":)", parseError},
        {R"({"id":"x"} {"md5":"m"})", parseError},             // more than white space after the value
        {R"({"id":"x"}])", parseError},
        {R"({"id":"x"} // note)", parseError},                 // comments are not allowed
        {R"(/* note */ {"id":"x"})", parseError},
        {R"({"id":"x",})", parseError},
        {R"({'id':'x'})", parseError},
        {"{\"id\":\"a\xff\"}", parseError},                   // not UTF-8
        {std::string("{\"id\":\"x\"}\0", 11),                   // a NUL is no white space
         parseError + "byte 11: syntax error while parsing value - invalid literal; expected end of input"},
        {std::string("{\"id\":\"x\"}\0{\"md5\":\"m\"}", 22), parseError + "byte 11: "},
        {std::string("{\"id\":\"x\"} \0", 12), parseError + "byte 12: "},
        {std::string("{\"id\":\"x\0\"}", 11), parseError},
        {std::string("\0{\"id\":\"x\"}", 11), parseError},
        // Beyond the range of a double: refused by the parser.
        {R"({"downloadOrder":1e400})", kLogPrefix + "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {R"({"id":"x","downloadOrder":-1e400})", kLogPrefix + "[json.exception.out_of_range.406] "},
    };
    for (const Case& c : cases) {
        ScopedLogger logger;
        ToviConfigItem item(c.text);
        expectEmpty(item, c.text);
        auto lines = logger->lines();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].level, VELKLogLevel::Error);
        EXPECT_EQ(lines[0].function, "ToviConfigItem::ToviConfigItem");
        EXPECT_EQ(lines[0].message.rfind(c.messageStart, 0), 0u) << lines[0].message;
    }
}

TEST(ToviConfigItemReader, ParseErrorsNeverQuoteAStoredSecret) {
    const std::string secret = "k3y-material-0042";
    const std::string texts[] = {
        R"({"id":"x","secretKey":")" + secret,                  // cut inside the key
        R"({"id":"x","secretKey":")" + secret + R"(")",        // cut after it
        R"({"id":"x","secretKey":")" + secret + R"(" junk})",  // a broken token right after it
        R"({"id":"x","secretKey":)" + secret + "}",             // the key unquoted
    };
    for (const std::string& text : texts) {
        ScopedLogger logger;
        ToviConfigItem item(text);
        auto lines = logger->lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].message.find("k3y"), std::string::npos) << lines[0].message;
        EXPECT_NE(lines[0].message.find("parse error at"), std::string::npos) << lines[0].message;
    }
}

TEST(ToviConfigItemReader, EachKeyFillsOnlyItsOwnMember) {
    for (const KeyRow& row : keyRows()) {
        ScopedLogger logger;
        ToviConfigItem item("{\"" + row.key + "\":" + row.goodJson + "}");
        for (const KeyRow& other : keyRows()) {
            EXPECT_EQ(other.show(item), other.key == row.key ? other.readText : other.initialText)
                << "reading " << row.key << ", member of " << other.key;
        }
        EXPECT_TRUE(logger->lines().empty()) << row.key;
    }
}

TEST(ToviConfigItemReader, FullObjectFillsEveryMember) {
    ScopedLogger logger;
    ToviConfigItem item(fullJson());
    for (const KeyRow& row : keyRows()) {
        EXPECT_EQ(row.show(item), row.readText) << row.key;
    }
    EXPECT_TRUE(item.isVaild());
    EXPECT_EQ(item.identifier(), "v-id_11");
    EXPECT_TRUE(logger->lines().empty());
}

TEST(ToviConfigItemReader, IntegerKeysTakeTheLowThirtyTwoBitsOfIntegersOnly) {
    struct Case {
        std::string json;
        int expected;  // 0 when the value is ignored (the members start at 0)
    };
    const Case cases[] = {
        {"5", 5},
        {"-1", -1},
        {"0", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MIN},               // 2^31
        {"4294967295", -1},                    // 2^32 - 1
        {"4294967297", 1},                     // 2^32 + 1
        {"-2147483649", INT_MAX},
        {"-4294967296", 0},
        {"9223372036854775807", -1},           // largest signed 64-bit
        {"-9223372036854775808", 0},           // smallest signed 64-bit
        {"18446744073709551615", -1},          // largest unsigned 64-bit
        {"18446744073709551617", 0},           // beyond 64 bits: a floating-point number, ignored
        {"-9223372036854775809", 0},
        {"3.0", 0},
        {"7.9", 0},
        {"1e2", 0},
        {"-0.0", 0},
        {"true", 0},                           // a boolean does not make a flag 1
        {"false", 0},
        {"\"7\"", 0},                          // the text of a number is not read
        {"null", 0},
        {"[1]", 0},
        {R"({"v":1})", 0},
    };
    for (const KeyRow& row : keyRows()) {
        if (!isIntegerKey(row.key)) continue;
        for (const Case& c : cases) {
            ScopedLogger logger;
            // A string key after it shows that an ignored value does not stop the reading.
            ToviConfigItem item("{\"" + row.key + "\":" + c.json + ",\"cdnId\":\"after\"}");
            EXPECT_EQ(row.show(item), std::to_string(c.expected)) << row.key << " = " << c.json;
            EXPECT_EQ(item.cdnId, "after") << row.key << " = " << c.json;
            EXPECT_TRUE(logger->lines().empty()) << row.key << " = " << c.json;
        }
    }
}

TEST(ToviConfigItemReader, OtherTypesOfStringAndIntegerKeysAreSkippedSilently) {
    for (const std::string wrongForString : {"1", "-2", "1.5", "true", "null", "[\"x\"]", R"({"x":"y"})"}) {
        for (const std::string wrongForInteger : {"1.5", "true", "\"3\"", "null", "[3]", R"({"x":3})"}) {
            std::map<std::string, std::string> replacements;
            for (const KeyRow& row : keyRows()) {
                if (isStringKey(row.key)) replacements[row.key] = wrongForString;
                if (isIntegerKey(row.key)) replacements[row.key] = wrongForInteger;
            }
            const std::string context = wrongForString + " / " + wrongForInteger;
            ScopedLogger logger;
            ToviConfigItem item(fullJson(replacements));
            for (const KeyRow& row : keyRows()) {
                const bool skipped = isStringKey(row.key) || isIntegerKey(row.key);
                EXPECT_EQ(row.show(item), skipped ? row.initialText : row.readText) << context << ": " << row.key;
            }
            EXPECT_TRUE(logger->lines().empty()) << context;
        }
    }
}

TEST(ToviConfigItemReader, TypeErrorStopsTheReadingAtItsKey) {
    struct Case {
        std::string key;
        std::string badJson;
        std::string what;
    };
    const Case cases[] = {
        {"innerMd5", "[]", "[json.exception.type_error.302] type must be object, but is array"},
        {"innerMd5", R"(["a","d"])", "[json.exception.type_error.302] type must be object, but is array"},
        {"innerMd5", "\"a\"", "[json.exception.type_error.302] type must be object, but is string"},
        {"innerMd5", "null", "[json.exception.type_error.302] type must be object, but is null"},
        {"innerMd5", "3", "[json.exception.type_error.302] type must be object, but is number"},
        {"innerMd5", R"({"a":"d","b":1})", "[json.exception.type_error.302] type must be string, but is number"},
        {"innerMd5", R"({"a":null})", "[json.exception.type_error.302] type must be string, but is null"},
        {"innerMd5", R"({"a":{"b":"c"}})", "[json.exception.type_error.302] type must be string, but is object"},
        {"sub_files", "\"a\"", "[json.exception.type_error.302] type must be array, but is string"},
        {"sub_files", R"({"a":"b"})", "[json.exception.type_error.302] type must be array, but is object"},
        {"sub_files", "false", "[json.exception.type_error.302] type must be array, but is boolean"},
        {"sub_files", R"(["a",1])", "[json.exception.type_error.302] type must be string, but is number"},
        {"sub_files", R"(["a",["b"]])", "[json.exception.type_error.302] type must be string, but is array"},
        {"sub_files", R"([true])", "[json.exception.type_error.302] type must be string, but is boolean"},
        {"downloadOrder", "\"5\"", "[json.exception.type_error.302] type must be number, but is string"},
        {"downloadOrder", "true", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"downloadOrder", "false", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"downloadOrder", "null", "[json.exception.type_error.302] type must be number, but is null"},
        {"downloadOrder", "[5]", "[json.exception.type_error.302] type must be number, but is array"},
        {"downloadOrder", R"({"n":5})", "[json.exception.type_error.302] type must be number, but is object"},
    };
    for (const Case& c : cases) {
        const std::string context = c.key + " = " + c.badJson;
        ScopedLogger logger;
        ToviConfigItem item(fullJson({{c.key, c.badJson}}));
        bool reachedBadKey = false;
        for (const KeyRow& row : keyRows()) {
            reachedBadKey = reachedBadKey || row.key == c.key;
            EXPECT_EQ(row.show(item), reachedBadKey ? row.initialText : row.readText) << context << ": " << row.key;
        }
        expectOneReaderError(logger, kLogPrefix + c.what, context);
    }
}

TEST(ToviConfigItemReader, DownloadOrderTakesIntegersAndTruncatedFloats) {
    struct Case {
        std::string json;
        int expected;
    };
    const Case cases[] = {
        {"7", 7},
        {"-7", -7},
        {"7.9", 7},
        {"-7.9", -7},                          // toward zero, not down
        {"0.99", 0},
        {"-0.99", 0},
        {"1.5e3", 1500},
        {"4294967297", 1},                     // integers keep the low 32 bits
        {"2147483648", INT_MIN},
        {"2147483647.9", INT_MAX},
        {"-2147483648.9", INT_MIN},
        // Floats beyond the 32-bit range saturate.
        {"2147483648.0", INT_MAX},
        {"1e10", INT_MAX},
        {"-2147483649.0", INT_MIN},
        {"-1e10", INT_MIN},
        {"18446744073709551617", INT_MAX},     // too large for 64 bits, so a float
        {"-9223372036854775809", INT_MIN},
    };
    for (const Case& c : cases) {
        ScopedLogger logger;
        ToviConfigItem item("{\"downloadOrder\":" + c.json + ",\"cdnId\":\"after\"}");
        EXPECT_EQ(item.downloadOrder, c.expected) << c.json;
        EXPECT_EQ(item.cdnId, "after") << c.json;
        EXPECT_TRUE(logger->lines().empty()) << c.json;
    }
}

TEST(ToviConfigItemReader, UnknownKeysAndUnwrittenMembersAreNotRead) {
    ScopedLogger logger;
    ToviConfigItem item(R"({"resType":"zip","rootDir":"/r","fileModifyDate":17,"diffInfoList":[{"a":1}],
                            "bigResDiffInfoList":"x","ID":"upper","Version":3,"isPresetResourceText":"t",
                            "isUnzippedBuiltInSourceText":"t","md5 ":"spaced"})");
    expectEmpty(item, "unknown keys");
    EXPECT_TRUE(logger->lines().empty());
}

TEST(ToviConfigItemReader, SecretDigestAloneLeavesSecretKeyEmpty) {
    ToviConfigItem item(R"({"secretMd5":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(item.secretMd5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(item.secretKey, "");
}

TEST(ToviConfigItemReader, NothingIsLoggedWithoutALogger) {
    // No logger installed: a parse error and a type error are dropped, and the reading still stops.
    ToviConfigItem malformed("{");
    expectEmpty(malformed, "malformed");
    ToviConfigItem typeError(R"({"id":"a","downloadOrder":true,"cdnId":"c"})");
    EXPECT_EQ(typeError.id, "a");
    EXPECT_EQ(typeError.cdnId, "");
}

// Every member the writer emits holds a value different from the initial one, with text that needs
// escaping and text outside ASCII.
ToviConfigItem fullItem() {
    ToviConfigItem item("{}");
    item.id = "皮肤/skin-\"1\"";
    item.version = -42;
    item.size = INT_MAX;
    item.md5 = "0123456789abcdef0123456789abcdef";
    item.innerMd5 = {{"目录/文件.txt", "d1"}, {"a\\b", "d2"}, {"", "empty key"}, {"emoji 😀", ""}};
    item.downloadUrl = "https://cdn.example/资源.zip?a=1&b=2";
    const char extra[] = "line1\nline2\t\x01\x1f end \0 after nul";
    item.fileExtra = std::string(extra, sizeof extra - 1);
    item.noNeedUnZip = 1;
    item.sourceRelativeLocalPath = "/data/源/skin.zip";
    item.relativeLocalPath = "/data/源/skin";
    item.task_id = "task-7";
    item.res_ver = INT_MIN;
    item.compOrigFileDownUrl = "https://cdn.example/skin.7z";
    item.compressSize = "12345";
    item.autoDownload = 2;
    item.close = -1;
    item.forbidMobileNetAutoDownload = 3;
    item.app_min_ver = "1.2.3";
    item.app_max_ver = "9.9.9";
    item.isEncrypted = 4;
    item.secretKey = "密钥，全角";
    item.secretMd5 = "fedcba9876543210fedcba9876543210";
    item.sub_files = {"z.bin", "a.bin", "子文件", "", "z.bin"};
    item.forceUpdate = 5;
    item.downloadOrder = -6;
    item.cdnId = "cdn-1";
    item.timestamp = "1700000000";
    item.isUnzippedBuiltInSourceText = "1";
    return item;
}

TEST(ToviConfigItemWriter, RoundTripKeepsEveryWrittenMember) {
    ToviConfigItem item = fullItem();
    item.isPresetResourceText = "preset";
    item.resType = "zip";
    item.rootDir = "/root";
    item.fileModifyDate = 99;

    ScopedLogger logger;
    const std::string text = item.toJsonString();
    ToviConfigItem back(text);
    for (const KeyRow& row : keyRows()) {
        if (row.key == "isPresetResource") {
            EXPECT_EQ(back.isPresetResourceText, "");
        } else {
            EXPECT_EQ(row.show(back), row.show(item)) << row.key;
        }
    }
    EXPECT_EQ(back.fileExtra.size(), 30u) << "the NUL and what follows it survive";
    EXPECT_EQ(back.resType, "");
    EXPECT_EQ(back.rootDir, "");
    EXPECT_EQ(back.fileModifyDate, 0);
    EXPECT_EQ(back.toJsonString(), text);
    EXPECT_TRUE(logger->lines().empty());
}

TEST(ToviConfigItemWriter, WritesEveryKeyButThePresetTextAndTheLocalOnlyMembers) {
    for (bool empty : {true, false}) {
        ToviConfigItem item = empty ? ToviConfigItem("{}") : fullItem();
        item.isPresetResourceText = "preset";
        item.resType = "zip";
        item.rootDir = "/root";
        item.fileModifyDate = 99;
        ScopedLogger logger;
        const std::string text = item.toJsonString();
        for (const KeyRow& row : keyRows()) {
            const bool present = text.find("\"" + row.key + "\":") != std::string::npos;
            EXPECT_EQ(present, row.key != "isPresetResource") << row.key << " in " << text;
        }
        for (const char* absent : {"resType", "rootDir", "fileModifyDate", "isPresetResource"}) {
            EXPECT_EQ(text.find(absent), std::string::npos) << absent;
        }
        // Empty strings, map and vector are written with their own types: reading them back raises
        // no type error and gives the same item again.
        ToviConfigItem back(text);
        for (const KeyRow& row : keyRows()) {
            if (row.key != "isPresetResource") {
                EXPECT_EQ(row.show(back), row.show(item)) << row.key;
            }
        }
        EXPECT_TRUE(logger->lines().empty()) << text;
    }
}

TEST(ToviConfigItemWriter, InvalidUtf8IsWrittenReplacedInsteadOfLosingTheItem) {
    ToviConfigItem item = fullItem();
    item.id = "a\xff" "b";
    item.fileExtra = "\xc3";                       // truncated sequence
    item.cdnId = "\xed\xa0\x80";                   // encoded surrogate
    item.sub_files = {"ok", "bad\xfe"};
    item.innerMd5 = {{"key\x80", "d\xc0\xaf"}};   // overlong encoding

    ScopedLogger logger;
    const std::string text = item.toJsonString();
    EXPECT_NE(text, "{}");
    EXPECT_TRUE(logger->lines().empty());

    ToviConfigItem back(text);
    EXPECT_TRUE(logger->lines().empty()) << "the written text is valid JSON";
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    EXPECT_EQ(back.id, "a" + replacement + "b");
    EXPECT_EQ(back.fileExtra, replacement);
    EXPECT_EQ(back.cdnId, replacement + replacement + replacement);  // one per byte
    ASSERT_EQ(back.sub_files.size(), 2u);
    EXPECT_EQ(back.sub_files[0], "ok");
    EXPECT_EQ(back.sub_files[1], "bad" + replacement);
    ASSERT_EQ(back.innerMd5.size(), 1u);
    EXPECT_EQ(back.innerMd5.begin()->first, "key" + replacement);
    EXPECT_EQ(back.innerMd5.begin()->second, "d" + replacement + replacement);
    // Valid members are untouched.
    ToviConfigItem reference = fullItem();
    EXPECT_EQ(back.md5, reference.md5);
    EXPECT_EQ(back.downloadUrl, reference.downloadUrl);
    EXPECT_EQ(back.secretKey, reference.secretKey);
    EXPECT_EQ(back.version, reference.version);
    EXPECT_EQ(back.res_ver, reference.res_ver);
    EXPECT_EQ(back.downloadOrder, reference.downloadOrder);
}

TEST(ToviConfigItem, DescriptionAndIdentifier) {
    struct Case {
        std::string id;
        int version;
        std::string taskId;
        std::string md5;
        std::string url;
        std::string description;
        std::string identifier;
    };
    const Case cases[] = {
        {"r", 3, "t1", "m", "u", "id=r_version=3_taskId=t1", "r_3"},
        {"r", -3, "", "m", "u", "id=r_version=-3_taskId=", "r_-3"},
        {"r", 3, "t", "", "u", "id=r_version=3_taskId=t", "unknow_unknow"},    // no digest
        {"r", 3, "t", "m", "", "id=r_version=3_taskId=t", "unknow_unknow"},    // no address
        {"", 3, "t", "m", "u", "id=_version=3_taskId=t", "unknow_unknow"},     // no id
        {"r", INT_MIN, "t", "m", "u", "id=r_version=-2147483648_taskId=t", "r_-2147483648"},
    };
    for (const Case& c : cases) {
        ToviConfigItem item("{}");
        item.id = c.id;
        item.version = c.version;
        item.task_id = c.taskId;
        item.md5 = c.md5;
        item.downloadUrl = c.url;
        EXPECT_EQ(item.description(), c.description);
        EXPECT_EQ(item.identifier(), c.identifier);
        EXPECT_EQ(item.isVaild(), c.identifier != "unknow_unknow");
    }
}

TEST(ToviConfigItem, FixedAnswersIgnoreTheirTexts) {
    ToviConfigItem item(R"({"isUnzippedBuiltInSource":"1","isPresetResource":"1","sub_files":[]})");
    EXPECT_EQ(item.isUnzippedBuiltInSourceText, "1");
    EXPECT_EQ(item.isPresetResourceText, "1");
    EXPECT_FALSE(item.isUnzippedBuiltInSource());
    EXPECT_EQ(item.isPresetResource(), 0);
    EXPECT_FALSE(item.isBigRes()) << "an empty list is no big resource";
    EXPECT_TRUE(ToviConfigItem(R"({"sub_files":[""]})").isBigRes());
}

TEST(ToviConfigItem, SettingPathsFromFullPathsRemovesTheFirstRootOccurrence) {
    struct Case {
        std::string rootDir;
        std::string fullPath;
        std::string relative;
    };
    const Case cases[] = {
        {"", "/data/res/skin", "/data/res/skin"},   // the library's case: stored unchanged
        {"", "", ""},
        {"/root", "/root/x/y", "/x/y"},
        {"/root/", "/root/x", "x"},
        {"/r", "/x/r/y", "/x/y"},                    // found anywhere, not only at the start
        {"/r", "/r/r/y", "/r/y"},                    // only the first occurrence
        {"/root", "/other/x", "/other/x"},           // absent: kept whole
        {"/root", "", ""},
    };
    for (const Case& c : cases) {
        ToviConfigItem item("{}");
        item.rootDir = c.rootDir;
        item.setRelativeLocalPathWithFullPath(c.fullPath);
        EXPECT_EQ(item.relativeLocalPath, c.relative) << c.rootDir << " in " << c.fullPath;
        EXPECT_EQ(item.sourceRelativeLocalPath, "");
        item.setSourceRelativeLocalPathWithFullPath(c.fullPath + "-src");
        EXPECT_EQ(item.sourceRelativeLocalPath, c.relative + "-src") << c.rootDir;
        EXPECT_EQ(item.relativeLocalPath, c.relative);
    }
}

TEST(ToviConfigItem, SubResourceOnlyForAListedName) {
    ToviConfigItem item(R"({"sub_files":["a.bin","dir/b.bin","子"],"relativeLocalPath":"/data/big"})");
    const std::string sep(1, tovi::platform::kPathSeparator);
    struct Case {
        std::string name;
        std::string localPath;  // empty: no sub-resource
    };
    const Case cases[] = {
        {"a.bin", "/data/big" + sep + "a.bin"},
        {"dir/b.bin", "/data/big" + sep + "dir/b.bin"},
        {"子", "/data/big" + sep + "子"},
        {"A.BIN", ""},  // byte for byte
        {"a.bin ", ""},
        {"", ""},
        {"b.bin", ""},
    };
    for (const Case& c : cases) {
        auto sub = ToviConfigItemInspector::subResModelWithName(item, c.name);
        if (c.localPath.empty()) {
            EXPECT_EQ(sub, nullptr) << c.name;
        } else {
            ASSERT_NE(sub, nullptr) << c.name;
            EXPECT_EQ(sub->localPath, c.localPath);
        }
    }
    item.rootDir = "/root";
    EXPECT_EQ(ToviConfigItemInspector::subResModelWithName(item, "a.bin")->localPath, "/root/data/big" + sep + "a.bin");
    EXPECT_EQ(ToviConfigItemInspector::fullPath(item, ""), "");
    EXPECT_EQ(ToviConfigItemInspector::fullPath(item, "x"), "/rootx");

    ToviConfigItem small(R"({"relativeLocalPath":"/data/small"})");
    EXPECT_EQ(ToviConfigItemInspector::subResModelWithName(small, ""), nullptr);
    EXPECT_EQ(ToviConfigItemInspector::subResModelWithName(small, "a.bin"), nullptr);
}

TEST(ToviConfigItem, CopiesAreMemberwiseIncludingTheModelPart) {
    ToviConfigItem item = fullItem();
    item.isPresetResourceText = "p";
    item.resType = "zip";
    item.rootDir = "/root";
    item.fileModifyDate = 77;

    auto expectSame = [&item](const ToviConfigItem& copy) {
        for (const KeyRow& row : keyRows()) EXPECT_EQ(row.show(copy), row.show(item)) << row.key;
        EXPECT_EQ(copy.resType, "zip");
        EXPECT_EQ(copy.rootDir, "/root");
        EXPECT_EQ(copy.fileModifyDate, 77);
        EXPECT_EQ(copy.getLocalPath(), item.getLocalPath());
    };
    ToviConfigItem copied(item);
    expectSame(copied);
    ToviConfigItem assigned("{}");
    assigned = item;
    expectSame(assigned);

    copied.sub_files.push_back("more");
    copied.innerMd5.clear();
    copied.id = "other";
    EXPECT_EQ(item.sub_files.size(), 5u);
    EXPECT_EQ(item.innerMd5.size(), 4u);
    EXPECT_EQ(item.id, fullItem().id);
}

}  // namespace
