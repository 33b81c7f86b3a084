#include "core/mediator/ToviMediatorCenter.h"

#include <stdexcept>

#include "core/util/ToviFileHelper.h"

namespace {
constexpr const char* kKvFolderName = ".tovi-kv";
}

std::string effectiveKvStorageRoot(const std::string& configured, const std::string& home) {
    if (!configured.empty()) return configured;
    if (home.empty()) return "";
    return ToviFileHelper::joinPath(home, kKvFolderName);
}

ToviMediatorCenter::ToviMediatorCenter(const ToviDependProtocol& depends, const std::string& downloadStorageRoot,
                                       const std::string& kvStorageRoot_, bool enableMultiProcess)
    : kvStorageRoot(kvStorageRoot_) {
    logMediator = std::make_shared<ToviLogMediator>(depends.logProtocol);
    fileMediator = std::make_shared<ToviFileMediator>(depends.fileProtocol);
    // A missing factory keeps its own error, which comes first.
    if (depends.kvStorageFactory && kvStorageRoot.empty()) throw std::runtime_error(kNoKvStorageRootText);
    // Throws without a factory; the members built so far are released with this object.
    kvStorageFactoryMediator =
        std::make_shared<ToviKVStorageFactoryMediator>(depends.kvStorageFactory, kvStorageRoot, enableMultiProcess);
    downloadProtocol = depends.downloadProtocol;
    threadPool = depends.threadPool;
    downloadStorageMediator =
        std::make_shared<ToviDownloadStorageMediator>(depends.downloadStorageDelegate, downloadStorageRoot);
    autoUnzipMediator = std::make_shared<ToviAutoUnzipMediator>(depends.autoUnzipDelegate);
}

ToviMediatorCenter::~ToviMediatorCenter() {
    // Released in declaration-table order.
    logMediator.reset();
    fileMediator.reset();
    kvStorageFactoryMediator.reset();
    downloadProtocol.reset();
    threadPool.reset();
    downloadStorageMediator.reset();
    autoUnzipMediator.reset();
}
