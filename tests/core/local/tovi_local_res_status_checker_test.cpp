/*
 * Compares what is cached locally with what a test server offers and expects one status for each
 * resource id. A single case table drives both sides: its rows become the JSON the server hands
 * out and the items saved through the local resource manager, and the checker is then asked about
 * each id. The served tree and the endpoint are in place before the fetch manager starts.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/config_fetch/ConfigTreeServer.h"
#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/local/ToviLocalResManager.h"
#include "core/local/ToviLocalResStatusChecker.h"
#include "support/TestParam.h"
#include "support/TestSupport.h"
#include "tovi/ToviExtraParam.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {
namespace {

// The latest cached copy of each resource against the item the configuration client holds, with
// real files, a real local resource manager and our client reading a served tree.
TEST(ToviLocalResStatusChecker, StatusTable) {
    enum class File { Valid, Missing, Corrupt };
    struct Case {
        std::string id;
        int cachedVersion;  // 0: nothing cached
        int serviceVersion;  // 0: the service holds nothing
        File file;
        std::string extra;  // more JSON members of the cached item
        ToviLocalResStatus expected;
    };
    // The rows also fix which rule wins. "outdated" has no file, yet 3 against 4 gives Outdated
    // rather than FileInvalid. "closed" has the same versions and file as "alone", but its close
    // flag turns LocalNewer into Rejected.
    const Case cases[] = {
        {"outdated", 3, 4, File::Missing, "", ToviLocalResStatus::Outdated},
        {"current", 4, 4, File::Valid, "", ToviLocalResStatus::Current},
        {"missing", 4, 4, File::Missing, "", ToviLocalResStatus::FileInvalid},
        {"corrupt", 4, 4, File::Corrupt, "", ToviLocalResStatus::FileInvalid},
        {"closed", 5, 0, File::Valid, R"(,"close":1)", ToviLocalResStatus::Rejected},
        {"range", 4, 4, File::Valid, R"(,"app_min_ver":"3.0")", ToviLocalResStatus::Rejected},
        {"newer", 5, 4, File::Valid, "", ToviLocalResStatus::LocalNewer},
        {"alone", 5, 0, File::Valid, "", ToviLocalResStatus::LocalNewer},
        {"remote", 0, 2, File::Missing, "", ToviLocalResStatus::NotDownloaded},
        {"nothing", 0, 0, File::Missing, "", ToviLocalResStatus::NotFound},
        {"../escape", 0, 0, File::Missing, "", ToviLocalResStatus::NotFound},
    };

    TempDir dir;
    TempDir tree;
    ConfigTreeServer server(tree.path());
    ASSERT_TRUE(server.started());
    auto param = makeTestParam(dir.path());
    param->initMediatorCenter();
    server.writeEndpoint(param->kvStorageRoot);

    std::string entries;
    for (const Case& c : cases) {
        if (c.serviceVersion == 0) continue;
        // The comma depends on the text gathered so far and not on the row index, so rows skipped
        // for version 0 leave no stray separator.
        entries += std::string(entries.empty() ? "" : ",") + R"({"key":")" + c.id + R"(","value":)" +
                   itemJson(c.id, c.serviceVersion) + "}";
    }
    server.put("all.json", R"({"entries":[)" + entries + "]}");

    auto appInfo = std::make_shared<ToviAppInfo>("A", "key", 1, "test", std::make_shared<ToviExtraParam>(""));
    bool started = false;
    auto fetchManager = startedFetchManager(param, appInfo, &started);
    ASSERT_TRUE(started);
    auto localManager = std::make_shared<ToviLocalResManager>(param, appInfo);

    for (const Case& c : cases) {
        if (c.cachedVersion == 0) continue;
        const std::string content = "content of " + c.id;
        const std::string path = dir.file(c.id + ".bin");
        // The item below carries the digest of content in every case, so "something else" is a
        // file that exists but fails its digest.
        if (c.file != File::Missing) writeFile(path, c.file == File::Valid ? content : "something else");
        auto item = std::make_shared<ToviConfigItem>(itemJson(c.id, c.cachedVersion, ToviUtil::md5String(content), c.extra));
        // Both paths name the same plain file, even for the row whose file was never written.
        item->sourceRelativeLocalPath = path;
        item->relativeLocalPath = path;
        localManager->saveConfig(item, "", ToviLoadMode::Update);
    }

    ToviLocalResStatusChecker checker(param, appInfo, localManager, fetchManager);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(checker.resStatusWithId(c.id), c.expected);
    }
    // The checker reports and leaves alone: the damaged copy is still cached afterwards.
    EXPECT_NE(localManager->configForMode("missing", "", ToviLoadMode::Update), nullptr);
    // Called while the server and both folders still exist, since those locals are destroyed only
    // when the test ends.
    fetchManager->Destroy();
}

}  // namespace
}  // namespace tovi::test
