/*
 * Feeds manifest texts to ManifestReader and checks either the parsed fields or the refusal. The
 * fixture first lays out a real folder tree, because the reader looks the named paths up on disk
 * and judges where symlinks lead. Accepted texts go through parse and are compared field by field.
 * Refused ones go through refusal, which turns the PublishError into its message so that a table
 * row can look for a fragment of it. The last test reads manifests from disk instead, where the
 * base folder comes from the manifest's own path.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "publish/Manifest.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"
#include "tools/publish/PublishFixture.h"

namespace tovi::test {
namespace {

using publish::Manifest;
using publish::ManifestReader;
using publish::PublishError;
using publish::SourceKind;

// The folder every manifest of these tests is read in, plus things just outside it.
class PublishManifest : public ::testing::Test {
protected:
    // Manifests are read in src, while outside.txt and outside/ are its siblings. They exist on
    // purpose: a path that reaches them must be refused for leaving the folder, not because
    // nothing was found there.
    void SetUp() override {
        sources_.write("src/skin/skin.css", "body {}");
        sources_.write("src/notice.txt", "notice");
        sources_.write("src/fonts.zip", "PK");
        sources_.write("src/docs/readme.md", "readme");
        sources_.write("outside.txt", "secret");
        sources_.write("outside/inner.txt", "secret");
        // A relative link target is resolved from the folder holding the link, so "../outside.txt"
        // inside src names the sibling of src. out.txt and outdir lead out of the folder;
        // alias.txt stays inside and has to be accepted. A fatal failure in SetUp keeps the test
        // body from running without these links.
        ASSERT_EQ(::symlink("../outside.txt", sources_.file("src/out.txt").c_str()), 0);
        ASSERT_EQ(::symlink("../outside", sources_.file("src/outdir").c_str()), 0);
        ASSERT_EQ(::symlink("notice.txt", sources_.file("src/alias.txt").c_str()), 0);
    }

    // A refusal leaves here as a PublishError. Tests that expect success don't catch it, and
    // GoogleTest then reports the escaped exception as their failure.
    Manifest parse(const std::string& text) { return ManifestReader::parse(text, folder()); }
    // Resolves links in the temporary folder's own path as well, so that the expected strings
    // built from it equal the resolved sourcePath values. canonical throws for a path that doesn't
    // exist, so this works only once SetUp has made src.
    std::string folder() const { return std::filesystem::canonical(sources_.file("src")).string(); }
    // The text of the error parse throws, "" when it accepts the manifest.
    std::string refusal(const std::string& text) {
        // The catch is limited to PublishError: an exception of another type escapes and fails the
        // test, so the refusal table checks the type of the error along with its text.
        try {
            parse(text);
        } catch (const PublishError& e) {
            return e.what();
        }
        // An accepted manifest ends here. The empty text can't contain a row's non-empty fragment,
        // so wrongly accepting a manifest fails that row.
        return "";
    }

    // Destroyed with the fixture object, which GoogleTest makes anew for each test, so files
    // written by one test aren't seen by another.
    SourceFolder sources_;
};

TEST_F(PublishManifest, ReadsTheDocumentedExample) {
    // The three resources cover the three shapes a source can take: a folder, a file delivered as
    // it is, and a zip to be unpacked. The skin entry has no "unzip" key, yet must come out with
    // unzip true because it is a folder.
    const Manifest manifest = parse(R"({
      "appId": "demo", "target": "app", "environment": "online",
      "resources": [
        {"id": "skin", "version": 1, "folder": "skin", "app_min_ver": "1.0", "app_max_ver": "9.9", "downloadOrder": 2},
        {"id": "notice", "version": 1, "file": "notice.txt", "unzip": false},
        {"id": "fonts", "version": 3, "file": "fonts.zip", "unzip": true}
      ],
      "scenes": [{"id": 42, "resources": ["skin", "notice"]}]
    })");
    // The path joins app id, target and environment: "demo", "app" and "online" give
    // demo/app/online.
    EXPECT_EQ(manifest.treePath(), "demo/app/online");
    // Fatal, because indexing a shorter vector below would be undefined behaviour.
    ASSERT_EQ(manifest.resources.size(), 3u);

    const auto& skin = manifest.resources[0];
    EXPECT_EQ(skin.kind, SourceKind::Folder);
    EXPECT_TRUE(skin.unzip);
    EXPECT_EQ(skin.packageName(), "skin.zip");
    EXPECT_EQ(skin.sourcePath, folder() + "/skin");
    // The fallbacks "-" and -1 differ from the expected values, so an unset optional shows up as
    // an ordinary mismatch instead of being read while empty.
    EXPECT_EQ(skin.appMinVer.value_or("-"), "1.0");
    EXPECT_EQ(skin.appMaxVer.value_or("-"), "9.9");
    EXPECT_EQ(skin.downloadOrder.value_or(-1), 2);

    const auto& notice = manifest.resources[1];
    EXPECT_EQ(notice.kind, SourceKind::File);
    EXPECT_FALSE(notice.unzip);
    EXPECT_EQ(notice.packageName(), "notice.txt");
    // Keys the manifest leaves out stay empty optionals and don't turn into "" or 0, so an order
    // of 0 can still be told from no order.
    EXPECT_FALSE(notice.appMinVer.has_value());
    EXPECT_FALSE(notice.downloadOrder.has_value());

    const auto& fonts = manifest.resources[2];
    EXPECT_EQ(fonts.version, 3);
    EXPECT_TRUE(fonts.unzip);
    EXPECT_EQ(fonts.packageName(), "fonts.zip");

    ASSERT_EQ(manifest.scenes.size(), 1u);
    EXPECT_EQ(manifest.scenes[0].id, 42);
    // Vector equality compares positions too, so the scene has to keep the ids in the order the
    // manifest lists them.
    EXPECT_EQ(manifest.scenes[0].resources, (std::vector<std::string>{"skin", "notice"}));
}

TEST_F(PublishManifest, DefaultsAndNames) {
    // Leaves out target, environment, scenes, version and unzip to show their defaults. The id
    // "new year" also shows that a space is allowed in an id.
    const Manifest manifest = parse(R"({"appId": "shop", "resources": [
        {"id": "new year", "file": "docs/readme.md"},
        {"id": "alias", "file": "alias.txt"}]})");
    EXPECT_EQ(manifest.target, "app");
    EXPECT_EQ(manifest.environment, "online");
    EXPECT_TRUE(manifest.scenes.empty());
    ASSERT_EQ(manifest.resources.size(), 2u);
    EXPECT_EQ(manifest.resources[0].version, 1);
    EXPECT_FALSE(manifest.resources[0].unzip);
    // Only the last part of the path names the package: docs/readme.md becomes readme.md.
    EXPECT_EQ(manifest.resources[0].packageName(), "readme.md");
    // A link inside the folder is followed; the package keeps the name the manifest gives.
    EXPECT_EQ(manifest.resources[1].sourcePath, folder() + "/notice.txt");
    EXPECT_EQ(manifest.resources[1].packageName(), "alias.txt");

    struct Case {
        const char* environment;
        const char* folder;
    };
    // An empty environment and "online" share one folder, as do "1" and "test". Other names are
    // used unchanged, so "staging" gives a/common/staging.
    const Case cases[] = {
        {"", "online"}, {"1", "test"}, {"online", "online"}, {"test", "test"}, {"staging", "staging"}};
    for (const Case& c : cases) {
        // An empty resource list is valid, which lets these rows vary the environment alone.
        const Manifest named = parse(std::string(R"({"appId": "a", "target": "common", "environment": ")") +
                                     c.environment + R"(", "resources": []})");
        EXPECT_EQ(named.treePath(), std::string("a/common/") + c.folder) << c.environment;
    }
}

TEST_F(PublishManifest, RefusesWhatItCannotPublish) {
    struct Case {
        const char* name;
        // The shorter form keeps a row to the part it is about; the marker is for defects in the
        // keys around the list.
        std::string resources;  // the "resources" value, or a whole manifest when it starts with '!'
        const char* expected;   // a part of the message
    };
    // A valid resource shared by the rows that need one, so that their defect is the repeated id
    // or the scene and not the resource.
    const std::string notice = R"({"id": "notice", "file": "notice.txt"})";
    // Some rows sit on a boundary. 2147483648 is one above the largest signed 32-bit integer, and
    // 4294967296 would become 0 if cut to 32 bits, so the range must be checked before narrowing.
    // 1.0 is refused as a version because its JSON type is a float, whatever its value.
    // "docs/../notice.txt" would end up inside the folder, yet is refused for its "..", while
    // out.txt has a harmless spelling and is refused for where it leads. Repeated keys must be
    // noticed during parsing, since a parsed nlohmann object keeps one value per key.
    const Case cases[] = {
        {"not JSON", "!{\"appId\": ", "not valid JSON"},
        {"trailing text", "!{\"appId\": \"a\", \"resources\": []} x", "not valid JSON"},
        {"not an object", "![1, 2]", "not a JSON object"},
        {"repeated key", R"(!{"appId": "a", "appId": "b", "resources": []})", "\"appId\" appears twice"},
        {"repeated inner key", R"([{"id": "x", "file": "notice.txt", "file": "alias.txt"}])", "\"file\" appears twice"},
        {"unknown key", R"(!{"appId": "a", "resources": [], "biz": "x"})", "unknown key \"biz\""},
        {"no app id", R"(!{"resources": []})", "\"appId\" is missing"},
        {"empty app id", R"(!{"appId": "", "resources": []})", "\"appId\" is empty"},
        {"app id with a slash", R"(!{"appId": "a/b", "resources": []})", "cannot be one folder name"},
        {"app id of the packages", R"(!{"appId": "packages", "resources": []})", "names the packages' folder"},
        {"app id not a text", R"(!{"appId": 7, "resources": []})", "\"appId\" must be a text"},
        {"unknown target", R"(!{"appId": "a", "target": "both", "resources": []})", "\"target\" must be"},
        {"environment dot dot", R"(!{"appId": "a", "environment": "..", "resources": []})", "cannot be one folder"},
        {"no resources", R"(!{"appId": "a"})", "\"resources\" is missing"},
        {"resources not a list", R"(!{"appId": "a", "resources": {}})", "\"resources\" must be a list"},
        {"resource not an object", "[3]", "resources[0]: must be an object"},
        {"unknown resource key", R"([{"id": "x", "file": "notice.txt", "url": "y"}])", "unknown key \"url\""},
        {"no id", R"([{"file": "notice.txt"}])", "\"id\" is missing"},
        {"empty id", R"([{"id": "", "file": "notice.txt"}])", "\"id\" is empty"},
        {"id with a slash", R"([{"id": "../../etc/passwd", "file": "notice.txt"}])", "cannot be one file name"},
        {"id with a backslash", R"([{"id": "a\\b", "file": "notice.txt"}])", "cannot be one file name"},
        {"id dot", R"([{"id": ".", "file": "notice.txt"}])", "cannot be one file name"},
        {"id with a line break", R"([{"id": "a\nb", "file": "notice.txt"}])", "cannot be one file name"},
        {"version 0", R"([{"id": "x", "version": 0, "file": "notice.txt"}])", "\"version\" must be an integer"},
        {"version 1.0", R"([{"id": "x", "version": 1.0, "file": "notice.txt"}])", "\"version\" must be an integer"},
        {"version as text", R"([{"id": "x", "version": "1", "file": "notice.txt"}])", "\"version\" must be"},
        {"version above 32 bits", R"([{"id": "x", "version": 2147483648, "file": "notice.txt"}])", "\"version\""},
        {"folder and file", R"([{"id": "x", "folder": "skin", "file": "notice.txt"}])", "exactly one of"},
        {"neither folder nor file", R"([{"id": "x"}])", "exactly one of"},
        {"empty path", R"([{"id": "x", "file": ""}])", "\"file\" is empty"},
        {"absolute path", R"([{"id": "x", "file": "/etc/passwd"}])", "is absolute"},
        {"dot dot path", R"([{"id": "x", "file": "../outside.txt"}])", publish::kLeavesFolder},
        {"dot dot inside", R"([{"id": "x", "file": "docs/../notice.txt"}])", publish::kLeavesFolder},
        {"file link out", R"([{"id": "x", "file": "out.txt"}])", publish::kResolvesOutside},
        {"folder link out", R"([{"id": "x", "folder": "outdir"}])", publish::kResolvesOutside},
        {"missing file", R"([{"id": "x", "file": "nothing.txt"}])", "cannot be found"},
        {"folder is a file", R"([{"id": "x", "folder": "notice.txt"}])", "is not a folder"},
        {"file is a folder", R"([{"id": "x", "file": "skin"}])", "is not a regular file"},
        {"unzip not a boolean", R"([{"id": "x", "file": "fonts.zip", "unzip": 1}])", "\"unzip\" must be true"},
        {"folder not unzipped", R"([{"id": "x", "folder": "skin", "unzip": false}])", "cannot be false"},
        {"unzip of a non-zip", R"([{"id": "x", "file": "notice.txt", "unzip": true}])", "needs a file named *.zip"},
        {"min version a number", R"([{"id": "x", "file": "notice.txt", "app_min_ver": 1}])", "must be a text"},
        {"order a float", R"([{"id": "x", "file": "notice.txt", "downloadOrder": 1.5}])", "\"downloadOrder\""},
        {"order a text", R"([{"id": "x", "file": "notice.txt", "downloadOrder": "1"}])", "\"downloadOrder\""},
        {"order too big", R"([{"id": "x", "file": "notice.txt", "downloadOrder": 4294967296}])", "\"downloadOrder\""},
        {"duplicate id", "[" + notice + ", " + notice + "]", "\"notice\" appears twice"},
        {"scenes not a list", "!{\"appId\": \"a\", \"resources\": [" + notice + "], \"scenes\": 1}", "must be a list"},
        {"scene id a text", "!{\"appId\": \"a\", \"resources\": [], \"scenes\": [{\"id\": \"4\", \"resources\": []}]}",
         "\"id\" must be a 64-bit integer"},
        {"scene id missing", "!{\"appId\": \"a\", \"resources\": [], \"scenes\": [{\"resources\": []}]}",
         "\"id\" is missing"},
        {"scene resources missing", "!{\"appId\": \"a\", \"resources\": [], \"scenes\": [{\"id\": 4}]}",
         "\"resources\" is missing"},
        {"scene of an unknown id",
         "!{\"appId\": \"a\", \"resources\": [" + notice + "], \"scenes\": [{\"id\": 4, \"resources\": [\"skin\"]}]}",
         "names \"skin\", which is no resource"},
        {"scene naming an id twice",
         "!{\"appId\": \"a\", \"resources\": [" + notice +
             "], \"scenes\": [{\"id\": 4, \"resources\": [\"notice\", \"notice\"]}]}",
         "names \"notice\" twice"},
        {"duplicate scene",
         "!{\"appId\": \"a\", \"resources\": [], \"scenes\": [{\"id\": 4, \"resources\": []}, {\"id\": 4, "
         "\"resources\": []}]}",
         "scene id 4 appears twice"},
        {"unknown scene key",
         "!{\"appId\": \"a\", \"resources\": [], \"scenes\": [{\"id\": 4, \"resources\": [], \"biz\": 1}]}",
         "unknown key \"biz\""},
    };
    for (const Case& c : cases) {
        // A marked row loses its first character and is used whole. An unmarked one is wrapped:
        // "[3]" becomes {"appId": "a", "resources": [3]}. The first character is read unchecked,
        // so a row's text must not be empty.
        const std::string text =
            c.resources[0] == '!' ? c.resources.substr(1) : R"({"appId": "a", "resources": )" + c.resources + "}";
        const std::string message = refusal(text);
        // Looks for a fragment, so the wording around it may change freely. The row's name and the
        // actual message are printed on failure, as the rows share this one line.
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

TEST_F(PublishManifest, AFileErrorNamesTheManifest) {
    // SetUp never writes this file, so opening it has to fail.
    const std::string path = sources_.file("src/none.json");
    try {
        ManifestReader::readFile(path);
        // Without this, a readFile that returned normally would let the test pass with no check
        // made.
        ADD_FAILURE() << "a missing manifest was read";
    } catch (const PublishError& e) {
        // rfind with position 0 can match nowhere but at the start, so this tests for a prefix:
        // the path and a colon must come first in the message.
        EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
    }
    // This manifest lies one level above src, so its paths need the "src/" that the other tests
    // leave out. The file still resolves to the same place, which shows that the base is the
    // manifest's folder and not the working directory.
    const std::string manifest =
        sources_.manifest(R"({"appId": "a", "resources": [{"id": "x", "file": "src/notice.txt"}]})");
    // Paths are relative to the manifest's own folder.
    EXPECT_EQ(ManifestReader::readFile(manifest).resources.at(0).sourcePath, folder() + "/notice.txt");
}

}  // namespace
}  // namespace tovi::test
