/*
 * Checks where resources are placed on disk and when a download is unpacked. The storage tests
 * build a mediator over a fresh temporary folder, ask for paths, then look at the disk, because
 * some path requests also create folders. Unsafe ids and identities must give an empty path, log
 * an error and leave the disk untouched. An injected delegate replaces the layout for the
 * operations it declares, while the remaining ones keep the built-in layout. The unzip tests
 * combine the item's flag, the extension in its URL and an optional delegate's answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/mediator/ToviAutoUnzipMediator.h"
#include "core/mediator/ToviDownloadStorageMediator.h"
#include "support/TestSupport.h"
#include "tovi/ToviConfigItem.h"

namespace {

namespace fs = std::filesystem;
using tovi::test::ScopedLogger;
using tovi::test::TempDir;

// The default target 1 puts paths under tovi/a/app/test; passing 0 swaps "app" for "common".
std::shared_ptr<ToviAppInfo> appInfo(uint32_t target = 1) {
    return std::make_shared<ToviAppInfo>("a", "", target, "test", nullptr);
}

TEST(ToviDownloadStorageMediator, BuiltInLayout) {
    TempDir dir;
    ToviDownloadStorageMediator mediator(nullptr, dir.path());
    const std::string root = dir.path() + "/tovi/a/app/test";
    const std::string url = "https://cdn.example/res/r1.zip";

    EXPECT_EQ(mediator.downloadPath(appInfo(), "r1", "", 3, url), root + "/r1_3.zip");
    // Asking for the download path also makes the unzip folder. This is checked before the other
    // requests, so the folder can only come from that first call.
    EXPECT_TRUE(fs::is_directory(root + "/r1_3"));
    EXPECT_TRUE(fs::is_empty(root + "/r1_3")) << "the download goes beside the folder, not into it";
    EXPECT_EQ(mediator.resourceFolder(appInfo(), "r1", "", 3, url), root + "/r1_3");
    EXPECT_EQ(mediator.encryptedPath(appInfo(), "r1", "", 3, url), root + "/r1_3.resc");
    EXPECT_EQ(mediator.diffPath(appInfo(), "r1", "", 3, url), root + "/r1_3.diff");
    EXPECT_EQ(mediator.compressedPath(appInfo(), "r1", 3), root + "/r1_3.comp");
    EXPECT_EQ(mediator.rootDir(appInfo()), root);
    // A negative version keeps its sign in the name, so -2 gives r1_-2 and cannot collide with
    // version 2.
    EXPECT_EQ(mediator.resourceFolder(appInfo(), "r1", "", -2, url), root + "/r1_-2");
    EXPECT_EQ(mediator.rootDir(appInfo(0)), dir.path() + "/tovi/a/common/test");
    EXPECT_FALSE(mediator.hasInjectedDelegate());
}

// Uses its own mediator and folder, so no earlier downloadPath call can have made the resource
// folder. A caller that needs the folder itself must create it.
TEST(ToviDownloadStorageMediator, ResourceFolderCreatesOnlyTheRoot) {
    TempDir dir;
    ToviDownloadStorageMediator mediator(nullptr, dir.path());
    std::string folder = mediator.resourceFolder(appInfo(), "r1", "", 3, "http://h/r1.zip");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/tovi/a/app/test"));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(ToviDownloadStorageMediator, UnsafeIdsGiveNoPathAndCreateNothing) {
    // The explicit length 3 keeps the zero byte inside the id; built from the bare literal, the
    // string would end at "a" and be a valid id.
    const std::string ids[] = {"", ".", "..", "../x", "a/b", "a\\b", "/abs", std::string("a\0b", 3), "x/.."};
    for (const std::string& id : ids) {
        TempDir dir;
        ScopedLogger logger;
        ToviDownloadStorageMediator mediator(nullptr, dir.path());
        EXPECT_EQ(mediator.downloadPath(appInfo(), id, "", 1, "http://h/x.zip"), "") << id;
        EXPECT_EQ(mediator.resourceFolder(appInfo(), id, "", 1, "http://h/x.zip"), "") << id;
        EXPECT_EQ(mediator.encryptedPath(appInfo(), id, "", 1, ""), "") << id;
        EXPECT_EQ(mediator.compressedPath(appInfo(), id, 1), "") << id;
        // One error for each of the four requests above. The logger is made anew for each id, so
        // the count starts from zero.
        EXPECT_EQ(logger->messages(VELKLogLevel::Error).size(), 4u) << id;
        EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing created for id " << id;
    }
}

// The same rule for the parts of an app identity: the built-in layout gives such an identity no
// root, so no path of it reaches outside "tovi", whoever made the identity.
TEST(ToviDownloadStorageMediator, UnsafeIdentitiesGiveNoRootAndCreateNothing) {
    struct Case {
        std::string appId;
        std::string env;
    };
    // Either part alone spoils the identity. The last entry passes length 2 to keep its trailing
    // zero byte, without which it would be the ordinary name "t".
    const Case cases[] = {{"..", ".."}, {"../../x", "test"}, {".", "test"}, {"a/b", "test"}, {"a\\b", "test"},
                          {std::string("a\0b", 3), "test"}, {"a", ".."}, {"a", "x/y"}, {"a", std::string("t\0", 2)}};
    for (const Case& c : cases) {
        TempDir dir;
        ScopedLogger logger;
        // The root is a subfolder that does not exist yet, so the emptiness check below also
        // notices if the root itself gets created. An id such as "../../x", joined below res/tovi,
        // would land in the temporary folder and be noticed too.
        ToviDownloadStorageMediator mediator(nullptr, dir.path() + "/res");
        auto identity = std::make_shared<ToviAppInfo>(c.appId, "", 1, c.env, nullptr);
        EXPECT_FALSE(ToviDownloadStorageMediator::isSafeIdentity(*identity)) << c.appId << " " << c.env;
        EXPECT_EQ(mediator.rootDir(identity), "") << c.appId << " " << c.env;
        EXPECT_EQ(mediator.downloadPath(identity, "r1", "", 1, "http://h/r1.zip"), "") << c.appId << " " << c.env;
        EXPECT_EQ(mediator.resourceFolder(identity, "r1", "", 1, "http://h/r1.zip"), "") << c.appId << " " << c.env;
        EXPECT_EQ(mediator.compressedPath(identity, "r1", 1), "") << c.appId << " " << c.env;
        EXPECT_EQ(logger->messages(VELKLogLevel::Error).size(), 4u) << c.appId << " " << c.env;
        EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing created for " << c.appId << " " << c.env;
    }
    // Dots are refused only when they are the whole name; "..a" and "b.." are ordinary folder
    // names.
    EXPECT_TRUE(ToviDownloadStorageMediator::isSafeIdentity(ToviAppInfo("..a", "", 0, "b..", nullptr)));
}

TEST(ToviDownloadStorageMediator, ExtensionComesFromTheUrlsFileName) {
    struct Case {
        std::string url;
        std::string extension;
    };
    // The query and fragment are cut before the last dot is sought, otherwise "r1.zip?sig=1&x=a.b"
    // would give "b". Dots in the host or in a parent folder do not count. An extension of 16
    // letters passes and one of 17 gives none, as does one holding a character such as "$" or "%".
    // Letter case is kept.
    const Case cases[] = {
        {"http://h/r1.zip", "zip"},
        {"http://h/r1.zip?sig=1&x=a.b", "zip"},
        {"http://h/r1.zip#part.2", "zip"},
        {"https://h:8443/a/b/archive.tar.gz", "gz"},
        {"http://h/a.ZIP", "ZIP"},
        {"http://h/r1", ""},
        {"http://h.example.com", ""},
        {"http://h.example.com/", ""},
        {"http://h/dir.v2/file", ""},
        {"http://h/name.", ""},
        {"http://h/a.abcdefghijklmnop", "abcdefghijklmnop"},
        {"http://h/a.abcdefghijklmnopq", ""},
        {"http://h/a.z$p", ""},
        {"http://h/a.zip%2F..%2Fx", ""},
        {"http://h/a.zip/..", ""},
        {"http://h/a.zip\\..\\x", ""},
        {"r1.zip", "zip"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToviDownloadStorageMediator::downloadExtensionForUrl(c.url), c.extension) << c.url;
    }
}

// The point stays even with no extension, which keeps the download "r1_3." distinct from the unzip
// folder "r1_3" beside it.
TEST(ToviDownloadStorageMediator, UrlWithoutUsableExtensionEndsInAPoint) {
    TempDir dir;
    ToviDownloadStorageMediator mediator(nullptr, dir.path());
    EXPECT_EQ(mediator.downloadPath(appInfo(), "r1", "", 3, "http://h/r1"), dir.path() + "/tovi/a/app/test/r1_3.");
    EXPECT_EQ(mediator.downloadPath(appInfo(), "r1", "", 3, "http://h/r1.zip?sig=1"),
              dir.path() + "/tovi/a/app/test/r1_3.zip");
}

// The root is joined as plain text, so a trailing slash shows up as "//" in the paths. Code that
// compares paths by spelling must expect that.
TEST(ToviDownloadStorageMediator, RootWithTrailingSeparatorIsJoinedAsItIs) {
    TempDir dir;
    ToviDownloadStorageMediator mediator(nullptr, dir.path() + "/");
    EXPECT_EQ(mediator.rootDir(appInfo()), dir.path() + "//tovi/a/app/test");
}

// Echoes its arguments behind a prefix naming the operation, so a wrong method or a swapped
// argument shows in the returned string.
class FixedDelegate : public ToviDownloadStorageProtocol {
public:
    std::string downloadPath(const std::shared_ptr<ToviAppInfo>&, const std::string& id, const std::string& type,
                             int version, const std::string& url) override {
        return "download:" + id + ":" + type + ":" + std::to_string(version) + ":" + url;
    }
    std::string encryptedPath(const std::shared_ptr<ToviAppInfo>&, const std::string& id, const std::string&, int,
                              const std::string&) override {
        return "encrypted:" + id;
    }
    std::string resourceFolder(const std::shared_ptr<ToviAppInfo>&, const std::string& id, const std::string&, int,
                               const std::string&) override {
        return "folder:" + id;
    }
    std::string diffPath(const std::shared_ptr<ToviAppInfo>&, const std::string& id, const std::string&, int,
                         const std::string&) override {
        return "diff:" + id;
    }
};

TEST(ToviDownloadStorageMediator, DelegateDecidesTheTableOperations) {
    TempDir dir;
    ToviDownloadStorageMediator mediator(std::make_shared<FixedDelegate>(), dir.path());
    EXPECT_TRUE(mediator.hasInjectedDelegate());
    EXPECT_EQ(mediator.downloadPath(appInfo(), "r1", "t", 3, "u"), "download:r1:t:3:u");
    EXPECT_EQ(mediator.encryptedPath(appInfo(), "r1", "", 3, "u"), "encrypted:r1");
    EXPECT_EQ(mediator.resourceFolder(appInfo(), "r1", "", 3, "u"), "folder:r1");
    EXPECT_EQ(mediator.diffPath(appInfo(), "r1", "", 3, "u"), "diff:r1");
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a delegate's answers create nothing";
    // The protocol has no compressed path, so this one comes from the built-in layout and makes
    // the r1_3 folder. It must follow the emptiness check above, which would otherwise fail.
    EXPECT_EQ(mediator.compressedPath(appInfo(), "r1", 3), dir.path() + "/tovi/a/app/test/r1_3.comp");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/tovi/a/app/test/r1_3"));
}

class AnsweringDelegate : public ToviAutoUnzipProtocol {
public:
    explicit AnsweringDelegate(bool answer) : answer(answer) {}
    bool needUnzip(const std::shared_ptr<ToviAppInfo>&, const std::shared_ptr<ToviConfigItem>&) override {
        ++calls;
        return answer;
    }
    bool answer;
    int calls = 0;
};

TEST(ToviAutoUnzipMediator, TruthTable) {
    enum Delegate { None, SaysNo, SaysYes };
    struct Case {
        std::string url;
        int noNeedUnZip;
        Delegate delegate;
        bool unzip;
    };
    // A non-zero noNeedUnZip, negative included, wins over everything, even a delegate that says
    // yes. Next, a zip or 7z extension is enough, and a delegate's no cannot veto it: a.ZIP with
    // SaysNo still unzips. Only for other names does the delegate decide, so a.rar unzips with
    // SaysYes and not without a delegate. Only the last extension counts, so a.zip.bin is no
    // archive.
    const Case cases[] = {
        {"http://h/a.ZIP", 0, SaysNo, true},
        {"http://h/a.zip?sig=1", 0, None, true},
        {"http://h/a.7z", 0, None, true},
        {"http://h/a.rar", 0, None, false},
        {"http://h/a.rar", 0, SaysNo, false},
        {"http://h/a.rar", 0, SaysYes, true},
        {"http://h/a.zip", 1, SaysYes, false},
        {"http://h/a.zip", -1, None, false},
        {"http://h/zip", 0, None, false},
        {"http://h/a.zip.bin", 0, None, false},
    };
    for (const Case& c : cases) {
        std::shared_ptr<AnsweringDelegate> delegate;
        // For None the pointer stays null, so the mediator runs without a delegate.
        if (c.delegate != None) delegate = std::make_shared<AnsweringDelegate>(c.delegate == SaysYes);
        ToviAutoUnzipMediator mediator(delegate);
        auto item = std::make_shared<ToviConfigItem>("{}");
        item->downloadUrl = c.url;
        item->noNeedUnZip = c.noNeedUnZip;
        EXPECT_EQ(mediator.needUnzip(appInfo(), item), c.unzip) << c.url << " noNeedUnZip=" << c.noNeedUnZip;
    }
    ToviAutoUnzipMediator mediator(nullptr);
    // A missing item answers false instead of being dereferenced.
    EXPECT_FALSE(mediator.needUnzip(appInfo(), nullptr));
}

}  // namespace
