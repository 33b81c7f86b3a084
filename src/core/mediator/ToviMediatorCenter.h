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

class ToviParam;

// Why a mediator centre cannot be built without a key-value root.
inline constexpr const char* kNoKvStorageRootText =
    "no key-value storage root: kvStorageRoot is empty and no home directory is known";

// The one object through which the load engine reaches the injected implementations: mediators
// over most of them, the download protocol and the thread pool as they are.
class ToviMediatorCenter {
public:
    // kvStorageRoot is the root in effect (effectiveKvStorageRoot). An empty one is refused with
    // std::runtime_error(kNoKvStorageRootText) before the storage factory is initialised: the stores
    // would land in the file system's root.
    ToviMediatorCenter(const ToviDependProtocol& depends, const std::string& downloadStorageRoot,
                       const std::string& kvStorageRoot, bool enableMultiProcess);
    ~ToviMediatorCenter();

    ToviMediatorCenter(const ToviMediatorCenter&) = delete;
    ToviMediatorCenter& operator=(const ToviMediatorCenter&) = delete;

    std::shared_ptr<ToviFileMediator> fileMediator;
    std::shared_ptr<ToviKVStorageFactoryMediator> kvStorageFactoryMediator;
    std::shared_ptr<VELKDownloadProtocol> downloadProtocol;
    std::shared_ptr<ToviLogMediator> logMediator;
    // Replaced once by the SDK centre with its own pool, before the centre is set on the parameters.
    std::shared_ptr<VELKThreadPoolProtocol> threadPool;
    std::shared_ptr<ToviDownloadStorageMediator> downloadStorageMediator;
    std::shared_ptr<ToviAutoUnzipMediator> autoUnzipMediator;
    // The key-value root the storage factory was initialised with; the configuration client gets the
    // same one.
    std::string kvStorageRoot;
};

// The key-value root in effect: the configured one, or when that is empty the folder ".tovi-kv" in
// home (the directory an empty download root stands for); "" when both are empty.
std::string effectiveKvStorageRoot(const std::string& configured, const std::string& home);

// A parameter object's mediator centre. The library reads and writes ToviParam::mediatorCenter only
// through these two, atomically: work of a stopped SDK may still read it while the host starts the
// SDK again with the same object, which replaces it. Read once into a local where a site needs
// several members, so they all come from one centre.
std::shared_ptr<ToviMediatorCenter> mediatorsOf(const ToviParam& param);
void setMediators(ToviParam& param, std::shared_ptr<ToviMediatorCenter> center);
// A new centre over the parameters' injected objects and roots (the key-value root in effect, with
// ToviFileHelper::homeDirectory); passes on what the constructor and the mediators throw.
std::shared_ptr<ToviMediatorCenter> buildMediatorCenter(const ToviParam& param);
