/*
 * Runs the publisher on real files and reads back the tree it leaves behind. Every test starts
 * from the same three resources and two scenes, then changes the sources, the manifest or the
 * output. It compares the report, one line of id, version and state per resource, with the
 * expected one, and checks files on disk. The runs of one test share an output folder, so their
 * order matters: what a run reports depends on what earlier runs published. Failing runs are
 * checked by their message and by what is left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "defaults/file/ZipTestArchive.h"
#include "tools/publish/PublishFixture.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {
namespace {

using Json = nlohmann::json;

constexpr const char* kBase = "http://127.0.0.1:8000/www";
// The first folder is the manifest's appId. The other two are what a manifest without "target" and
// "environment" gets; with "common" and "1" the path becomes demo/common/test.
constexpr const char* kTree = "demo/app/online";

// A manifest's folder with the three kinds of resource, and an output folder to publish into.
class PublishTree : public ::testing::Test {
protected:
    // skin is a folder to be zipped, notice a plain file and fonts a ready-made zip. Only skin has
    // the optional fields, and scene -3 is empty, so items with and without them are covered.
    // Tests address the resources by index (0 skin, 1 notice, 2 fonts), so a change of order here
    // breaks them.
    void SetUp() override {
        sources_.write("skin/skin.css", "body { color: red }");
        sources_.write("skin/img/logo.txt", "logo");
        sources_.write("notice.txt", "notice 1");
        writeZip(sources_.file("fonts.zip"), {ZipEntry("a/b.ttf", "font b"), ZipEntry("c.ttf", "font c")});
        manifest_ = Json::parse(R"({
          "appId": "demo",
          "resources": [
            {"id": "skin", "version": 1, "folder": "skin", "app_min_ver": "1.0", "app_max_ver": "9.9", "downloadOrder": 2},
            {"id": "notice", "version": 1, "file": "notice.txt"},
            {"id": "fonts", "version": 3, "file": "fonts.zip", "unzip": true}
          ],
          "scenes": [{"id": 42, "resources": ["notice", "skin"]}, {"id": -3, "resources": []}]
        })");
    }

    // Takes manifest_ and base_ as they stand at the call, so a test edits them in place and the
    // next run sees the change.
    std::vector<std::string> publishNow() { return runPublisher(sources_.manifest(manifest_), out(), base_); }
    // The message of a run that is expected to fail; it is empty when the run succeeds.
    std::string failureNow() { return publisherError(sources_.manifest(manifest_), out(), base_); }
    // Nothing creates this folder in advance: a first run has to make it, and a failed first run
    // must leave it absent.
    std::string out() const { return www_.file("out"); }
    std::string tree(const std::string& relative) const { return out() + "/" + kTree + "/" + relative; }
    Json item(const std::string& id) const { return readJson(tree("items/" + id + ".json")); }
    // Key to version, in the order all.json lists them.
    std::vector<std::pair<std::string, int>> allVersions() const {
        std::vector<std::pair<std::string, int>> versions;
        // The document is kept in a variable because the loop walks a reference into it; looping
        // over a temporary's "entries" would leave that reference dangling.
        const Json all = readJson(tree("all.json"));
        for (const Json& entry : all["entries"]) {
            versions.emplace_back(entry["key"].get<std::string>(), entry["value"]["version"].get<int>());
        }
        return versions;
    }

    SourceFolder sources_;
    TempDir www_;
    Json manifest_;
    std::string base_ = kBase;
};

TEST_F(PublishTree, AFirstRunWritesPackagesItemsScenesAndAllJson) {
    // Lines come in the manifest's order. A first version is the one the manifest asks for, hence
    // 3 for fonts.
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 1 new", "notice 1 new", "fonts 3 new"}));

    const Json skin = item("skin");
    const std::string skinZip = out() + "/packages/skin/1/skin.zip";
    EXPECT_EQ(skin["id"], "skin");
    EXPECT_EQ(skin["version"], 1);
    // md5 and size describe the zip as it is downloaded, while innerMd5 holds the sum of each file
    // inside it. The keys are relative to the resource's folder: skin/img/logo.txt is listed as
    // img/logo.txt.
    EXPECT_EQ(skin["md5"], ToviUtil::md5File(skinZip));
    EXPECT_EQ(skin["size"], readFile(skinZip).size());
    EXPECT_EQ(skin["downloadUrl"], std::string(kBase) + "/packages/skin/1/skin.zip");
    EXPECT_EQ(skin["noNeedUnZip"], 0);
    EXPECT_EQ(skin["innerMd5"], Json({{"skin.css", ToviUtil::md5String("body { color: red }")},
                                      {"img/logo.txt", ToviUtil::md5String("logo")}}));
    EXPECT_EQ(skin["app_min_ver"], "1.0");
    EXPECT_EQ(skin["app_max_ver"], "9.9");
    EXPECT_EQ(skin["downloadOrder"], 2);

    // A plain file is published under its own name with the sum of its own bytes. Optional fields
    // that the manifest leaves out are absent from the item, not null.
    const Json notice = item("notice");
    EXPECT_EQ(readFile(out() + "/packages/notice/1/notice.txt"), "notice 1");
    EXPECT_EQ(notice["md5"], ToviUtil::md5String("notice 1"));
    EXPECT_EQ(notice["noNeedUnZip"], 1);
    EXPECT_FALSE(notice.contains("innerMd5"));
    EXPECT_FALSE(notice.contains("app_min_ver"));
    EXPECT_FALSE(notice.contains("downloadOrder"));

    const Json fonts = item("fonts");
    EXPECT_EQ(fonts["version"], 3);
    // A zip with "unzip" set is published byte for byte, not packed again, yet its entries are
    // still listed in innerMd5.
    EXPECT_EQ(readFile(out() + "/packages/fonts/3/fonts.zip"), readFile(sources_.file("fonts.zip")));
    EXPECT_EQ(fonts["innerMd5"],
              Json({{"a/b.ttf", ToviUtil::md5String("font b")}, {"c.ttf", ToviUtil::md5String("font c")}}));

    const Json all = readJson(tree("all.json"));
    // An ASSERT, because the lines below index into the list and must not run on a shorter one.
    ASSERT_EQ(all["entries"].size(), 3u);
    EXPECT_EQ(all["entries"][0], Json({{"key", "skin"}, {"value", skin}}));
    EXPECT_EQ(all["entries"][1], Json({{"key", "notice"}, {"value", notice}}));
    EXPECT_EQ(all["entries"][2], Json({{"key", "fonts"}, {"value", fonts}}));
    // A scene file has the shape of all.json but keeps the scene's own order, notice before skin.
    // In the braces, a list made up of pairs that start with a string becomes a JSON object, and
    // the list around those objects becomes an array.
    EXPECT_EQ(readJson(tree("scenes/42.json")),
              Json({{"entries", {{{"key", "notice"}, {"value", notice}}, {{"key", "skin"}, {"value", skin}}}}}));
    // A scene without resources still gets its file, with an empty list, and a negative id goes
    // into the file name as it is.
    EXPECT_EQ(readJson(tree("scenes/-3.json")), Json({{"entries", Json::array()}}));

    // Nothing else: no temporary or kept-aside file is left anywhere.
    for (const auto& [path, content] : snapshot(out())) {
        // rfind from position 0 can match only at the very start, so this is a prefix test: a name
        // with the prefix gives 0, any other gives npos.
        EXPECT_EQ(std::filesystem::path(path).filename().string().rfind(".tovi-publish", 0), std::string::npos) << path;
    }
}

TEST_F(PublishTree, NamesAreFileNamesOnDiskAndEncodedSegmentsInUrls) {
    sources_.write("new year.txt", "fireworks");
    manifest_["environment"] = "1";
    manifest_["target"] = "common";
    manifest_["resources"] = Json::parse(R"([{"id": "new year+ü", "file": "new year.txt"}])");
    // The scenes name skin and notice, which the new list lacks; left in, they would make the run
    // fail.
    manifest_.erase("scenes");
    // The resource has no "version" here, and its first one is 1.
    EXPECT_EQ(publishNow(), std::vector<std::string>{"new year+ü 1 new"});
    const std::string folder = out() + "/demo/common/test";
    const Json published = readJson(folder + "/items/new year+ü.json");
    // In the URL the space becomes %20, the plus %2B and ü its two UTF-8 bytes %C3%BC. On disk and
    // in the JSON keys the id keeps its plain form.
    EXPECT_EQ(published["downloadUrl"], std::string(kBase) + "/packages/new%20year%2B%C3%BC/1/new%20year.txt");
    EXPECT_EQ(readFile(out() + "/packages/new year+ü/1/new year.txt"), "fireworks");
    EXPECT_EQ(readJson(folder + "/all.json")["entries"][0]["key"], "new year+ü");
}

TEST_F(PublishTree, ASecondRunBumpsOnlyWhatChanged) {
    ASSERT_EQ(publishNow().size(), 3u);
    const std::string skinBefore = readFile(out() + "/packages/skin/1/skin.zip");
    // A changed mtime alone is no change: the zip is the same bytes.
    struct timespec times[2] = {{2000000, 0}, {2000000, 0}};
    // Sets access and modification time to 2,000,000 seconds after the epoch, which surely differs
    // from the time the file was written.
    ASSERT_EQ(::utimensat(AT_FDCWD, sources_.file("skin/skin.css").c_str(), times, 0), 0);
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 1 unchanged", "notice 1 unchanged", "fonts 3 unchanged"}));

    sources_.write("notice.txt", "notice 2");
    // The manifest still asks for version 1; the changed bytes alone take notice from 1 to 2.
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 1 unchanged", "notice 2 updated", "fonts 3 unchanged"}));
    EXPECT_EQ(allVersions(), (std::vector<std::pair<std::string, int>>{{"skin", 1}, {"notice", 2}, {"fonts", 3}}));
    EXPECT_EQ(item("notice")["downloadUrl"], std::string(kBase) + "/packages/notice/2/notice.txt");
    EXPECT_EQ(item("notice")["md5"], ToviUtil::md5String("notice 2"));
    EXPECT_EQ(readFile(out() + "/packages/notice/2/notice.txt"), "notice 2");
    // The old version stays for clients still downloading it; the unchanged package was not rewritten.
    EXPECT_EQ(readFile(out() + "/packages/notice/1/notice.txt"), "notice 1");
    EXPECT_EQ(readFile(out() + "/packages/skin/1/skin.zip"), skinBefore);
    // Scene files hold copies of the items, so the scene has to be written anew although its own
    // part of the manifest did not change.
    EXPECT_EQ(readJson(tree("scenes/42.json"))["entries"][0]["value"], item("notice"));
}

TEST_F(PublishTree, FieldsAndManifestVersionsDecideTheVersionToo) {
    ASSERT_EQ(publishNow().size(), 3u);
    struct Case {
        const char* name;
        std::function<void()> change;  // applied on top of the cases before
        std::vector<std::string> expected;
    };
    // Each row builds on the rows before it, so moving or removing one shifts the versions
    // expected later. The manifest's version acts as a lower bound: asking for 7 lifts notice from
    // 1 to 7 with the same bytes, and asking for 2 afterwards leaves it at 7. Changed fields count
    // like changed bytes, so skin goes 1, 2, 3 and then 4. A new base URL alters the downloadUrl
    // of every item, so all three versions move in the last row.
    const Case cases[] = {
        {"a field changes",
         [&] { manifest_["resources"][0]["app_max_ver"] = "10.0"; },
         {"skin 2 updated", "notice 1 unchanged", "fonts 3 unchanged"}},
        {"a field goes",
         [&] { manifest_["resources"][0].erase("downloadOrder"); },
         {"skin 3 updated", "notice 1 unchanged", "fonts 3 unchanged"}},
        {"the manifest asks for more",
         [&] { manifest_["resources"][1]["version"] = 7; },
         {"skin 3 unchanged", "notice 7 updated", "fonts 3 unchanged"}},
        {"the manifest asks for less",
         [&] { manifest_["resources"][1]["version"] = 2; },
         {"skin 3 unchanged", "notice 7 unchanged", "fonts 3 unchanged"}},
        {"a file inside a zip changes",
         [&] {
             // The entry names stay the same and one entry's bytes differ, which is enough to take
             // fonts from 3 to 4.
             writeZip(sources_.file("fonts.zip"), {ZipEntry("a/b.ttf", "font b2"), ZipEntry("c.ttf", "font c")});
         },
         {"skin 3 unchanged", "notice 7 unchanged", "fonts 4 updated"}},
        {"the base URL moves",
         [&] { base_ = "http://127.0.0.1:9000"; },
         {"skin 4 updated", "notice 8 updated", "fonts 5 updated"}},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(publishNow(), c.expected) << c.name;
    }
    EXPECT_EQ(item("fonts")["innerMd5"]["a/b.ttf"], ToviUtil::md5String("font b2"));
    EXPECT_EQ(item("notice")["downloadUrl"], "http://127.0.0.1:9000/packages/notice/8/notice.txt");
}

TEST_F(PublishTree, DroppedIdsAndScenesLeaveTheTreeWhilePackagesStay) {
    ASSERT_EQ(publishNow().size(), 3u);
    writeFileMakingFolders(tree("notes.txt"), "kept");  // not a file of the tool's
    // Index 2 is fonts, the last entry, so skin and notice keep their places. No scene names it,
    // so the run is not refused.
    manifest_["resources"].erase(2);
    // Drops scene -3 and cuts scene 42 down to one resource, which covers both a removed and a
    // rewritten scene file.
    manifest_["scenes"] = Json::parse(R"([{"id": 42, "resources": ["skin"]}])");
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 1 unchanged", "notice 1 unchanged"}));
    EXPECT_EQ(allVersions(), (std::vector<std::pair<std::string, int>>{{"skin", 1}, {"notice", 1}}));
    // Item and scene files follow the manifest and go with their entries, while the package under
    // packages stays.
    EXPECT_FALSE(isPresent(tree("items/fonts.json")));
    EXPECT_FALSE(isPresent(tree("scenes/-3.json")));
    EXPECT_EQ(readJson(tree("scenes/42.json"))["entries"].size(), 1u);
    EXPECT_TRUE(isPresent(out() + "/packages/fonts/3/fonts.zip"));
    EXPECT_EQ(readFile(tree("notes.txt")), "kept");
}

TEST_F(PublishTree, AVersionNeverNamesTwoPackages) {
    ASSERT_EQ(publishNow().size(), 3u);
    // A full copy, because manifest_ is cut down below and notice is put back from here.
    const Json resources = manifest_["resources"];

    // The id leaves and comes back with other bytes: its old version is taken on disk.
    manifest_["resources"] = Json::array({resources[0]});
    // Scene 42 names notice, which has just been taken out of the list.
    manifest_.erase("scenes");
    ASSERT_EQ(publishNow(), std::vector<std::string>{"skin 1 unchanged"});
    sources_.write("notice.txt", "notice 2");
    manifest_["resources"].push_back(resources[1]);
    // notice counts as new because the tree no longer lists it, yet it cannot have version 1:
    // packages/notice/1 still holds "notice 1" and the bytes are now "notice 2".
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 1 unchanged", "notice 2 new"}));
    EXPECT_EQ(readFile(out() + "/packages/notice/1/notice.txt"), "notice 1");

    // Back with the bytes of its highest version: that version is published again.
    manifest_["resources"] = Json::array({resources[0]});
    ASSERT_EQ(publishNow(), std::vector<std::string>{"skin 1 unchanged"});
    manifest_["resources"].push_back(resources[1]);
    // Version 2 on disk already has these bytes, so it is used again instead of moving on to 3;
    // the state is "new" since the tree had dropped the id.
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 1 unchanged", "notice 2 new"}));

    // A package that went missing is written again; one that was altered is not reused.
    std::filesystem::remove(out() + "/packages/notice/2/notice.txt");
    writeFile(out() + "/packages/skin/1/skin.zip", "damaged");
    // The missing package returns under its old version because its bytes are unchanged. The file
    // at skin version 1 no longer matches what the sources give, so skin moves to 2 and the
    // altered file is left alone.
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 2 updated", "notice 2 unchanged"}));
    EXPECT_EQ(readFile(out() + "/packages/notice/2/notice.txt"), "notice 2");
    EXPECT_EQ(readFile(out() + "/packages/skin/1/skin.zip"), "damaged");
    EXPECT_EQ(item("skin")["md5"], ToviUtil::md5File(out() + "/packages/skin/2/skin.zip"));

    // Another app publishing into the same folder never takes a version some package already has.
    Json other = manifest_;
    other["appId"] = "shop";
    sources_.write("notice.txt", "shop notice");
    // Each app has its own tree, so both ids are new to "shop", but the packages folder is shared.
    // skin has the bytes of version 2 and takes that one. "shop notice" matches neither version 1
    // nor 2, so it gets 3.
    EXPECT_EQ(runPublisher(sources_.manifest(other), out(), kBase),
              (std::vector<std::string>{"skin 2 new", "notice 3 new"}));
    EXPECT_EQ(readFile(out() + "/packages/notice/2/notice.txt"), "notice 2");
    // item reads the tree of "demo", which the other app's run did not touch.
    EXPECT_EQ(item("notice")["version"], 2);
}

TEST_F(PublishTree, AnErrorLeavesTheTreeAsItWas) {
    ASSERT_EQ(publishNow().size(), 3u);
    // These two texts are kept so that the cases which damage the files can put them back.
    const std::string all = readFile(tree("all.json"));
    const std::string fonts = readFile(tree("items/fonts.json"));
    sources_.write("notice.txt", "notice 2");  // a run that got through would write a new package
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::function<void()> repair;
        const char* expected;
    };
    // Each row breaks one thing and undoes it afterwards, so the faults do not add up. The scene
    // case removes index 2 because "gone" was appended to a list of two.
    const Case cases[] = {
        {"a package cannot be built", [&] { ASSERT_EQ(::mkfifo(sources_.file("skin/pipe").c_str(), 0600), 0); },
         [&] { std::filesystem::remove(sources_.file("skin/pipe")); }, "is not a regular file"},
        // The new package and two items are in place by then: the failure takes them back.
        {"an item cannot be replaced",
         [&] {
             // A folder with something in it takes the place of the item file, so a file cannot be
             // moved over it.
             std::filesystem::remove(tree("items/fonts.json"));
             std::filesystem::create_directories(tree("items/fonts.json/inside"));
         },
         [&] {
             std::filesystem::remove_all(tree("items/fonts.json"));
             writeFile(tree("items/fonts.json"), fonts);
         },
         "fonts.json"},
        {"the published tree is unreadable", [&] { writeFile(tree("all.json"), "{\"entries\": 3}"); },
         [&] { writeFile(tree("all.json"), all); }, "has no \"entries\" list"},
        {"a scene names nothing", [&] { manifest_["scenes"][0]["resources"].push_back("gone"); },
         [&] { manifest_["scenes"][0]["resources"].erase(2); }, "which is no resource"},
    };
    for (const Case& c : cases) {
        c.fault();
        // Taken after the fault and before the run, so the damage itself belongs to the state that
        // must survive. It covers the whole folder around the output, not just the published tree.
        const auto before = snapshot(www_.path());
        const std::string message = failureNow();
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(snapshot(www_.path()), before) << c.name;
        c.repair();
    }
    // After four failed runs notice still goes from 1 to 2: a failed run uses up no version.
    EXPECT_EQ(publishNow(), (std::vector<std::string>{"skin 1 unchanged", "notice 2 updated", "fonts 3 unchanged"}));
}

TEST_F(PublishTree, AFailedFirstRunLeavesNoOutputFolder) {
    // A FIFO is no regular file, so skin cannot be packed and the run fails.
    ASSERT_EQ(::mkfifo(sources_.file("skin/pipe").c_str(), 0600), 0);
    EXPECT_NE(failureNow(), "");
    EXPECT_FALSE(isPresent(out()));
    // Looks at the parent folder too, where a leftover beside the output would show.
    EXPECT_TRUE(snapshot(www_.path()).empty());

    struct Case {
        const char* base;
        bool accepted;
    };
    // With the FIFO gone the sources are good again, so only the base URL decides the cases below.
    std::filesystem::remove(sources_.file("skin/pipe"));
    // The refused ones have another scheme, no host, a query and no scheme. The accepted one comes
    // last because it publishes the tree that is read after the loop.
    const Case cases[] = {{"ftp://127.0.0.1/x", false},
                          {"http://", false},
                          {"http://h/a?b", false},
                          {"127.0.0.1:8000", false},
                          {"http://127.0.0.1:8000/", true}};
    for (const Case& c : cases) {
        const std::string message = publisherError(sources_.manifest(manifest_), out(), c.base);
        EXPECT_EQ(message.empty(), c.accepted) << c.base << ": " << message;
        if (!c.accepted) {
            EXPECT_NE(message.find("--base-url"), std::string::npos) << message;
        }
    }
    // The accepted base ended in a slash, which is dropped, so a single slash stands before
    // "packages".
    EXPECT_EQ(item("notice")["downloadUrl"], "http://127.0.0.1:8000/packages/notice/1/notice.txt");
}

TEST_F(PublishTree, RefusesAFolderThatHoldsTheOutput) {
    // "." is the manifest's own folder, and the output chosen below lies inside it, so the package
    // would take in the output.
    manifest_["resources"][0]["folder"] = ".";
    const std::string message = publisherError(sources_.manifest(manifest_), sources_.file("www"), kBase);
    EXPECT_NE(message.find("lie in one another"), std::string::npos) << message;
    EXPECT_FALSE(isPresent(sources_.file("www")));
}

}  // namespace
}  // namespace tovi::test
