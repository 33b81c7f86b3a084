/*
 * Exercises ToviFileImpl::unzipFileAtPath on real archives in temporary folders. A typical test
 * writes an archive with writeZip, may patch its bytes, extracts it through unzip, and then checks
 * the returned error, the tree on disk and the file contents. The expected contract is that
 * entries are handled in archive order, the first fatal error ends the run, and outputs written
 * before it stay. Many archives therefore put a good entry before the interesting one and another
 * after it, to show where extraction stopped. Tests that check log output create their
 * ScopedLogger before extracting.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "support/TestSupport.h"
#include "tovi/ToviError.h"
#include "tovi/ToviFileImpl.h"

namespace fs = std::filesystem;
using tovi::test::TempDir;
using tovi::test::ZipEntry;
using tovi::test::readFile;
using tovi::test::writeFile;
using tovi::test::writeZip;

namespace {

// Expected texts are one of these prefixes plus a path, compared byte for byte, full-width colon
// included. kFileExists is followed by the output path; the others are followed by the archive
// path.
const std::string kOpenArchiveFailed = "无法打开文件：";
const std::string kFileInfoFailed = "Failed to get file info：";
const std::string kFileExists = "文件已存在：";
const std::string kOpenEntryFailed = "Failed to open file in ZIP：";
const std::string kCreateOutputFailed = "Failed to create output file：";
const std::string kNextEntryFailed = "Failed to go to next file in ZIP：";

// Each call uses a new ToviFileImpl, so no state can pass from one extraction to the next. A null
// result means success.
std::shared_ptr<ToviError> unzip(const std::string& archive, const std::string& destination,
                                 bool allowExisting = true) {
    ToviFileImpl impl;
    return impl.unzipFileAtPath(archive, destination, allowExisting, "");
}

void expectFileError(const std::shared_ptr<ToviError>& error, int code, const std::string& text) {
    // ASSERT leaves this helper but not the calling test, which goes on with its own checks. It
    // also keeps the lines below from dereferencing a null error.
    ASSERT_TRUE(error) << "expected error " << code;
    EXPECT_EQ(error->domain(), "com.tovi.error.file");
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->localizedDescription(), text);
    const ToviError::UserInfo info = error->userInfo();
    // The description must be the sole entry in userInfo, with the same text as
    // localizedDescription().
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info.at("LocalizedDescription"), text);
}

// Gives failure messages readable text, and serves as the report a child process sends back, for
// example "6 " followed by the description.
std::string describe(const std::shared_ptr<ToviError>& error) {
    return error ? std::to_string(error->code()) + " " + error->localizedDescription() : "no error";
}

// Everything below root, relative: folders end in "/", symbolic links in "@" (never followed).
std::set<std::string> treeOf(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    // A missing root gives an empty set, the same as an empty folder. Where that difference
    // matters, the tests check fs::exists as well.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    // The error_code forms end the walk on a failure instead of throwing, and the none option
    // keeps it from entering linked folders.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        // is_directory() follows links, so the link test has to come first; otherwise a link to a
        // folder would get the "/" suffix.
        if (it->is_symlink()) {
            rel += "@";
        } else if (it->is_directory()) {
            rel += "/";
        }
        out.insert(rel);
    }
    return out;
}

bool isSymlink(const std::string& path) {
    // symlink_status looks at the path itself, so a dangling link counts as a link and a missing
    // path gives false.
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

mode_t currentUmask() {
    // umask can be read only by setting it, hence the swap and restore. The mask belongs to the
    // whole process, so no other thread should be creating files meanwhile.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST(ToviFileImpl, ExtractsFilesAndFoldersWithTheirContent) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    std::string big;
    // The product is taken before the remainder: i = 13 gives 102947 % 100003 = 2944. The largest
    // product, 199999 * 7919, is about 1.58 billion and still fits an int.
    for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003) + ",";  // several blocks
    // Only "a/" has a folder entry; the folders of deep/er/still/c.txt must be made from the
    // file's own path. stored.bin needs its explicit length of 4, because its first byte is a NUL
    // that would otherwise end the string.
    writeZip(archive, {{"a/", ""},
                       {"a/b.txt", "bee"},
                       {"stored.bin", std::string("\0\1\2\3", 4), 0},
                       {"deep/er/still/c.txt", "sea"},
                       {"empty.txt", ""},
                       {"big.txt", big}});
    tovi::test::ScopedLogger logger;
    const std::string dest = tmp.file("out");
    EXPECT_EQ(unzip(archive, dest), nullptr);
    EXPECT_EQ(treeOf(dest), (std::set<std::string>{"a/", "a/b.txt", "stored.bin", "deep/", "deep/er/",
                                                    "deep/er/still/", "deep/er/still/c.txt", "empty.txt",
                                                    "big.txt"}));
    EXPECT_EQ(readFile(dest + "/a/b.txt"), "bee");
    EXPECT_EQ(readFile(dest + "/stored.bin"), std::string("\0\1\2\3", 4));
    EXPECT_EQ(readFile(dest + "/deep/er/still/c.txt"), "sea");
    EXPECT_EQ(readFile(dest + "/empty.txt"), "");
    EXPECT_EQ(readFile(dest + "/big.txt"), big);
    // A successful extraction is expected to log nothing.
    EXPECT_TRUE(logger->lines().empty());
}

// The destination may not be created up front: it must still be missing when no entry produced
// output. Passing false for allowExisting shows that an empty run is no conflict either.
TEST(ToviFileImpl, ArchivesWithoutEntriesSucceedAndCreateNothing) {
    TempDir tmp;
    const std::string byMinizip = tmp.file("minizip.zip");
    writeZip(byMinizip, {});
    const std::string bare = tmp.file("bare.zip");
    tovi::test::writeBareEndRecord(bare);
    const std::string commented = tmp.file("commented.zip");
    tovi::test::writeBareEndRecord(commented, "nothing here");
    const std::string onlyClutter = tmp.file("clutter.zip");
    // This archive does have entries, but every one is skipped: two belong to __MACOSX and one
    // climbs out with "..".
    writeZip(onlyClutter, {{"__MACOSX/", ""}, {"__MACOSX/._a", "x"}, {"../up.txt", "x"}});
    for (const std::string& archive : {byMinizip, bare, commented, onlyClutter}) {
        const std::string dest = tmp.file("dest-" + fs::path(archive).stem().string());
        EXPECT_EQ(unzip(archive, dest, false), nullptr) << archive;
        EXPECT_FALSE(fs::exists(dest)) << archive;
    }
    // A bare end record whose comment length does not match the file is not an archive.
    std::vector<unsigned char> bytes = tovi::test::readBytes(commented);
    // The record still states 12 bytes of comment while 13 now follow it.
    bytes.push_back('!');
    tovi::test::writeBytes(commented, bytes);
    expectFileError(unzip(commented, tmp.file("dest-bad")), 1, kOpenArchiveFailed + commented);
}

// __MACOSX counts at any depth, but only as a whole path segment, so "__MACOSXnot" is kept.
// Backslashes separate segments too. No sub/ or win/ folder may appear, so the skip has to come
// before parent folders are made.
TEST(ToviFileImpl, ArchiveClutterIsSkipped) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{"__MACOSX/", ""},
                       {"__MACOSX/._a.txt", "meta"},
                       {"a.txt", "real"},
                       {"sub/__MACOSX/x.txt", "meta"},
                       {"win\\__MACOSX\\y.txt", "meta"},
                       {"__MACOSXnot/z.txt", "kept"}});
    const std::string dest = tmp.file("out");
    EXPECT_EQ(unzip(archive, dest), nullptr);
    EXPECT_EQ(treeOf(dest), (std::set<std::string>{"a.txt", "__MACOSXnot/", "__MACOSXnot/z.txt"}));
}

// Names that try to leave the destination, and where each must land (empty: skipped).
TEST(ToviFileImpl, EntryNamesNeverLeaveTheDestination) {
    struct Case {
        std::string name;
        std::string landsAt;
    };
    // A ".." segment drops the whole entry, even in "a/b/../c.txt", which would stay inside.
    // Leading separators and "." segments are removed, and backslashes become slashes. "C:" is an
    // ordinary folder name here, and so are "..." and "..x", since only a segment that is exactly
    // ".." counts.
    const Case cases[] = {
        {"../x.txt", ""},
        {"..\\x.txt", ""},
        {"a/../../x.txt", ""},
        {"a\\..\\..\\x.txt", ""},
        {"a/..", ""},
        {"..", ""},
        {"a/b/../c.txt", ""},
        {"/abs.txt", "abs.txt"},
        {"\\abs.txt", "abs.txt"},
        {"//server/share.txt", "server/share.txt"},
        {"C:\\win\\x.txt", "C:/win/x.txt"},
        {"C:/x.txt", "C:/x.txt"},
        {"./dot.txt", "dot.txt"},
        {"a/./b.txt", "a/b.txt"},
        {"mixed\\sep/x.txt", "mixed/sep/x.txt"},
        {"...", "..."},
        {"..x/y..", "..x/y.."},
        {"a..b.txt", "a..b.txt"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string archive = tmp.file("a.zip");
        writeZip(archive, {{c.name, "payload"}});
        // The destination lies two levels down, so an entry climbing one level would land in box/,
        // inside the tree compared below. For a skipped entry not even box/ may exist.
        const std::string dest = tmp.file("box/dest");
        EXPECT_EQ(unzip(archive, dest), nullptr) << c.name;
        std::set<std::string> expected;
        if (!c.landsAt.empty()) {
            expected.insert("box/");
            expected.insert("box/dest/");
            std::string prefix = "box/dest/";
            fs::path rel(c.landsAt);
            std::string acc;
            // Collects each parent folder of the landing path: "C:/win/x.txt" adds box/dest/C:/
            // and box/dest/C:/win/. The last part gets no slash and is added as the file after the
            // loop.
            for (auto part = rel.begin(); part != rel.end(); ++part) {
                acc += part->string();
                if (std::next(part) != rel.end()) {
                    acc += "/";
                    expected.insert(prefix + acc);
                }
            }
            expected.insert(prefix + c.landsAt);
            EXPECT_EQ(readFile(dest + "/" + c.landsAt), "payload") << c.name;
        }
        expected.insert("a.zip");
        // Comparing all of the temporary folder, not just dest, also reveals a stray file beside
        // the destination.
        EXPECT_EQ(treeOf(tmp.path()), expected) << c.name;
    }
}

TEST(ToviFileImpl, LinkEntriesComeOutAsPlainFilesAndModeBitsAreIgnored) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    // Both link entries must become regular files whose content is the target text. The third
    // entry would pass through "link" if it had been made a real link.
    writeZip(archive, {ZipEntry::withMode("link", "../outside.txt", S_IFLNK | 0777),
                       ZipEntry::withMode("abs-link", "/etc/passwd", S_IFLNK | 0777),
                       {"link/through.txt", "x"}});
    const std::string dest = tmp.file("out");
    // "link" is a plain file, so nothing can be created below it.
    expectFileError(unzip(archive, dest), 6, kCreateOutputFailed + archive);
    EXPECT_FALSE(isSymlink(dest + "/link"));
    EXPECT_FALSE(isSymlink(dest + "/abs-link"));
    EXPECT_EQ(readFile(dest + "/link"), "../outside.txt");
    EXPECT_EQ(readFile(dest + "/abs-link"), "/etc/passwd");
    EXPECT_FALSE(fs::exists(tmp.file("outside.txt")));

    // Replaces the archive at the same path. S_IFREG | 0 is not zero, so "locked" is recorded with
    // a Unix mode that grants no permissions.
    writeZip(archive, {ZipEntry::withMode("tool", "#!/bin/sh\n", S_IFREG | 04755),
                       ZipEntry::withMode("open", "o", S_IFREG | 0777),
                       ZipEntry::withMode("locked", "l", S_IFREG | 0)});
    const std::string dest2 = tmp.file("out2");
    ASSERT_EQ(unzip(archive, dest2), nullptr);
    // Plain file creation gives 0666 less the umask: with 022 that is 0644, whatever mode the
    // archive recorded.
    const mode_t expected = 0666 & ~currentUmask();
    for (const char* name : {"tool", "open", "locked"}) {
        struct stat st;
        // lstat does not follow links, so a link made by mistake would fail the S_ISREG check.
        ASSERT_EQ(::lstat((dest2 + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        // The mask 07777 includes the set-user-ID bit, so this also proves that the 04755 of
        // "tool" was not applied.
        EXPECT_EQ(st.st_mode & 07777, expected) << name;
    }
}

TEST(ToviFileImpl, ExistingLinkAtAnOutputPathIsNeverWrittenThrough) {
    for (bool allowExisting : {true, false}) {
        TempDir tmp;
        const std::string outside = tmp.file("outside");
        fs::create_directories(outside);
        writeFile(outside + "/target.txt", "orig");
        const std::string dest = tmp.file("out");
        fs::create_directories(dest);
        // Writing through the first link would create missing.txt outside the destination; writing
        // through the second would replace the text of target.txt.
        fs::create_symlink(outside + "/missing.txt", dest + "/dangling.txt");
        fs::create_symlink(outside + "/target.txt", dest + "/b.txt");

        const std::string archive = tmp.file("a.zip");
        writeZip(archive, {{"dangling.txt", "evil"}, {"new.txt", "n"}, {"b.txt", "evil"}});
        // The dangling link leads to no readable file, so it is no conflict even when
        // allowExisting is false; its entry is passed over without an error. Only b.txt, whose
        // target can be read, is refused.
        std::shared_ptr<ToviError> error = unzip(archive, dest, allowExisting);
        if (allowExisting) {
            EXPECT_EQ(error, nullptr) << describe(error);
        } else {
            // The link leads to a file that can be read: it counts as an existing output.
            expectFileError(error, 4, kFileExists + dest + "/b.txt");
        }
        EXPECT_FALSE(fs::exists(outside + "/missing.txt")) << allowExisting;
        EXPECT_EQ(readFile(outside + "/target.txt"), "orig") << allowExisting;
        EXPECT_TRUE(isSymlink(dest + "/dangling.txt"));
        EXPECT_TRUE(isSymlink(dest + "/b.txt"));
        // new.txt comes after the dangling entry, so its presence shows that the run went on past
        // that entry under both flags.
        EXPECT_EQ(readFile(dest + "/new.txt"), "n");
        EXPECT_EQ(treeOf(outside), (std::set<std::string>{"target.txt"}));
    }
}

TEST(ToviFileImpl, LinkedFolderInsideTheDestinationIsNotFollowed) {
    TempDir tmp;
    const std::string outside = tmp.file("outside");
    fs::create_directories(outside);
    const std::string dest = tmp.file("out");
    fs::create_directories(dest);
    fs::create_directory_symlink(outside, dest + "/linkdir");

    tovi::test::ScopedLogger logger;
    const std::string archive = tmp.file("a.zip");
    // The folder entry below the link fails with a log line only, and ok.txt is still extracted.
    // The file entry below the link then ends the run with code 6, which accounts for the two
    // lines expected in the log.
    writeZip(archive, {{"linkdir/sub/", ""}, {"ok.txt", "ok"}, {"linkdir/x.txt", "evil"}});
    expectFileError(unzip(archive, dest), 6, kCreateOutputFailed + archive);
    EXPECT_TRUE(treeOf(outside).empty());
    EXPECT_EQ(readFile(dest + "/ok.txt"), "ok");
    const std::vector<tovi::test::LoggedLine> lines = logger->lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, VELKLogLevel::Error);
        EXPECT_EQ(line.function, "ToviFileHelper::ensureDirectoryExist");
        EXPECT_EQ(line.tag, "[Tovi]");
    }
    // rfind with position 0 is a starts-with test; whatever follows the ", " is left unchecked.
    // The path in the message is the full output path, even for a file entry whose parent folder
    // is the problem.
    EXPECT_EQ(lines[0].message.rfind("Error : count not create directory: " + dest + "/linkdir/sub/, ", 0), 0u)
        << lines[0].message;
    EXPECT_EQ(lines[1].message.rfind("Error : count not create directory: " + dest + "/linkdir/x.txt, ", 0), 0u)
        << lines[1].message;

    // A link given as the destination itself is the caller's choice and is followed.
    const std::string viaLink = tmp.file("via");
    fs::create_directory_symlink(outside, viaLink);
    writeZip(archive, {{"in.txt", "in"}});
    EXPECT_EQ(unzip(archive, viaLink), nullptr);
    EXPECT_EQ(readFile(outside + "/in.txt"), "in");
}

TEST(ToviFileImpl, ExistingOutputsAreKeptOrRefusedByTheFlag) {
    struct Case {
        bool allowExisting;
        int code;  // 0: success
        std::set<std::string> created;
    };
    // created lists what the run itself adds; b.txt and folder.txt/ were there before and are
    // added to the expectation later. Under false the run stops at b.txt, so c.txt and dir/ are
    // missing.
    const Case cases[] = {
        {true, 0, {"a.txt", "c.txt", "dir/", "dir/d.txt"}},
        {false, 4, {"a.txt"}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string dest = tmp.file("out");
        // A folder with the name of a file entry is left alone and is not reported as existing,
        // even when allowExisting is false: the error names b.txt, which comes after it.
        fs::create_directories(dest + "/folder.txt");
        writeFile(dest + "/b.txt", "old");
        const std::string archive = tmp.file("a.zip");
        writeZip(archive, {{"a.txt", "A"},
                           {"folder.txt", "not a folder"},
                           {"b.txt", "new"},
                           {"c.txt", "C"},
                           {"dir/d.txt", "D"}});
        std::shared_ptr<ToviError> error = unzip(archive, dest, c.allowExisting);
        if (c.code == 0) {
            EXPECT_EQ(error, nullptr) << describe(error);
        } else {
            expectFileError(error, c.code, kFileExists + dest + "/b.txt");
        }
        std::set<std::string> expected = c.created;
        expected.insert("b.txt");
        expected.insert("folder.txt/");
        EXPECT_EQ(treeOf(dest), expected) << c.allowExisting;
        EXPECT_EQ(readFile(dest + "/b.txt"), "old");
        EXPECT_EQ(readFile(dest + "/a.txt"), "A");
    }
}

// The second entry meets the file that the first one has just written, so duplicates inside an
// archive follow the same flag as files from an earlier run.
TEST(ToviFileImpl, RepeatedNameKeepsTheFirstOrFailsByTheFlag) {
    for (bool allowExisting : {true, false}) {
        TempDir tmp;
        const std::string archive = tmp.file("a.zip");
        writeZip(archive, {{"x.txt", "first"}, {"x.txt", "second"}});
        const std::string dest = tmp.file("out");
        std::shared_ptr<ToviError> error = unzip(archive, dest, allowExisting);
        if (allowExisting) {
            EXPECT_EQ(error, nullptr) << describe(error);
        } else {
            expectFileError(error, 4, kFileExists + dest + "/x.txt");
        }
        EXPECT_EQ(readFile(dest + "/x.txt"), "first");
        // Extracting again over the first run changes nothing.
        EXPECT_EQ(unzip(archive, dest, true), nullptr);
        EXPECT_EQ(readFile(dest + "/x.txt"), "first");
    }
}

TEST(ToviFileImpl, EntriesThatCannotBeDecodedGiveErrorFive) {
    struct Case {
        std::string label;
        uint16_t method;  // 0: keep; otherwise recorded in both headers
        bool encrypted;
        bool brokenLocalHeader;
    };
    const Case cases[] = {
        {"encrypted deflate", 0, true, false},
        {"bzip2", 12, false, false},
        {"lzma", 14, false, false},
        {"aes", 99, false, false},
        {"broken local header", 0, false, true},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string archive = tmp.file("a.zip");
        // Entries that get another method number are stored, so their bytes are plain text and
        // only the recorded method is unusable. The other cases use deflate.
        ZipEntry secret{"sub/secret.txt", "the secret text", c.method == 0 ? Z_DEFLATED : 0};
        if (c.encrypted) secret = ZipEntry::encrypted(secret.name, secret.content, "pw");
        writeZip(archive, {{"first.txt", "1"}, secret, {"after.txt", "2"}});
        // Index 1 is the secret entry, between first.txt and after.txt.
        if (c.method != 0) tovi::test::setMethod(archive, 1, c.method);
        if (c.brokenLocalHeader) tovi::test::breakLocalHeader(archive, 1);
        const std::string dest = tmp.file("out");
        // All causes share code 5 and the same text, which names the archive and not the entry.
        expectFileError(unzip(archive, dest), 5, kOpenEntryFailed + archive);
        EXPECT_EQ(readFile(dest + "/first.txt"), "1") << c.label;
        // No output may be left for the failing entry, and the entry after it must not be reached.
        // Whether its parent folder sub/ exists is left open.
        EXPECT_FALSE(fs::exists(dest + "/sub/secret.txt")) << c.label;
        EXPECT_FALSE(fs::exists(dest + "/after.txt")) << c.label;
    }
}

TEST(ToviFileImpl, FoldersWithUndecodableMethodsAreStillFolders) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{"dir/", "", 0}, {"x.txt", "x"}});
    // Method 12 on a file gives error five, as the test above shows. A folder entry has no data to
    // decode, so here it must not matter.
    tovi::test::setMethod(archive, 0, 12);
    const std::string dest = tmp.file("out");
    EXPECT_EQ(unzip(archive, dest), nullptr);
    EXPECT_EQ(treeOf(dest), (std::set<std::string>{"dir/", "x.txt"}));
}

TEST(ToviFileImpl, LongAndUtf8NamesAreUsedWhole) {
    // The slashes count towards the length: for 257 it makes 200 times "a", a slash and 56 times
    // "b". Each segment uses the next letter, so a missing or swapped segment would change the
    // path.
    auto longName = [](size_t length) {
        // Segments of at most 200 bytes keep within the file system's limit for one name.
        std::string name;
        char letter = 'a';
        while (name.size() < length) {
            if (!name.empty()) name += '/';
            size_t take = std::min<size_t>(200, length - name.size());
            name += std::string(take, letter++);
        }
        return name;
    };
    // The lengths 255, 256 and 257 would expose a name cut at a 256-byte buffer, and 1000 gives
    // five nested segments. The single name of 255 bytes is the longest that common file systems
    // accept. The remaining names hold multi-byte UTF-8 in both folders and files.
    std::vector<std::string> names = {longName(255), longName(256), longName(257), longName(1000),
                                      std::string(255, 'z'),
                                      "中文目录/文件名.txt",
                                      "emoji-\xF0\x9F\x98\x80.txt",
                                      "caf\xC3\xA9/na\xC3\xAFve.txt"};
    for (const std::string& name : names) {
        TempDir tmp;
        const std::string archive = tmp.file("a.zip");
        // The body states the byte length of the name, so each round expects content of its own.
        writeZip(archive, {{name, "body of " + std::to_string(name.size())}});
        const std::string dest = tmp.file("out");
        std::shared_ptr<ToviError> error = unzip(archive, dest);
        EXPECT_EQ(error, nullptr) << name.size() << " " << describe(error);
        EXPECT_EQ(readFile(dest + "/" + name), "body of " + std::to_string(name.size())) << name;
    }
}

TEST(ToviFileImpl, LongNameOfAnExistingFileIsReportedWhole) {
    TempDir tmp;
    // The name is 301 bytes long, while each segment stays within the limit for one file name. The
    // message must hold all of it after the destination path.
    const std::string name = std::string(150, 'd') + "/" + std::string(150, 'f');
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{name, "new"}});
    const std::string dest = tmp.file("out");
    fs::create_directories(dest + "/" + std::string(150, 'd'));
    writeFile(dest + "/" + name, "old");
    expectFileError(unzip(archive, dest, false), 4, kFileExists + dest + "/" + name);
}

TEST(ToviFileImpl, ArchivesThatCannotBeOpenedGiveErrorOne) {
    TempDir tmp;
    const std::string text = tmp.file("text.zip");
    writeFile(text, "this is not an archive at all, only text");
    const std::string empty = tmp.file("empty.zip");
    writeFile(empty, "");
    const std::string folder = tmp.file("folder.zip");
    fs::create_directories(folder);
    const std::string fifo = tmp.file("fifo.zip");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
    // archive has to be refused without that wait, or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string truncated = tmp.file("truncated.zip");
    writeZip(truncated, {{"a.txt", "a"}});
    std::vector<unsigned char> bytes = tovi::test::readBytes(truncated);
    // writeZip adds no comment, so the end record is exactly the last 22 bytes. The entries and
    // the central directory remain, yet without that record the file does not count as an archive.
    bytes.resize(bytes.size() - 22);  // without its end record
    tovi::test::writeBytes(truncated, bytes);
    for (const std::string& archive : {text, empty, folder, fifo, truncated, tmp.file("missing.zip"), std::string()}) {
        // All rounds can share one destination because none of them may create it.
        const std::string dest = tmp.file("out");
        expectFileError(unzip(archive, dest), 1, kOpenArchiveFailed + archive);
        EXPECT_FALSE(fs::exists(dest)) << archive;
    }
}

TEST(ToviFileImpl, BrokenCentralDirectoryGivesErrorThreeOrSeven) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}});
    const std::string first = tmp.file("first.zip");
    // Each variant starts from an intact copy, because breakCentralHeader cannot find its way
    // through a directory that is already broken.
    fs::copy_file(archive, first);
    tovi::test::breakCentralHeader(first, 0);
    expectFileError(unzip(first, tmp.file("out1")), 3, kFileInfoFailed + first);
    // treeOf is empty for a missing folder too, so this leaves open whether out1 was created.
    EXPECT_TRUE(treeOf(tmp.file("out1")).empty());

    // Reaching the second entry fails after the first was written.
    const std::string second = tmp.file("second.zip");
    fs::copy_file(archive, second);
    tovi::test::breakCentralHeader(second, 1);
    // Code 7 reports the step from one entry to the next, while code 3 reports reading an entry's
    // information. Here the first entry is complete when the step fails.
    expectFileError(unzip(second, tmp.file("out2")), 7, kNextEntryFailed + second);
    EXPECT_EQ(treeOf(tmp.file("out2")), (std::set<std::string>{"one.txt"}));

    // After a skipped entry the failure shows at the next entry's information.
    const std::string skipped = tmp.file("skipped.zip");
    writeZip(skipped, {{"../skip.txt", "s"}, {"two.txt", "2"}});
    tovi::test::breakCentralHeader(skipped, 1);
    expectFileError(unzip(skipped, tmp.file("out3")), 3, kFileInfoFailed + skipped);
}

// An entry whose data does not inflate, inflates to fewer bytes than recorded, or fails its checksum
// is no content: the extraction fails there as for an entry that cannot be opened, and the entry's
// partial file goes. What came before stays, as for every error (the unzip step removes the folder).
TEST(ToviFileImpl, DamagedEntriesGiveErrorFiveAndLeaveNoPartialFile) {
    // A final stored deflate block of "abc"; a non-final one followed by an invalid block.
    const std::string abcStream("\x01\x03\x00\xfc\xff" "abc", 8);
    const std::string brokenStream("\x00\x03\x00\xfc\xff" "abc" "\xff\xff", 10);
    std::string big;
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 100003) + (i % 13 == 0 ? "\n" : " ");
    struct Case {
        std::string label;
        ZipEntry damaged;
        bool invertMiddleBytes;  // of the entry's compressed data, after writing
    };
    // Each raw row fails for a single reason. The first records the true size of 11 and the third
    // the true size of 3, so only the checksum is wrong. "Stream ends early" yields 3 of the 6
    // recorded bytes from a stream that is valid in itself.
    const Case cases[] = {
        {"stored, wrong checksum", ZipEntry::raw("sub/bad.txt", "stored text", 0, 11, 0x12345678u), false},
        {"deflate, invalid block", ZipEntry::raw("sub/bad.txt", brokenStream, Z_DEFLATED, 6, tovi::test::crcOf("abcdef")),
         false},
        {"deflate, wrong checksum", ZipEntry::raw("sub/bad.txt", abcStream, Z_DEFLATED, 3, 0x12345678u), false},
        {"deflate, stream ends early", ZipEntry::raw("sub/bad.txt", abcStream, Z_DEFLATED, 6, tovi::test::crcOf("abcdef")),
         false},
        {"deflate, bytes inverted mid-data", ZipEntry("sub/bad.txt", big), true},
    };
    for (const Case& c : cases) {
        // Adds the label to failures in this round, including those reported inside
        // expectFileError.
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const std::string archive = tmp.file("a.zip");
        writeZip(archive, {{"first.txt", "1"}, c.damaged, {"after.txt", "2"}});
        if (c.invertMiddleBytes) {
            std::vector<unsigned char> bytes = tovi::test::readBytes(archive);
            const tovi::test::ZipLayout layout = tovi::test::layoutOf(bytes);
            const size_t local = layout.local.at(1);
            // The data follows the 30 fixed bytes, the name and the extra field of the local
            // header. The 11-byte name "sub/bad.txt" alone puts it at local + 41. The lengths come
            // from the local header because its extra field may differ from the central one.
            const size_t data = local + 30 + tovi::test::get16(bytes, local + 26) + tovi::test::get16(bytes, local + 28);
            const size_t compressed = tovi::test::get32(bytes, layout.central.at(1) + 20);
            // Inverts eight bytes in the middle of the compressed data. Headers, sizes and
            // checksum stay as written, so the damage shows only while the entry is being decoded.
            for (size_t at = data + compressed / 2; at < data + compressed / 2 + 8; ++at) {
                bytes[at] = static_cast<unsigned char>(~bytes[at]);
            }
            tovi::test::writeBytes(archive, bytes);
        }
        const std::string dest = tmp.file("out");
        expectFileError(unzip(archive, dest), 5, kOpenEntryFailed + archive);
        // The partial file must go, but the folder made for it stays, and after.txt is not
        // reached.
        EXPECT_EQ(treeOf(dest), (std::set<std::string>{"first.txt", "sub/"}));
        EXPECT_EQ(readFile(dest + "/first.txt"), "1");
    }
}

TEST(ToviFileImpl, DestinationThatCannotBeCreatedGivesErrorSix) {
    TempDir tmp;
    writeFile(tmp.file("file"), "in the way");
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{"dir/", ""}, {"a.txt", "a"}});
    tovi::test::ScopedLogger logger;
    // The first path lies below a regular file, and the second is that file itself.
    for (const std::string& dest : {tmp.file("file/sub"), tmp.file("file"), std::string()}) {
        // Without this the messages of earlier rounds would add up and break the count of two.
        logger->clear();
        expectFileError(unzip(archive, dest), 6, kCreateOutputFailed + archive);
        const std::vector<std::string> messages = logger->messages(VELKLogLevel::Error);
        // The folder entry only logs its failure and the run goes on; the file entry logs as well
        // and then returns the error. Two messages therefore mean that both entries were tried.
        ASSERT_EQ(messages.size(), 2u) << dest;
        EXPECT_EQ(messages[0].rfind("Error : count not create directory: " + dest + "/dir/, ", 0), 0u) << messages[0];
        EXPECT_EQ(messages[1].rfind("Error : count not create directory: " + dest + "/a.txt, ", 0), 0u) << messages[1];
    }
    EXPECT_EQ(readFile(tmp.file("file")), "in the way");
    // Nothing may have been created beside the two files the test itself wrote.
    EXPECT_EQ(treeOf(tmp.path()), (std::set<std::string>{"file", "a.zip"}));
}

TEST(ToviFileImpl, FileInTheWayOfAFolderGivesErrorSix) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    // The first entry makes "a" a regular file, and the second needs it as a folder. The file from
    // the first entry must survive the failure.
    writeZip(archive, {{"a", "plain"}, {"a/b.txt", "b"}});
    const std::string dest = tmp.file("out");
    expectFileError(unzip(archive, dest), 6, kCreateOutputFailed + archive);
    EXPECT_EQ(readFile(dest + "/a"), "plain");
}

// The child process runs with a small file-size limit: writes past it fail as on a full disk.
TEST(ToviFileImpl, FailedWriteGivesErrorSixAndRemovesThePartialFile) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    std::string big;
    for (int i = 0; i < 100000; ++i) big += std::to_string(i) + "\n";  // about 590 KB
    writeZip(archive, {{"small.txt", "small"}, {"dir/big.txt", big}, {"later.txt", "later"}});
    const std::string dest = tmp.file("out");

    // The child has its own copy of memory, so its error object cannot reach the parent. Its
    // description is sent through this pipe instead.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ignores SIGXFSZ because the default action would kill it; ignored, a write beyond
    // the limit fails with an error the code can handle. It leaves through _exit, which runs no
    // destructors or exit handlers, so it does not tear down objects the parent still uses.
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 65536 bytes: small.txt fits, while big.txt passes it after
        // about a ninth of its data. The limit holds for the child alone.
        struct rlimit limit = {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::shared_ptr<ToviError> error = unzip(archive, dest);
        const std::string report = describe(error);
        ssize_t ignored = ::write(pipeFds[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end, so read returns 0 once the child exits. Reading to
    // the end before waitpid also keeps the child from blocking on a full pipe.
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) report.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A crash in the child shows up here, before its report is compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "6 " + kCreateOutputFailed + archive);
    // dir/ was made for big.txt and stays; big.txt itself is removed and later.txt is not reached.
    EXPECT_EQ(treeOf(dest), (std::set<std::string>{"small.txt", "dir/"}));
    EXPECT_EQ(readFile(dest + "/small.txt"), "small");
}

TEST(ToviFileImpl, TextArgumentIsNotRead) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{"a.txt", "a"}});
    ToviFileImpl impl;
    // The archive is not encrypted, and a non-empty last argument must not change the result.
    EXPECT_EQ(impl.unzipFileAtPath(archive, tmp.file("out"), true, "password?"), nullptr);
    EXPECT_EQ(readFile(tmp.file("out/a.txt")), "a");
}

TEST(ToviFileImpl, CopiesAndConcurrentCallsAreIndependent) {
    TempDir tmp;
    constexpr int kThreads = 4;
    std::vector<std::string> archives;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<ZipEntry> entries;
        for (int i = 0; i < 50; ++i) {
            // Spreads 50 files over d0 to d4. Each archive fills its files with its own letter,
            // "a" to "d", and the length grows with i, so data mixed up between threads or entries
            // would be noticed.
            entries.push_back({"d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt",
                               std::string(1000 + i, static_cast<char>('a' + t))});
        }
        archives.push_back(tmp.file("a" + std::to_string(t) + ".zip"));
        writeZip(archives.back(), entries);
    }
    ToviFileImpl original;
    ToviFileImpl copy(original);
    ToviFileImpl moved(std::move(copy));
    // Sized in advance so that each thread writes its own element; no lock is needed and the
    // vector never reallocates.
    std::vector<std::shared_ptr<ToviError>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. Everything else is
        // by reference and outlives them, since they are joined before the test reads the results.
        threads.emplace_back([&, t] {
            // Threads 1 and 3 share original, 0 and 2 share moved, so calls overlap on one object
            // as well as on separate ones.
            ToviFileImpl& impl = t % 2 ? original : moved;
            results[t] = impl.unzipFileAtPath(archives[t], tmp.file("out" + std::to_string(t)), false, "");
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], nullptr) << describe(results[t]);
        // File 49 lies in d4, as 49 % 5 is 4, and holds 1000 + 49 letters. The tree has 50 files
        // and 5 folders, hence 55.
        EXPECT_EQ(readFile(tmp.file("out" + std::to_string(t) + "/d4/f49.txt")),
                  std::string(1049, static_cast<char>('a' + t)));
        EXPECT_EQ(treeOf(tmp.file("out" + std::to_string(t))).size(), 55u);
    }
}

TEST(ToviFileImpl, WorksThroughTheProtocolInterface) {
    TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    writeZip(archive, {{"a.txt", "a"}});
    // Calls through a base class pointer, so the extraction must also work when the caller knows
    // only the interface.
    std::shared_ptr<VELKFileProtocol> protocol = std::make_shared<ToviFileImpl>();
    EXPECT_EQ(protocol->unzipFileAtPath(archive, tmp.file("out"), true, ""), nullptr);
    EXPECT_EQ(readFile(tmp.file("out/a.txt")), "a");
}

}  // namespace
