#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/mediator/ToviMediatorCenter.h"
#include "core/util/ToviFileHelper.h"
#include "support/FakeProtocols.h"
#include "tovi/ToviParam.h"

namespace {

using namespace tovi::test;

std::string messageOf(const std::shared_ptr<ToviError>& error) {
    if (!error) return "(none)";
    EXPECT_EQ(error->code(), 10002);
    EXPECT_EQ(error->domain(), "ToviErrorDomain");
    return error->userInfo().at("message");
}

TEST(ToviParam, CheckValidReportsTheFirstProblemInOrder) {
    ToviParam param;
    // Each step fixes the previous problem and uncovers the next one.
    const std::function<void()> fixes[] = {
        [&] { param.appVersion = "1.0"; },
        [&] { param.vorim = "device"; },
        [&] { param.deviceType = " "; },  // only emptiness counts
        [&] { param.systemVersion = "14"; },
        [&] { param.depends.kvStorageFactory = std::make_shared<MemoryStorageFactory>(); },
        [&] { param.depends.fileProtocol = std::make_shared<NullFileProtocol>(); },
        [&] { param.depends.downloadProtocol = std::make_shared<NullDownloadProtocol>(); },
    };
    const std::string expected[] = {
        "外部配置错误：未设置appVersion",
        "外部配置错误：未设置vorim",
        "外部配置错误：未设置deviceType",
        "外部配置错误：未设置systemVersion",
        "外部配置错误：未注入VELKKVStorageFactoryProtocol",
        "外部配置错误：未注入VELKFileProtocol",
        "外部配置错误：未注入VELKDownloadProtocol",
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(messageOf(param.checkValid()), expected[i]) << "step " << i;
        fixes[i]();
    }
    EXPECT_EQ(param.checkValid(), nullptr) << "optional objects are not looked at";
}

TEST(ToviParam, FileProtocolIsCheckedBeforeDownloadProtocol) {
    ToviDependProtocol depends;
    depends.kvStorageFactory = std::make_shared<MemoryStorageFactory>();
    depends.downloadProtocol = std::make_shared<NullDownloadProtocol>();
    EXPECT_EQ(messageOf(ToviParam::checkValidDepends(depends)), "外部配置错误：未注入VELKFileProtocol");
}

TEST(ToviMediatorCenter, BuildsEveryMemberFromTheInjectedObjects) {
    auto param = std::make_shared<ToviParam>();
    auto factory = std::make_shared<MemoryStorageFactory>();
    auto download = std::make_shared<NullDownloadProtocol>();
    auto pool = std::make_shared<NullThreadPool>();
    param->depends.kvStorageFactory = factory;
    param->depends.downloadProtocol = download;
    param->depends.threadPool = pool;
    param->kvStorageRoot = "/kv";
    param->enableMultiProcess = true;
    param->initMediatorCenter();
    auto center = param->mediatorCenter;
    ASSERT_TRUE(center);
    EXPECT_TRUE(center->logMediator);
    EXPECT_TRUE(center->fileMediator);
    EXPECT_TRUE(center->kvStorageFactoryMediator);
    EXPECT_TRUE(center->downloadStorageMediator);
    EXPECT_TRUE(center->autoUnzipMediator);
    EXPECT_EQ(center->downloadProtocol, download);
    EXPECT_EQ(center->threadPool, pool);
    EXPECT_EQ(factory->initializedRoots(), (std::vector<std::string>{"/kv"}));
    center->kvStorageFactoryMediator->createKVStorageWithName("s");
    EXPECT_TRUE(factory->lastMultiProcess());
    EXPECT_EQ(pool->calls, 0) << "an injected pool is held, never called";

    // A second build makes a new centre; the one held elsewhere stays as it was.
    param->initMediatorCenter();
    EXPECT_NE(param->mediatorCenter, center);
    EXPECT_EQ(factory->initializedRoots().size(), 2u);
}

// An empty key-value root stands for a folder in the home directory, never for the file system's
// root; with no home either, there is no root to use and nothing is initialised.
TEST(ToviMediatorCenter, AnEmptyKeyValueRootIsAFolderInTheHome) {
    struct Case {
        std::string configured;
        std::string home;
        std::string expected;
    };
    const Case cases[] = {
        {"/kv", "/home/u", "/kv"},
        {"/kv", "", "/kv"},
        {"", "/home/u", "/home/u/.tovi-kv"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effectiveKvStorageRoot(c.configured, c.home), c.expected) << c.configured << " | " << c.home;
    }

    auto param = std::make_shared<ToviParam>();
    auto factory = std::make_shared<MemoryStorageFactory>();
    param->depends.kvStorageFactory = factory;
    param->initMediatorCenter();
    ASSERT_FALSE(ToviFileHelper::homeDirectory().empty());
    const std::string root = ToviFileHelper::homeDirectory() + "/.tovi-kv";
    EXPECT_EQ(factory->initializedRoots(), (std::vector<std::string>{root}));
    EXPECT_EQ(param->mediatorCenter->kvStorageRoot, root);
    EXPECT_EQ(param->kvStorageRoot, "") << "the host's object keeps what the host set";

    try {
        ToviMediatorCenter center(param->depends, "/res", "", false);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kNoKvStorageRootText);
    }
    EXPECT_EQ(factory->initializedRoots().size(), 1u) << "nothing initialised without a root";
}

TEST(ToviMediatorCenter, WithoutStorageFactoryThrowsAndStoresNothing) {
    ToviParam param;
    try {
        param.initMediatorCenter();
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "注入类未实现VELKKVStorageFactoryProtocol必要方法");
    }
    EXPECT_EQ(param.mediatorCenter, nullptr);
}

TEST(ToviFileMediator, WithoutFileProtocolFailsInUnzipDomain) {
    ToviParam param;
    param.depends.kvStorageFactory = std::make_shared<MemoryStorageFactory>();
    param.initMediatorCenter();
    auto error = param.mediatorCenter->fileMediator->unzipFileAtPath("/a.zip", "/out");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "ToviUnzipErrorDomain");
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->localizedDescription(), "注入类未实现DalvaFileProtocol必要方法");
}

TEST(ToviFileMediator, KeepsExistingFilesAndPassesNoText) {
    auto file = std::make_shared<NullFileProtocol>();
    ToviFileMediator mediator(file);
    EXPECT_EQ(mediator.unzipFileAtPath("/a.zip", "/out"), nullptr);
    ASSERT_EQ(file->calls.size(), 1u);
    EXPECT_EQ(file->calls[0], "/a.zip -> /out keep=1 text=");
}

}  // namespace
