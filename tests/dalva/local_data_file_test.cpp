#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "dalva/LocalDataFile.h"
#include "platform/Platform.h"
#include "support/TestEnvironment.h"

namespace {

using dalva::DalvaConfig;
using dalva::LocalDataFile;
using tovi::test::TempDir;

DalvaConfig identity(const std::string& appId, int32_t targetFlag, const std::string& environment) {
    DalvaConfig config;
    config.appId = appId;
    config.targetFlag = targetFlag;
    config.environment = environment;
    return config;
}

LocalDataFile::Entries entries(const std::vector<std::pair<std::string, std::string>>& pairs) {
    LocalDataFile::Entries out;
    for (const auto& [key, value] : pairs) {
        auto data = std::make_shared<dalva::DalvaData>();
        data->key = key;
        data->value = value;
        out[key] = data;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> pairsOf(const LocalDataFile::Entries& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, data] : entries) out.emplace_back(key, data->value);
    return out;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::string ignored;
    tovi::platform::listDirectory(folder, &names, &ignored);
    return names;
}

TEST(LocalDataFile, NamesTheFileAfterTheIdentityWithoutSeparators) {
    struct Case {
        std::string appId;
        int32_t targetFlag;
        std::string environment;
        std::string name;
    };
    const std::string longId(200, 'x');
    const std::vector<Case> cases = {
        {"app1", 1, "", "app1_app_online.json"},
        {"app1", 0, "1", "app1_common_test.json"},
        {"app1", 0, "test", "app1_common_test.json"},  // the same remote data, so the same file
        {"a_b", 1, "c", "a%5Fb_app_c.json"},
        {"a", 1, "b_c", "a_app_b%5Fc.json"},
        {"../x", 1, "/", "..%2Fx_app_%2F.json"},
        {"..", 1, "..", ".._app_...json"},
        {"", 1, "\\", "_app_%5C.json"},
        {"\xc3\xbc", 1, "", "%C3%BC_app_online.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocalDataFile::fileNameFor(identity(c.appId, c.targetFlag, c.environment)), c.name) << c.name;
    }
    // Too long for a file name: a hash of the identity, the same every time, different per identity.
    const std::string hashed = LocalDataFile::fileNameFor(identity(longId, 1, ""));
    EXPECT_EQ(hashed.size(), 2 + 64 + 5);
    EXPECT_EQ(hashed.compare(0, 2, "h_"), 0);
    EXPECT_EQ(hashed, LocalDataFile::fileNameFor(identity(longId, 1, "")));
    EXPECT_NE(hashed, LocalDataFile::fileNameFor(identity(longId, 0, "")));
    EXPECT_NE(hashed, LocalDataFile::fileNameFor(identity(longId + "y", 1, "")));
    EXPECT_EQ(LocalDataFile::fileNameFor(identity("a", 1, std::string(500, '/'))).find('/'), std::string::npos);
}

TEST(LocalDataFile, SavesAndLoadsEntriesOwnerOnly) {
    TempDir dir;
    LocalDataFile file(dir.path(), identity("app1", 1, ""));
    EXPECT_EQ(file.path(), dir.file("dalva/app1_app_online.json"));
    LocalDataFile::Entries loaded = entries({{"stale", "x"}});
    std::string reason;
    EXPECT_EQ(file.load(&loaded, &reason), LocalDataFile::kLoadOk);  // no file yet
    EXPECT_TRUE(loaded.empty());
    EXPECT_FALSE(tovi::platform::isDirectory(dir.file("dalva")));  // loading creates nothing

    const auto pairs = std::vector<std::pair<std::string, std::string>>{
        {"a", R"({"secretKey":"s","n":[1,2]})"}, {"quote\"key", "line\nbreak\ttab\\"}, {"\xc3\xbc", ""}};
    std::string error;
    ASSERT_TRUE(file.save(entries(pairs), &error)) << error;
    ASSERT_EQ(file.load(&loaded, &reason), LocalDataFile::kLoadOk) << reason;
    EXPECT_EQ(pairsOf(loaded), pairsOf(entries(pairs)));

    struct stat st;
    ASSERT_EQ(::stat(file.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A save replaces the file whole (a new file renamed over it) and leaves nothing else behind.
    const ino_t before = st.st_ino;
    ASSERT_TRUE(file.save(entries({{"b", "2"}}), &error)) << error;
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(file.folder()), std::vector<std::string>{"app1_app_online.json"});
    ASSERT_EQ(file.load(&loaded, &reason), LocalDataFile::kLoadOk);
    EXPECT_EQ(pairsOf(loaded), (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
}

TEST(LocalDataFile, AFailedSaveKeepsTheOldFile) {
    TempDir dir;
    LocalDataFile file(dir.path(), identity("app1", 1, ""));
    std::string error;
    ASSERT_TRUE(file.save(entries({{"a", "1"}}), &error));
    // A folder in the way of the rename: the new data cannot land, the old stays, no temporary is left.
    LocalDataFile other(dir.path(), identity("app2", 1, ""));
    ASSERT_EQ(::mkdir(other.path().c_str(), 0700), 0);
    EXPECT_FALSE(other.save(entries({{"b", "2"}}), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(namesIn(file.folder()).size(), 2u);

    // A root that cannot be a folder.
    tovi::test::writeFile(dir.file("plain"), "x");
    LocalDataFile blocked(dir.file("plain"), identity("app1", 1, ""));
    EXPECT_FALSE(blocked.save(entries({{"a", "1"}}), &error));

    LocalDataFile::Entries loaded;
    std::string reason;
    ASSERT_EQ(file.load(&loaded, &reason), LocalDataFile::kLoadOk);
    EXPECT_EQ(pairsOf(loaded), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST(LocalDataFile, AMissingRootIsCreatedAndAnEmptyRootKeepsNothing) {
    TempDir dir;
    LocalDataFile nested(dir.file("a/b/"), identity("app1", 1, ""));
    EXPECT_EQ(nested.path(), dir.file("a/b/dalva/app1_app_online.json"));
    std::string error;
    ASSERT_TRUE(nested.save(entries({{"a", "1"}}), &error)) << error;
    EXPECT_TRUE(tovi::platform::isRegularFile(nested.path()));

    LocalDataFile memory("", identity("app1", 1, ""));
    EXPECT_FALSE(memory.persistent());
    EXPECT_TRUE(memory.save(entries({{"a", "1"}}), &error));
    LocalDataFile::Entries loaded;
    std::string reason;
    EXPECT_EQ(memory.load(&loaded, &reason), LocalDataFile::kLoadOk);
    EXPECT_TRUE(loaded.empty());
}

}  // namespace
