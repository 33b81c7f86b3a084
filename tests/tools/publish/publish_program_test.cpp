/*
 * Runs the built program as a separate process and follows its output to the client: it publishes
 * into a folder, a local HTTP server serves that folder, and the library downloads, unpacks and
 * verifies the resources from there. One test walks this path twice, the second time with a
 * changed file. The other runs the program with bad manifests and arguments and compares the
 * output folder with a snapshot taken before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "publish/PublishTexts.h"
#include "support/LoadRecorder.h"
#include "support/TestHttpServer.h"
#include "support/TestParam.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"
#include "tools/publish/PublishFixture.h"
#include "tovi/Tovi.h"
#include "tovi/ToviCenter.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {
namespace {

const std::map<std::string, std::string> kSkin = {{"skin.css", "body { color: red }"}, {"img/logo.txt", "logo"}};
const std::map<std::string, std::string> kFonts = {{"a/b.ttf", "font b"}, {"c.ttf", "font c"}};

// The program prints one line per resource in the order of this list, so moving an entry also
// changes the expected output below.
constexpr const char* kManifest = R"({
  "appId": "demo",
  "target": "app",
  "environment": "online",
  "resources": [
    {"id": "skin", "version": 1, "folder": "skin", "app_min_ver": "1.0", "app_max_ver": "9.9", "downloadOrder": 2},
    {"id": "notice", "version": 1, "file": "notice.txt", "unzip": false},
    {"id": "fonts", "version": 3, "file": "fonts.zip", "unzip": true}
  ],
  "scenes": [{"id": 42, "resources": ["skin", "notice"]}]
})";

// The sources of the documented example, an output folder served over HTTP on 127.0.0.1, and the
// library started as a host starts it, its configuration client pointed at that server.
class PublishProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [path, content] : kSkin) sources_.write("skin/" + path, content);
        sources_.write("notice.txt", "notice 1");
        std::vector<ZipEntry> fonts;
        for (const auto& [path, content] : kFonts) fonts.emplace_back(path, content);
        writeZip(sources_.file("fonts.zip"), fonts);
        manifest_ = sources_.manifest(std::string(kManifest));

        // The folder has to exist before it is mounted and before the first publish. It stays
        // mounted, so a later publish is served without restarting the server.
        std::filesystem::create_directories(out());
        ASSERT_TRUE(server_.server().set_mount_point("/", out()));
        ASSERT_TRUE(server_.start());
    }
    // The library goes first, while the server it talks to and the folders it writes to still
    // exist; the members are destroyed after TearDown. This also runs for the test that never
    // starts the library.
    void TearDown() override {
        ToviCenter::destorySDK();
        server_.stop();
    }

    std::string out() const { return www_.file("out"); }
    // Can be called repeatedly. It returns after the program has ended, and each run starts with
    // emptied output files, so the result holds the text of that run alone.
    ProgramRun publish() {
        return runProgram({"--manifest", manifest_, "--out", out(), "--base-url", server_.url("")}, scratch_.path());
    }

    std::shared_ptr<Tovi> startLibrary() {
        std::shared_ptr<ToviParam> param = makeDefaultPartsParam(client_.file("res"), client_.file("kv"), logger_);
        // Written before initSDK, so the address is in place whenever the library looks for it.
        // The server must already be running, as the URL comes from it.
        writeFileMakingFolders(param->kvStorageRoot + "/dalva/endpoint.json",
                               "{\"baseUrl\": \"" + server_.url("") + "\"}");
        ToviCenter::initSDK(param);
        // "demo" and "online" must match the manifest's appId and environment, which are part of
        // the path published to.
        return ToviCenter::getInstance()->instanceWithAppId("demo", "key", "online");
    }

    SourceFolder sources_;
    TempDir www_;
    TempDir client_;
    TempDir scratch_;
    std::string manifest_;
    TestHttpServer server_;
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

// What one batch load delivered; shared with the callback, which may come on another thread.
struct SceneRecorder : std::enable_shared_from_this<SceneRecorder> {
    using Errors = std::map<std::string, std::shared_ptr<ToviError>>;
    using Models = std::map<std::string, std::shared_ptr<ToviModel>>;

    // shared_from_this needs an object already owned by a shared_ptr, so the recorder must be made
    // with make_shared. The callback holds its own reference, which keeps the recorder alive if
    // the test gives up waiting and a late callback still arrives.
    Tovi::BatchCompletedBlock completion() {
        return [self = shared_from_this()](bool success, Errors errors, Models models) {
            {
                // The inner block releases the mutex before the gate opens, so the results are
                // stored by then and a woken waiter doesn't run into a held lock.
                std::lock_guard<std::mutex> lock(self->mutex);
                self->success = success;
                self->errors = std::move(errors);
                self->models = std::move(models);
            }
            self->done.open();
        };
    }
    // Returns copies taken under the lock. Before done has opened they are the initial values:
    // false and two empty maps.
    std::tuple<bool, Errors, Models> result() {
        std::lock_guard<std::mutex> lock(mutex);
        return {success, errors, models};
    }

    Gate done;
    std::mutex mutex;
    bool success = false;  // guarded by mutex
    Errors errors;         // guarded by mutex
    Models models;         // guarded by mutex
};

std::string describe(const std::shared_ptr<ToviError>& error) {
    return error ? error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription() : "";
}

// The model names the unzipped folder, which holds the files and passes the library's own check.
void expectFolder(const std::shared_ptr<ToviModel>& model, const std::map<std::string, std::string>& files) {
    // Fatal for this helper only: it returns before the null model is used, and the calling test
    // carries on.
    ASSERT_NE(model, nullptr);
    const std::string folder = model->getLocalPath();
    for (const auto& [path, content] : files) EXPECT_EQ(readFile(folder + "/" + path), content) << path;
    // The loop above wouldn't notice a surplus digest; the count does.
    EXPECT_EQ(model->innerMd5.size(), files.size());
    EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder, model->innerMd5));
}

TEST_F(PublishProgram, TheLibraryLoadsAndVerifiesWhatTheProgramPublished) {
    ProgramRun run = publish();
    // An exit code of 127 here means that runProgram couldn't execute the program, for instance
    // because TOVI_PUBLISH_BIN names a wrong path; run.err is then empty.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The output folder starts empty, so everything is new. A new resource takes the manifest's
    // version, which is why fonts starts at 3.
    EXPECT_EQ(run.out, "skin 1 new\nnotice 1 new\nfonts 3 new\n");
    EXPECT_EQ(run.err, "");

    std::shared_ptr<Tovi> tovi = startLibrary();
    ASSERT_NE(tovi, nullptr);
    LoadRecorder skin;
    tovi->loadWithId("skin", skin.progress(), skin.completion());
    // The result is read after the wait, as the load may complete on another thread.
    ASSERT_TRUE(skin.wait());
    ASSERT_TRUE(skin.success()) << describe(skin.error());
    EXPECT_EQ(skin.model()->version, 1);
    expectFolder(skin.model(), kSkin);

    LoadRecorder fonts;
    tovi->loadWithId("fonts", fonts.progress(), fonts.completion());
    ASSERT_TRUE(fonts.wait());
    ASSERT_TRUE(fonts.success()) << describe(fonts.error());
    EXPECT_EQ(fonts.model()->version, 3);
    expectFolder(fonts.model(), kFonts);

    // The scene loads the plain file as it is, next to the zip it shares with the single load.
    auto scene = std::make_shared<SceneRecorder>();
    // The manifest has the scene id as the number 42; the library takes it as text.
    tovi->batchLoadWithSceneId("42", nullptr, scene->completion());
    ASSERT_TRUE(scene->done.wait());
    const auto [sceneSucceeded, sceneErrors, sceneModels] = scene->result();
    EXPECT_TRUE(sceneSucceeded);
    // The map may hold an id with a null error, so the values are checked, not whether the map is
    // empty.
    for (const auto& [id, error] : sceneErrors) EXPECT_EQ(error, nullptr) << id << ": " << describe(error);
    ASSERT_EQ(sceneModels.size(), 2u);
    ASSERT_NE(sceneModels.at("notice"), nullptr);
    EXPECT_EQ(readFile(sceneModels.at("notice")->getLocalPath()), "notice 1");
    EXPECT_EQ(sceneModels.at("notice")->noNeedUnZip, 1);
    expectFolder(sceneModels.at("skin"), kSkin);
    EXPECT_EQ(tovi->resStatusWithId("notice"), ToviLocalResStatus::Current);

    // A second run publishes the changed file alone, and the client picks up its new version.
    sources_.write("notice.txt", "notice 2");
    run = publish();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The manifest still says version 1 for notice. The changed content alone raises it from 1 to
    // 2, while skin and fonts keep their numbers because their packages came out the same.
    EXPECT_EQ(run.out, "skin 1 unchanged\nnotice 2 updated\nfonts 3 unchanged\n");
    LoadRecorder notice;
    // The client already holds version 1 and isn't restarted, so the running library has to find
    // version 2 through this call.
    tovi->loadRealtimeLatestWithId("notice", notice.progress(), notice.completion());
    ASSERT_TRUE(notice.wait());
    ASSERT_TRUE(notice.success()) << describe(notice.error());
    EXPECT_EQ(notice.model()->version, 2);
    EXPECT_EQ(readFile(notice.model()->getLocalPath()), "notice 2");
}

TEST_F(PublishProgram, ErrorsAreOneLineAndChangeNothing) {
    ASSERT_EQ(publish().exitCode, 0);
    const auto before = snapshot(out());
    sources_.write("notice.txt", "notice 2");
    // Replaces the file manifest_ points to. Its first resource is valid and really changed, the
    // second is refused, so a program that published as it read would have altered the output
    // before reaching the error.
    sources_.manifest(std::string(R"({"appId": "demo", "resources": [{"id": "notice", "file": "notice.txt"},
                                      {"id": "x", "file": "../escape.txt"}]})"));

    struct Case {
        const char* name;
        std::vector<std::string> args;  // "$M", "$O" and "$B" stand for the manifest, out and base
        int exitCode;
        const char* expected;  // a part of the one stderr line
    };
    // Exit code 1 stands for a run that was refused, 2 for a command line that couldn't be
    // understood.
    const Case cases[] = {
        {"a refused manifest", {"--manifest", "$M", "--out", "$O", "--base-url", "$B"}, 1, publish::kLeavesFolder},
        {"a missing manifest", {"--manifest", "$M.none", "--out", "$O", "--base-url", "$B"}, 1, "not a readable file"},
        {"a bad base URL", {"--manifest", "$M", "--out", "$O", "--base-url", "file:///x"}, 1, "--base-url"},
        {"no arguments", {}, 2, "--manifest is missing"},
        {"an unknown argument", {"--manifest", "$M", "--force"}, 2, "unknown argument \"--force\""},
        {"an option twice", {"--out", "$O", "--out", "$O"}, 2, "--out is given twice"},
        {"an option without value", {"--manifest", "$M", "--out"}, 2, "--out needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (std::string arg : c.args) {
            // Replaces just the leading marker, so "$M.none" becomes the manifest's path followed
            // by ".none". The other two markers must be the whole argument.
            if (arg.rfind("$M", 0) == 0) arg = manifest_ + arg.substr(2);
            if (arg == "$O") arg = out();
            if (arg == "$B") arg = server_.url("");
            args.push_back(arg);
        }
        const ProgramRun run = runProgram(args, scratch_.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err.rfind("tovi-publish: ", 0), 0u) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.name << ": " << run.err;
        // Needed for the next check: with empty text, find gives npos and size() - 1 wraps around
        // to the same value, so the two would compare equal.
        ASSERT_FALSE(run.err.empty());
        // The first line break must be the last character, which means exactly one complete line.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.name << ": " << run.err;
        // Compared after each case, so a change is reported under the case that caused it.
        EXPECT_EQ(snapshot(out()), before) << c.name;
    }

    // Help that was asked for counts as success: it goes to standard output with exit code 0,
    // unlike the argument errors above.
    const ProgramRun help = runProgram({"--help"}, scratch_.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, publish::kUsage);
    EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace tovi::test
