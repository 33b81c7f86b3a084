/*
 * Builds packages from folders and single files, then checks their bytes, sizes and digests, and
 * unpacks the zipped ones with the client library's extractor to see the same files come out.
 * Resources are made by hand, so the manifest reader plays no part. Refusals are checked at two
 * levels: unusable archives go straight to ZipInnerDigests, unusable folders through
 * PackageBuilder, whose messages also name the resource. Both use errorOf to turn the PublishError
 * into text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "publish/Manifest.h"
#include "publish/PackageBuilder.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"
#include "publish/SourcePaths.h"
#include "publish/ZipInnerDigests.h"
#include "tools/publish/PublishFixture.h"
#include "tovi/ToviFileImpl.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {
namespace {

using publish::BuiltPackage;
using publish::PackageBuilder;
using publish::PublishError;
using publish::ResourceEntry;
using publish::SourceKind;
using publish::SourcePaths;
using publish::ZipInnerDigests;

// The names cover nesting, a space and a non-ASCII letter; the contents cover an empty file and
// one with a NUL byte. The length 3 is needed there, because a string built from the bare literal
// would stop at the leading NUL and be empty.
const std::map<std::string, std::string> kSkin = {{"skin.css", "body { color: red }"},
                                                  {"img/logo.txt", "logo"},
                                                  {"img/deep/x.bin", std::string("\0\1\2", 3)},
                                                  {"a b.txt", "spaced"},
                                                  {"ü.txt", "umlaut"},
                                                  {"empty.txt", ""}};

// The id is "skin" whatever folder is passed in, so two different folders can yield the same
// package name and the same error prefix. The folder must already exist, or canonical throws.
ResourceEntry folderResource(const std::string& folder) {
    ResourceEntry resource;
    resource.id = "skin";
    resource.kind = SourceKind::Folder;
    resource.source = "skin";
    resource.sourcePath = std::filesystem::canonical(folder).string();
    resource.unzip = true;
    return resource;
}

// The id "res" differs from the file names used, so a package named after the file can't be
// confused with one named after the id.
ResourceEntry fileResource(const std::string& file, bool unzip) {
    ResourceEntry resource;
    resource.id = "res";
    resource.kind = SourceKind::File;
    resource.source = std::filesystem::path(file).filename().string();
    resource.sourcePath = std::filesystem::canonical(file).string();
    resource.unzip = unzip;
    return resource;
}

// Catches PublishError alone; another exception escapes and fails the test. An action that
// succeeds gives "", in which no expected fragment is found.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PublishError& e) {
        return e.what();
    }
    return "";
}

// Entry names in archive order.
std::vector<std::string> entryNames(const std::string& zipPath) {
    std::vector<std::string> names;
    unzFile zip = unzOpen64(zipPath.c_str());
    if (!zip) return names;
    // The loop ends on the end-of-list code and on an error alike, so a damaged archive gives a
    // shorter list, which then fails the comparison with the expected names.
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        // minizip adds the terminating NUL only when the name is shorter than the buffer, so names
        // must stay below 512 bytes. The ones used here are far shorter.
        char name[512] = {};
        unz_file_info64 info;
        unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
        names.push_back(name);
    }
    unzClose(zip);
    return names;
}

class PublishPackage : public ::testing::Test {
protected:
    // A new empty file to build into, as the tool's transaction hands one out.
    std::string target(const std::string& name) {
        const std::string path = work_.file(name);
        writeFile(path, "");
        return path;
    }
    // Unzips with the library's own extractor and checks the digests as the library does after a
    // download.
    void expectClientUnzips(const BuiltPackage& package, const std::map<std::string, std::string>& files) {
        // The counter gives each call its own folder, so files left by an earlier unzip in the
        // same test can't satisfy the checks of a later one.
        const std::string folder = work_.file("unzipped-" + std::to_string(++unzips_));
        // The extractor reports success as a null error. Stopping here on failure avoids a trail
        // of follow-up errors about unreadable files.
        ASSERT_EQ(ToviFileImpl().unzipFileAtPath(package.path, folder, false, ""), nullptr);
        EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder, package.innerMd5));
        std::map<std::string, std::string> keys;
        for (const auto& [path, content] : files) {
            EXPECT_EQ(readFile(folder + "/" + path), content) << path;
            keys[path] = ToviUtil::md5String(content);
        }
        // The loop looks up just the files it expects. Comparing the whole map also catches a
        // digest for an entry that shouldn't be there, such as a folder or skipped clutter.
        EXPECT_EQ(package.innerMd5, keys);
    }

    SourceFolder sources_;
    TempDir work_;
    int unzips_ = 0;
};

TEST_F(PublishPackage, AFolderBecomesTheSameZipWhateverItsHistory) {
    for (const auto& [path, content] : kSkin) sources_.write("one/" + path, content);
    // The same files made in the opposite order, at another time.
    for (auto it = kSkin.rbegin(); it != kSkin.rend(); ++it) sources_.write("two/" + it->first, it->second);
    const std::string css = sources_.file("two/skin.css");
    // Access and modification time, both set to 1000000 seconds after the epoch. Together with the
    // 0600 mode and the reversed creation order, this makes the two folders differ in everything
    // but names and contents.
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), times, 0), 0);
    ::chmod(css.c_str(), 0600);

    // The root covers both folders, so one instance serves both builds.
    const SourcePaths paths(sources_.path());
    const BuiltPackage one = PackageBuilder::build(folderResource(sources_.file("one")), paths, target("one.zip"));
    const BuiltPackage two = PackageBuilder::build(folderResource(sources_.file("two")), paths, target("two.zip"));
    // Byte equality means that timestamps, permissions and directory listing order must stay out
    // of the archive. If one of them got in, unchanged sources would yield a different digest.
    EXPECT_EQ(readFile(one.path), readFile(two.path));
    EXPECT_EQ(one.md5, ToviUtil::md5File(one.path));
    EXPECT_EQ(one.md5, two.md5);
    EXPECT_EQ(one.size, readFile(one.path).size());
    // The name comes from the resource, not from the file built into, which is one.zip.
    EXPECT_EQ(one.name, "skin.zip");
    EXPECT_TRUE(one.zipped);
    // Entries are sorted by the bytes of their full path: the space (0x20) puts "a b.txt" first,
    // and "ü" starts with 0xC3 in UTF-8, after all ASCII letters. The folders img and img/deep get
    // no entries of their own.
    EXPECT_EQ(entryNames(one.path), (std::vector<std::string>{"a b.txt", "empty.txt", "img/deep/x.bin", "img/logo.txt",
                                                              "skin.css", "ü.txt"}));
    expectClientUnzips(one, kSkin);
}

TEST_F(PublishPackage, ALinkToAFileInsideIsPackagedAsThatFile) {
    sources_.write("skin/skin.css", "css");
    sources_.write("shared/logo.txt", "logo");
    ASSERT_EQ(::symlink("../shared/logo.txt", sources_.file("skin/logo.txt").c_str()), 0);
    // The root given to SourcePaths is the whole source folder, not skin. That is why a link from
    // skin to its sibling shared is still inside and may be packaged; the entry takes the link's
    // name.
    const BuiltPackage package =
        PackageBuilder::build(folderResource(sources_.file("skin")), SourcePaths(sources_.path()), target("skin.zip"));
    expectClientUnzips(package, {{"skin.css", "css"}, {"logo.txt", "logo"}});
}

TEST_F(PublishPackage, APlainFileIsPublishedAsItIs) {
    sources_.write("notice.txt", "notice\n");
    const BuiltPackage package = PackageBuilder::build(fileResource(sources_.file("notice.txt"), false),
                                                       SourcePaths(sources_.path()), target("copy"));
    EXPECT_EQ(readFile(package.path), "notice\n");
    EXPECT_EQ(package.md5, ToviUtil::md5String("notice\n"));
    // Six letters and the line break.
    EXPECT_EQ(package.size, 7u);
    // Neither the build target "copy" nor the id "res" shows up in the name.
    EXPECT_EQ(package.name, "notice.txt");
    EXPECT_FALSE(package.zipped);
    // Nothing gets unpacked on the client, so there are no inner files to list digests for.
    EXPECT_TRUE(package.innerMd5.empty());
}

TEST_F(PublishPackage, AZipFileIsReadAsTheClientUnzipsIt) {
    // The digest keys must be the paths as unpacked, not as stored: "./a//b.ttf" becomes a/b.ttf
    // and "/abs/d.ttf" becomes abs/d.ttf. The folder entry and the __MACOSX entry must yield no
    // key.
    writeZip(sources_.file("fonts.zip"),
             {ZipEntry("./a//b.ttf", "b"), ZipEntry("dir/", ""), ZipEntry("__MACOSX/._b.ttf", "clutter"),
              ZipEntry("c.ttf", "c", 0), ZipEntry("/abs/d.ttf", "d")});
    const BuiltPackage package = PackageBuilder::build(fileResource(sources_.file("fonts.zip"), true),
                                                       SourcePaths(sources_.path()), target("fonts"));
    // The archive is passed on byte for byte. It is read for its digests but not packed again, so
    // the odd entry names stay in it.
    EXPECT_EQ(readFile(package.path), readFile(sources_.file("fonts.zip")));
    EXPECT_TRUE(package.zipped);
    expectClientUnzips(package, {{"a/b.ttf", "b"}, {"c.ttf", "c"}, {"abs/d.ttf", "d"}});
}

TEST_F(PublishPackage, RefusesAZipTheClientCouldNotUnpackWhole) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        const char* expected;
    };
    // Conflicts are judged on cleaned paths: "a.txt" and "./a.txt" would be written to one place,
    // and "a" can't be both a file and the folder holding b.txt. An archive with nothing but
    // folders and clutter counts as having no files. The byte 0xFF never occurs in valid UTF-8.
    const std::vector<Case> cases = {
        {"encrypted", {ZipEntry::encrypted("a.txt", "secret", "pw")}, "is encrypted"},
        {"leaves the folder", {ZipEntry("ok.txt", "ok"), ZipEntry("../evil.txt", "x")}, "leaves the unzip folder"},
        {"the same path twice", {ZipEntry("a.txt", "1"), ZipEntry("./a.txt", "2")}, "holds \"a.txt\" twice"},
        {"file and folder", {ZipEntry("a", "1"), ZipEntry("a/b.txt", "2")}, "as a file and as a folder"},
        {"folder entry over a file", {ZipEntry("a", "1"), ZipEntry("a/", "")}, "as a file and as a folder"},
        {"bad checksum", {ZipEntry::raw("a.txt", "data", 0, 4, 12345)}, "CRC"},
        {"no files", {ZipEntry("dir/", ""), ZipEntry("__MACOSX/x", "x")}, "holds no files"},
        {"name not UTF-8", {ZipEntry("\xff.txt", "x")}, "not UTF-8"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = work_.file("case" + std::to_string(++index) + ".zip");
        writeZip(path, c.entries);
        // The archive is caseN.zip on disk, while the second argument is the name to report.
        // Finding "fonts.zip" in the message shows that the reported name is used.
        const std::string message = errorOf([&] { ZipInnerDigests::read(path, "fonts.zip"); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find("\"fonts.zip\""), std::string::npos) << c.name << ": " << message;
    }
    // An entry in a method the extractor cannot inflate (12, bzip2).
    writeZip(work_.file("bzip2.zip"), {ZipEntry("a.txt", "data")});
    setMethod(work_.file("bzip2.zip"), 0, 12);
    EXPECT_NE(
        errorOf([&] { ZipInnerDigests::read(work_.file("bzip2.zip"), "b.zip"); }).find("neither stored nor deflated"),
        std::string::npos);

    writeFile(work_.file("text.zip"), "not a zip");
    EXPECT_NE(errorOf([&] { ZipInnerDigests::read(work_.file("text.zip"), "text.zip"); }).find("is not a zip archive"),
              std::string::npos);
}

TEST_F(PublishPackage, RefusesAFolderItCannotPackageAsTheClientUnpacksIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> make;
        const char* expected;
    };
    // Opening a FIFO for reading blocks until a writer appears, so the kind of an entry has to be
    // checked before its bytes are read. The link to sub stays inside the root and is refused all
    // the same, because it leads to a folder. "x__MACOSX" shows that the marker counts within a
    // longer name as well.
    const Case cases[] = {
        {"a FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + "/pipe").c_str(), 0600), 0); },
         "\"pipe\" is not a regular file"},
        {"a link outside", [](const std::string& f) { ASSERT_EQ(::symlink("/etc/hostname", (f + "/h").c_str()), 0); },
         publish::kResolvesOutside},
        {"a link to a folder",
         [](const std::string& f) {
             std::filesystem::create_directories(f + "/sub");
             writeFile(f + "/sub/x.txt", "x");
             ASSERT_EQ(::symlink("sub", (f + "/alias").c_str()), 0);
         },
         "is a link to a folder"},
        {"a dangling link", [](const std::string& f) { ASSERT_EQ(::symlink("gone", (f + "/g").c_str()), 0); },
         "cannot be followed"},
        {"a backslash", [](const std::string& f) { writeFile(f + "/a\\b.txt", "x"); }, "'\\'"},
        {"clutter", [](const std::string& f) { writeFileMakingFolders(f + "/x__MACOSX/a.txt", "x"); },
         "the client skips"},
        {"a name not UTF-8", [](const std::string& f) { writeFile(f + "/\xff.txt", "x"); }, "not UTF-8"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string folder = sources_.file("case" + std::to_string(++index));
        // Creates the case's folder, which make relies on, and puts one good file in it so that
        // the refusal can't be the one for a folder without files.
        sources_.write("case" + std::to_string(index) + "/ok.txt", "ok");
        c.make(folder);
        const std::string message = errorOf([&] {
            PackageBuilder::build(folderResource(folder), SourcePaths(sources_.path()),
                                  target("p" + std::to_string(index)));
        });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        // PackageBuilder puts the resource id in front of the message; position 0 makes this a
        // prefix test.
        EXPECT_EQ(message.rfind("resource \"skin\": ", 0), 0u) << c.name << ": " << message;
    }

    // A subfolder alone doesn't count as content.
    std::filesystem::create_directories(sources_.file("empty/sub"));
    const std::string message = errorOf([&] {
        PackageBuilder::build(folderResource(sources_.file("empty")), SourcePaths(sources_.path()), target("e"));
    });
    EXPECT_NE(message.find("holds no files"), std::string::npos) << message;
}

}  // namespace
}  // namespace tovi::test
