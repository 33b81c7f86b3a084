#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovi/ToviDependProtocol.h"
#include "tovi/ToviError.h"
#include "tovi/ToviExport.h"

class ToviMediatorCenter;

// The host's configuration. The library keeps and reads the host's own object after initSDK;
// the host does not change it from then on.
class TOVI_EXPORT ToviParam {
public:
    ToviParam();
    ToviParam(const ToviParam& other);
    ToviParam(ToviParam&& other) noexcept;
    ToviParam& operator=(const ToviParam& other);
    ToviParam& operator=(ToviParam&& other) noexcept;
    ~ToviParam();

    // Empty when usable, else the first problem found (code 10002; docs/errors.md lists the texts).
    std::shared_ptr<ToviError> checkValid();
    // The part of checkValid that looks at the three required injected objects.
    static std::shared_ptr<ToviError> checkValidDepends(const ToviDependProtocol& depends);
    // Builds mediatorCenter from the injected objects; passes on what the mediators throw.
    void initMediatorCenter();

    // Required: the host's version, tested against each resource's app_min_ver..app_max_ver.
    std::string appVersion;
    // Required: the device identifier, handed to the configuration client.
    std::string vorim;
    // Required: the device type; only checked to be set.
    std::string deviceType;
    // Required: the operating system's version, handed to the configuration client.
    std::string systemVersion;
    // The injected objects; the storage factory, the file and the download protocol are required.
    ToviDependProtocol depends;
    // Handed unchanged to the configuration client's configuration (the built-in client only keeps it).
    bool dalvaConfigFlag = false;
    // Where resources are stored, below "tovi/<app id>/<app or common>/<env>/"; empty: the HOME directory.
    std::string downloadStorageRoot;
    // Where the configuration caches and the client's data (dalva/) are kept; empty: "<home>/.tovi-kv",
    // home as for downloadStorageRoot (no home at all: initSDK throws).
    std::string kvStorageRoot;
    // Deliver load callbacks through ToviUtil::toviRunBlockOnMainThread (it runs them at once, same thread).
    bool callbackOnMainThread = false;
    // A batch starts its downloads in ascending downloadOrder once every resource of it is ready to.
    bool batchDownloadInOrder = false;
    // Other processes share the roots: stores shared, resources locked across processes, no start-up cleaning.
    bool enableMultiProcess = false;
    // With enableMultiProcess, clean at start-up anyway (it may remove what another process still downloads).
    bool cleanInMultiProcess = false;
    // Set by initSDK. The library reads and writes it atomically (std::atomic_load/atomic_store),
    // since work of a stopped SDK may still read it when the same object starts the SDK again; a host
    // that reads it while the library runs should do the same.
    std::shared_ptr<ToviMediatorCenter> mediatorCenter;
    // The configuration client's mode: 1 and 2 are handed on, any other value as 0 (the built-in client only keeps it).
    int32_t dalvaConfigMode = 0;
    // Handed unchanged to the configuration client's configuration (the built-in client only keeps it).
    int32_t dalvaConfigNumber = 0;
};
