#include "support/TestParam.h"

#include "support/FakeProtocols.h"

namespace tovi::test {

std::shared_ptr<ToviParam> makeTestParam(const std::string& root,
                                         std::shared_ptr<VELKDownloadProtocol> downloadProtocol) {
    auto param = std::make_shared<ToviParam>();
    param->appVersion = "2.4.0";
    param->vorim = "device-42";
    param->deviceType = "desktop";
    param->systemVersion = "10.0";
    param->depends.kvStorageFactory = std::make_shared<MemoryStorageFactory>();
    param->depends.fileProtocol = std::make_shared<NullFileProtocol>();
    param->depends.downloadProtocol =
        downloadProtocol ? std::move(downloadProtocol) : std::make_shared<NullDownloadProtocol>();
    param->downloadStorageRoot = root + "/res";
    param->kvStorageRoot = root + "/kv";
    return param;
}

}  // namespace tovi::test
