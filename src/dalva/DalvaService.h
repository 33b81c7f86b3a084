#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dalva/DalvaConfig.h"
#include "dalva/DalvaData.h"
#include "dalva/DependencyInjector.h"
#include "dalva/IDataChangeListener.h"
#include "dalva/ILocalDataInitListener.h"

namespace dalva {

// Reply codes. Every code is 0 or positive: 0 ok, an HTTP status for an answer other than 200,
// and the three below.
inline constexpr int32_t kReplyOk = 0;
inline constexpr int32_t kReplyTransportFailure = 1;  // no response, or no server configured
inline constexpr int32_t kReplyUnreadableBody = 2;
inline constexpr int32_t kReplyDestroyed = 3;

// A remote-configuration client for one app identity (app id, target, environment), reading the
// static tree described in docs/configuration-wire-format.md over HTTP(S), and keeping what it
// learnt in a local data file under <root>/dalva/.
//
// Threads: one worker thread per service loads the local data, makes the requests one at a time,
// applies and persists their answers and calls the listeners. Each reply runs on a thread of its
// own, so a reply may block its thread without holding up the others.
//
// Promises:
//  - every request's reply is called exactly once: with its answer, or with kReplyDestroyed for a
//    request queued or in flight at Destroy, or with kReplyTransportFailure before Init;
//  - what an answer brings is applied and persisted before its reply runs, so SyncGet* in and after
//    the reply sees it;
//  - every init listener hears OnLocalDataInitComplete once, also one added after the load, and
//    before any reply of a request made after it was added.
class DalvaService {
public:
    // (code, the HTTP status of the answer or 0 when none came, the entries the answer carried)
    using Reply = std::function<void(int32_t code, int32_t httpStatus,
                                     const std::vector<std::shared_ptr<DalvaData>>& entries)>;
    using Properties = std::map<std::string, std::string>;

    DalvaService();
    // Destroys the service if that has not been done.
    ~DalvaService();
    DalvaService(const DalvaService&) = delete;
    DalvaService& operator=(const DalvaService&) = delete;

    // Starts the worker, which loads the local data of the config's identity from <root>/dalva/
    // (nothing is read or written when root is empty). The base URL comes from
    // <root>/dalva/endpoint.json, else the environment variable DALVA_BASE_URL; with neither the
    // service is offline: requests reply kReplyTransportFailure, local data is still served.
    // False when already initialised or destroyed.
    bool Init(const std::string& root, const DalvaConfig& config, const DependencyInjector& injector);

    // Stops the service at once: requests queued or in flight reply kReplyDestroyed, a transfer under
    // way is aborted, later requests reply kReplyDestroyed. Idempotent. Never waits out a network
    // time-out and never joins a thread that is inside a callback (also when called from one).
    void Destroy();

    // The entry held locally for the key, or null.
    std::shared_ptr<DalvaData> SyncGetDalvaDataByKey(const std::string& key);
    // Every entry held locally, by key.
    std::map<std::string, std::shared_ptr<DalvaData>> SyncGetDalvaAllDataMap();

    // The full data: authoritative, so keys it no longer lists are deleted. True when queued.
    bool RequestFullRemoteData(const Properties& properties, Reply reply);
    // One key: its answer sets that key; a 404 changes nothing.
    bool RequestSingleRemoteDataByKey(const std::string& key, const Properties& properties, Reply reply);
    // One scene: its entries are merged into the local data and passed to the reply in scene order.
    bool RequestBatchRemoteDataByScene(int64_t sceneId, const Properties& properties, Reply reply);

    // The service becomes the listener's owner.
    void AddDataChangeListener(const std::shared_ptr<IDataChangeListener>& listener);
    // Held weakly: a listener that is gone when its turn comes is skipped.
    void AddLocalDataInitListener(const std::shared_ptr<ILocalDataInitListener>& listener);

private:
    class State;
    std::shared_ptr<State> state_;
};

}  // namespace dalva
