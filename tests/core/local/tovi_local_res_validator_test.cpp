/*
 * Runs the validator over cached items whose files, version limits and time stamps are damaged in
 * controlled ways, and checks the error code, the exact text and the log. The main test builds a
 * fresh fixture for each table row, bends the item or its files as the row asks, and then
 * validates. Code 1 stands for a closed item, 2 for a version rule and 3 for a problem with the
 * files. The remaining tests call the partial checks and the error factory directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/local/ToviLocalResValidator.h"
#include "core/local/LocalResFixture.h"
#include "support/TestSupport.h"

namespace {

using tovi::test::isPresent;
using tovi::test::LocalResWorld;
using tovi::test::writeFileMakingFolders;
using tovi::test::ScopedLogger;

// The head of the code 1 and 2 texts for the item R version 3 of task T3.
const std::string kHead = std::string(tovi::test::kAppDescription) + " : id=R_version=3_taskId=T3";

// What is done to the item's files before validation. File and Folder leave the fixture's files as
// they are, and the three folder kinds start from a zip item. NoPath leaves the file on disk but
// takes the path away from the item.
enum class Disk { Missing, File, CorruptFile, Folder, FolderWithoutDigests, CorruptFolder, NoPath };
// How the item's recorded modification date relates to the real one of the file: left as the
// fixture made it, equal, the same number negated, or 100 lower.
enum class Stamp { None, Matching, Negative, Other };

struct Case {
    const char* name;
    int close;
    const char* minVer;
    const char* maxVer;
    int version;
    Disk disk;
    Stamp stamp;
    bool checkMD5;
    int code;  // 0: valid
    std::string text;
};

TEST(ToviLocalResValidator, RulesInOrderWithTheirCodesAndTexts) {
    const std::string appRange = "不可用，App版本不在资源适用的区间内, 限制区间 = ";
    // Several rows break two rules at once to fix the order: a closed item outside the range gives
    // 1 and not 2, and an item outside the range without a file gives 2 and not 3. The app version
    // is 1.5, so a minimum of 1.6 or a maximum of 1.4 fails, while an empty bound sets no limit.
    const Case cases[] = {
        {"valid file", 0, "1.0", "2.0", 3, Disk::File, Stamp::None, true, 0, ""},
        {"closed, files missing", 1, "", "", 3, Disk::Missing, Stamp::None, true, 1, kHead + "关闭"},
        {"closed beats the version rules", 1, "1.6", "2.0", 3, Disk::File, Stamp::None, true, 1, kHead + "关闭"},
        {"app below the range", 0, "1.6", "2.0", 3, Disk::File, Stamp::None, true, 2,
         kHead + appRange + "1.6~2.0, App版本号 = 1.5"},
        {"app above the range", 0, "", "1.4", 3, Disk::File, Stamp::None, true, 2,
         kHead + appRange + "~1.4, App版本号 = 1.5"},
        {"both bounds empty", 0, "", "", 3, Disk::File, Stamp::None, true, 0, ""},
        {"app range beats the file check", 0, "1.6", "", 3, Disk::Missing, Stamp::None, true, 2,
         kHead + appRange + "1.6~, App版本号 = 1.5"},
        {"version -1 passes", 0, "", "", -1, Disk::File, Stamp::None, true, 0, ""},
        {"version -2 is below the minimum", 0, "", "", -2, Disk::File, Stamp::None, true, 2,
         std::string(tovi::test::kAppDescription) +
             " : id=R_version=-2_taskId=T-2不可用，资源版本低于最低版本限制, 限制版本号 = -1"},
        {"missing file", 0, "", "", 3, Disk::Missing, Stamp::None, true, 3, "本地文件不存在"},
        {"missing file without the digest check", 0, "", "", 3, Disk::Missing, Stamp::None, false, 3,
         "本地文件不存在"},
        {"no local path", 0, "", "", 3, Disk::NoPath, Stamp::None, false, 3, "本地文件不存在"},
        {"corrupt file without the digest check", 0, "", "", 3, Disk::CorruptFile, Stamp::None, false, 0, ""},
        {"corrupt file", 0, "", "", 3, Disk::CorruptFile, Stamp::None, true, 3, "本地文件MD5校验失败"},
        {"corrupt file with a matching stamp is not read", 0, "", "", 3, Disk::CorruptFile, Stamp::Matching, true,
         0, ""},
        {"corrupt file with a negative stamp", 0, "", "", 3, Disk::CorruptFile, Stamp::Negative, true, 3,
         "本地文件MD5校验失败"},
        {"corrupt file with another stamp", 0, "", "", 3, Disk::CorruptFile, Stamp::Other, true, 3,
         "本地文件MD5校验失败"},
        {"folder", 0, "", "", 3, Disk::Folder, Stamp::None, true, 0, ""},
        {"folder without inner digests", 0, "", "", 3, Disk::FolderWithoutDigests, Stamp::None, true, 0, ""},
        {"folder with a changed file", 0, "", "", 3, Disk::CorruptFolder, Stamp::None, true, 3,
         "本地文件MD5校验失败"},
        {"folder with a changed file without the digest check", 0, "", "", 3, Disk::CorruptFolder, Stamp::None,
         false, 0, ""},
    };
    for (const Case& c : cases) {
        // A new world per row, because rows delete or overwrite files and all of them use the id
        // R.
        LocalResWorld world;
        const bool folder = c.disk == Disk::Folder || c.disk == Disk::FolderWithoutDigests ||
                            c.disk == Disk::CorruptFolder;
        auto item = folder ? world.zipItem("R", c.version) : world.fileItem("R", c.version);
        item->close = c.close;
        item->app_min_ver = c.minVer;
        item->app_max_ver = c.maxVer;
        // Read before the switch, because NoPath clears the item's path while the time stamp below
        // is still taken from this one.
        const std::string path = item->getLocalPath();
        switch (c.disk) {
            case Disk::Missing: std::filesystem::remove(path); break;
            case Disk::CorruptFile: writeFileMakingFolders(path, "changed"); break;
            // The files stay intact and just the digests go, so the row shows that a folder with
            // nothing to compare against passes.
            case Disk::FolderWithoutDigests: item->innerMd5.clear(); break;
            // Changes one nested file and leaves the archive alone, so the damage shows in the
            // unpacked folder.
            case Disk::CorruptFolder: writeFileMakingFolders(path + "/sub/b.txt", "changed"); break;
            case Disk::NoPath: item->relativeLocalPath.clear(); break;
            default: break;
        }
        // Taken after the switch, since overwriting a file moves its modification time and an
        // earlier value might no longer match. Rows without a file use Stamp::None, so the value
        // goes unused there.
        const int modified = static_cast<int>(ToviUtil::fileModifiyDateAtPath(path));
        switch (c.stamp) {
            case Stamp::None: break;
            // An equal stamp makes the validator skip the digest, which is why the corrupt file in
            // that row passes.
            case Stamp::Matching: item->fileModifyDate = modified; break;
            // The number is right but the sign is not, so this must not count as a match and the
            // digest has to be compared.
            case Stamp::Negative: item->fileModifyDate = -modified; break;
            case Stamp::Other: item->fileModifyDate = modified - 100; break;
        }

        ScopedLogger logger;
        ToviLocalResValidator validator(world.param, world.appInfo);
        std::shared_ptr<ToviError> error = validator.validate(item, c.checkMD5);
        if (c.code == 0) {
            EXPECT_EQ(error, nullptr) << c.name << ": " << (error ? error->userInfo()[kToviMessageKey] : "");
        } else {
            ASSERT_NE(error, nullptr) << c.name;
            EXPECT_EQ(error->code(), c.code) << c.name;
            EXPECT_EQ(error->domain(), "ToviLocalResErrorDomain") << c.name;
            // Compares the whole map, so an additional key would fail as well as a wrong text.
            EXPECT_EQ(error->userInfo(), (ToviError::UserInfo{{"message", c.text}})) << c.name;
        }
        // Only the version rules write a line of their own.
        std::vector<std::string> warnings;
        for (const auto& line : logger->lines()) {
            // Lines logged by other functions are passed over, so they cannot upset the count
            // below.
            if (line.function != "ToviLocalResValidator::checkResVersionWithConfig") continue;
            EXPECT_EQ(line.level, VELKLogLevel::Warn) << c.name;
            warnings.push_back(line.message);
        }
        if (c.code == 2) {
            // Exactly one line is expected, made of a fixed prefix and the same text the error
            // carries. Changing the wording in one place and not the other fails here.
            EXPECT_EQ(warnings, (std::vector<std::string>{"ToviConfigAnalyzeProcessor: " + c.text})) << c.name;
        } else {
            EXPECT_TRUE(warnings.empty()) << c.name;
        }
    }
}

TEST(ToviLocalResValidator, PartialChecksAnswerAsTheirRulesDo) {
    LocalResWorld world;
    ToviLocalResValidator validator(world.param, world.appInfo);
    auto item = world.fileItem("R", 3);
    item->close = 1;
    // The closed flag belongs to validate alone.
    EXPECT_EQ(validator.checkResVersionWithConfig(item), nullptr);
    EXPECT_EQ(validator.checkResFile(item, true), nullptr);
    item->app_min_ver = "9";
    // Stops the test on null, because the next line dereferences the result. The item is still
    // closed at this point, yet the answer is code 2 from the version rule, as 1.5 lies below 9.
    ASSERT_NE(validator.checkResVersionWithConfig(item), nullptr);
    EXPECT_EQ(validator.checkResVersionWithConfig(item)->code(), 2);
    // Nothing to check is not a valid copy.
    EXPECT_EQ(validator.checkResFile(nullptr, false)->code(), 3);
    // A null item is answered with the file error, even with the digest check off, so callers get
    // an error object and not a crash.
    EXPECT_EQ(validator.validate(nullptr, false)->code(), 3);
}

TEST(ToviLocalResValidator, MakeErrorCarriesTheTextUnderMessage) {
    // Code 7 is none of those in the table above: the factory passes on the number it is given.
    std::shared_ptr<ToviError> error = ToviLocalResValidator::makeError(7, "text");
    EXPECT_EQ(error->domain(), "ToviLocalResErrorDomain");
    EXPECT_EQ(error->code(), 7);
    EXPECT_EQ(error->userInfo(), (ToviError::UserInfo{{"message", "text"}}));
    // The description stays empty, so whoever reports the error has to read the text from
    // userInfo.
    EXPECT_EQ(error->localizedDescription(), "");
}

}  // namespace
