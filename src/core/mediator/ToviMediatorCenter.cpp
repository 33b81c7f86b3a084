#include "core/mediator/ToviMediatorCenter.h"

ToviMediatorCenter::ToviMediatorCenter(const ToviDependProtocol& depends, const std::string& downloadStorageRoot,
                                       const std::string& kvStorageRoot, bool enableMultiProcess) {
    logMediator = std::make_shared<ToviLogMediator>(depends.logProtocol);
    fileMediator = std::make_shared<ToviFileMediator>(depends.fileProtocol);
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
