#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovi/Tovi.h"
#include "tovi/ToviExport.h"
#include "tovi/ToviExtraParam.h"
#include "tovi/ToviLogMediator.h"
#include "tovi/ToviParam.h"

class ToviFileDownloader;

// The library's process-wide entry: the host starts and stops the library here, and every part of
// the library reaches the shared services through the getters. At most one centre runs at a time.
//
// initSDK and destorySDK are serialised with each other. A call made from inside the other (a host
// object called while the centre starts or stops calls back in on the same thread) returns at once;
// so does an initSDK made on one of the library's workers while another thread stops the SDK, since
// that thread is joining the worker.
class TOVI_EXPORT ToviCenter {
public:
    ToviCenter() = default;
    ToviCenter(const ToviCenter&) = default;
    ToviCenter(ToviCenter&&) = default;
    ToviCenter& operator=(const ToviCenter&) = default;
    ToviCenter& operator=(ToviCenter&&) = default;

    // Starts the library with the host's own parameter object (kept, not copied; its mediatorCenter
    // is set here). Does nothing while a centre runs. Throws std::runtime_error("invalid params")
    // when the parameters fail checkValid, and passes on what building the centre throws (a worker
    // that cannot start: std::system_error; an empty kvStorageRoot with no home directory to put
    // ".tovi-kv" in: std::runtime_error); in every case no centre is left behind.
    static void initSDK(const std::shared_ptr<ToviParam>& param);
    // Stops the library: the getters return null from the first step on, new pool tasks are dropped,
    // the downloads are cancelled (their completions never come), the queued tasks still run and the
    // workers are joined. Without a centre it does nothing. It may be called from inside any of the
    // host's callbacks, on any thread, and returns: it waits for no callback under way, and on one of
    // the library's workers it joins the other workers and returns; that worker ends when its task
    // returns.
    static void destorySDK();

    // The running centre, or null. Valid until destorySDK.
    static ToviCenter* getInstance();
    // The log mediator of the running centre, or null while none runs. The pointer stays valid for
    // the life of the process, also after the centre has let it go.
    static ToviLogMediator* logger();
    // The running centre's file download scheduler, or null. Valid until destorySDK.
    static ToviFileDownloader* fileDownloader();

    // The facade of an app identity: one per app id, target (1 "app", any other value "common") and
    // environment, made on the first request (which starts its configuration client, loads its caches
    // and cleans its storage) and kept until destorySDK; later requests get the same facade, whatever
    // their appKey and extra parameter. An empty app id or environment gives an empty handle; so does
    // one that is not a single plain file name (".", "..", a separator or a NUL in it), with an Error
    // line, and nothing is created or removed for it. The reference stays valid until destorySDK;
    // copy the shared pointer to keep the facade.
    // The configuration client reads the "common" tree for target 0 only: use 0 for "common".
    virtual std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                     const std::string& env, const uint32_t& target,
                                                     const std::shared_ptr<ToviExtraParam>& extraParam) = 0;
    // Target 1 ("app").
    virtual std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                     const std::string& env,
                                                     const std::shared_ptr<ToviExtraParam>& extraParam) = 0;
    // An empty extra parameter.
    virtual std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                     const std::string& env, const uint32_t& target) = 0;
    // Target 1 ("app") and an empty extra parameter.
    virtual std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                     const std::string& env) = 0;

protected:
    // Not virtual: the centre is only ever destroyed through its own type.
    ~ToviCenter() = default;
};
