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

    // Empty when usable, else the first problem found (code 10002).
    std::shared_ptr<ToviError> checkValid();
    static std::shared_ptr<ToviError> checkValidDepends(const ToviDependProtocol& depends);
    // Builds mediatorCenter from the injected objects; passes on what the mediators throw.
    void initMediatorCenter();

    std::string appVersion;
    std::string vorim;
    std::string deviceType;
    std::string systemVersion;
    ToviDependProtocol depends;
    bool dalvaConfigFlag = false;
    std::string downloadStorageRoot;
    std::string kvStorageRoot;  // empty: "<home>/.tovi-kv", home as for downloadStorageRoot (none: initSDK throws)
    bool callbackOnMainThread = false;
    bool batchDownloadInOrder = false;
    bool enableMultiProcess = false;
    bool cleanInMultiProcess = false;
    // Set by initSDK. The library reads and writes it atomically (std::atomic_load/atomic_store),
    // since work of a stopped SDK may still read it when the same object starts the SDK again; a host
    // that reads it while the library runs should do the same.
    std::shared_ptr<ToviMediatorCenter> mediatorCenter;
    int32_t dalvaConfigMode = 0;
    int32_t dalvaConfigNumber = 0;
};
