#pragma once

#include <memory>

#include "tovi/ToviAutoUnzipProtocol.h"
#include "tovi/ToviDownloadStorageProtocol.h"
#include "tovi/ToviExport.h"
#include "tovi/ToviKVStorageFactoryProtocol.h"
#include "tovi/VELKDownloadProtocol.h"
#include "tovi/VELKFileProtocol.h"
#include "tovi/VELKLogProtocol.h"
#include "tovi/VELKThreadPoolProtocol.h"

// The objects a host injects. The first three are required.
struct TOVI_EXPORT ToviDependProtocol {
    ToviDependProtocol();
    ToviDependProtocol(const ToviDependProtocol& other);
    ToviDependProtocol& operator=(const ToviDependProtocol& other);
    ToviDependProtocol& operator=(ToviDependProtocol&& other) noexcept;
    ~ToviDependProtocol();

    std::shared_ptr<ToviKVStorageFactoryProtocol> kvStorageFactory;
    std::shared_ptr<VELKFileProtocol> fileProtocol;
    std::shared_ptr<VELKDownloadProtocol> downloadProtocol;
    std::shared_ptr<VELKThreadPoolProtocol> threadPool;
    std::shared_ptr<VELKLogProtocol> logProtocol;
    std::shared_ptr<ToviDownloadStorageProtocol> downloadStorageDelegate;
    std::shared_ptr<ToviAutoUnzipProtocol> autoUnzipDelegate;
};
