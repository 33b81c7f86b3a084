#pragma once

#include <memory>
#include <string>

#include "core/mediator/ToviAutoUnzipMediator.h"
#include "core/mediator/ToviDownloadStorageMediator.h"
#include "core/mediator/ToviFileMediator.h"
#include "tovi/ToviDependProtocol.h"
#include "tovi/ToviKVStorageFactoryMediator.h"
#include "tovi/ToviLogMediator.h"
#include "tovi/VELKDownloadProtocol.h"
#include "tovi/VELKThreadPoolProtocol.h"

// The one object through which the load engine reaches the injected implementations: mediators
// over most of them, the download protocol and the thread pool as they are.
class ToviMediatorCenter {
public:
    ToviMediatorCenter(const ToviDependProtocol& depends, const std::string& downloadStorageRoot,
                       const std::string& kvStorageRoot, bool enableMultiProcess);
    ~ToviMediatorCenter();

    ToviMediatorCenter(const ToviMediatorCenter&) = delete;
    ToviMediatorCenter& operator=(const ToviMediatorCenter&) = delete;

    std::shared_ptr<ToviFileMediator> fileMediator;
    std::shared_ptr<ToviKVStorageFactoryMediator> kvStorageFactoryMediator;
    std::shared_ptr<VELKDownloadProtocol> downloadProtocol;
    std::shared_ptr<ToviLogMediator> logMediator;
    // Replaced once by the SDK centre with its own pool, before anything is dispatched.
    std::shared_ptr<VELKThreadPoolProtocol> threadPool;
    std::shared_ptr<ToviDownloadStorageMediator> downloadStorageMediator;
    std::shared_ptr<ToviAutoUnzipMediator> autoUnzipMediator;
};
