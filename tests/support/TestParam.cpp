/*
 * Builds ToviParam objects for tests in two forms: one with in-memory and null parts, one with the
 * library's own. Both functions take the identity strings from one helper, then set the injected
 * parts and the two storage roots. Each call makes new objects, so two params share only what the
 * caller passes in.
 */
#include "support/TestParam.h"

#include "support/FakeProtocols.h"
#include "tovi/ToviDownloadImpl.h"
#include "tovi/ToviFileImpl.h"
#include "tovi/ToviOstraFactoryImpl.h"

#include <utility>

namespace tovi::test {

namespace {

// The four strings checkValid requires, and nothing else.
std::shared_ptr<ToviParam> identityParam() {
    auto param = std::make_shared<ToviParam>();
    param->appVersion = "2.4.0";
    param->vorim = "device-42";
    param->deviceType = "desktop";
    param->systemVersion = "10.0";
    return param;
}

}  // namespace

std::shared_ptr<ToviParam> makeTestParam(const std::string& root,
                                         std::shared_ptr<VELKDownloadProtocol> downloadProtocol) {
    std::shared_ptr<ToviParam> param = identityParam();
    param->depends.kvStorageFactory = std::make_shared<MemoryStorageFactory>();
    param->depends.fileProtocol = std::make_shared<NullFileProtocol>();
    // The pointer is tested before it is moved from: a given protocol is handed over, an empty one
    // picks the null part.
    param->depends.downloadProtocol =
        downloadProtocol ? std::move(downloadProtocol) : std::make_shared<NullDownloadProtocol>();
    // A root of "/tmp/t" gives "/tmp/t/res" and "/tmp/t/kv", which keeps downloads and stored keys
    // apart.
    param->downloadStorageRoot = root + "/res";
    param->kvStorageRoot = root + "/kv";
    return param;
}

std::shared_ptr<ToviParam> makeDefaultPartsParam(const std::string& downloadRoot, const std::string& kvRoot,
                                                 std::shared_ptr<VELKLogProtocol> logProtocol) {
    std::shared_ptr<ToviParam> param = identityParam();
    param->depends.kvStorageFactory = std::make_shared<ToviOstraFactoryImpl>();
    param->depends.fileProtocol = std::make_shared<ToviFileImpl>();
    param->depends.downloadProtocol = std::make_shared<ToviDownloadImpl>();
    param->depends.logProtocol = std::move(logProtocol);
    // Taken as given, with no subfolder added, unlike makeTestParam.
    param->downloadStorageRoot = downloadRoot;
    param->kvStorageRoot = kvRoot;
    return param;
}

}  // namespace tovi::test
