#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dalva/AnswerReader.h"
#include "dalva/DalvaService.h"
#include "dalva/LocalDataFile.h"
#include "dalva/RemotePaths.h"

namespace dalva {

// Everything of one service that its threads share. The service object, its worker and the unload
// stopper hold it; reply threads hold only their reply. Made with make_shared only.
//
// The worker owns the transport's Get, the local data file and the listener calls; the other
// threads only queue requests, read the local data and stop. A call-out of the worker (the
// transport, a listener, the log, the environment, a reply it runs itself) is counted in callOuts_,
// so that a stop never waits for a worker that may be waiting for the stopping thread, or for the
// network; once stopping_ is set the worker starts no call-out but a reply it already took.
class DalvaService::State : public std::enable_shared_from_this<DalvaService::State> {
public:
    enum class Kind { Full, Key, Scene };

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool init(const std::string& root, const DalvaConfig& config, const DependencyInjector& injector);
    // Idempotent. Answers what is queued or in flight with kReplyDestroyed, aborts the transport and
    // joins the worker when joinWorker is set and that is safe (not the worker itself, not while the
    // worker is in a call-out); otherwise the worker ends by itself.
    void stop(bool joinWorker);

    std::shared_ptr<DalvaData> get(const std::string& key);
    std::map<std::string, std::shared_ptr<DalvaData>> all();

    bool request(Kind kind, const std::string& key, int64_t sceneId, const Properties& properties, Reply reply);

    void addDataChangeListener(const std::shared_ptr<IDataChangeListener>& listener);
    void addLocalDataInitListener(const std::shared_ptr<ILocalDataInitListener>& listener);

private:
    // What Init fixed; never changed afterwards.
    struct Setup {
        Setup(const std::string& root, const DalvaConfig& config) : config(config), file(root, config) {}
        DalvaConfig config;
        LocalDataFile file;
        std::shared_ptr<ILog> log;
        std::shared_ptr<ITransport> transport;
        std::shared_ptr<IEnvironment> environment;
    };

    struct Request {
        Kind kind = Kind::Full;
        std::string key;
        int64_t sceneId = 0;
        Properties properties;
        Reply reply;
    };

    // One event for the data-change listeners.
    struct Change {
        enum class Type { Add, Modify, Delete, Biz };
        Type type;
        std::string key;
        std::shared_ptr<const DalvaData> before;
        std::shared_ptr<const DalvaData> after;
        std::string biz;
    };

    struct InitListener {
        std::weak_ptr<ILocalDataInitListener> listener;
        bool notified = false;
    };

    // How the worker's own call-out is counted.
    enum class CallOut { Skip, Counted, Uncounted };

    static const char* kindName(Kind kind);
    static std::string urlFor(const RemotePaths& paths, const Request& request);

    void run(const std::shared_ptr<const Setup>& setup);
    std::optional<RemotePaths> startUp(const Setup& setup, bool* rewriteFile);
    void notifyInitListeners();
    void handle(const Setup& setup, const std::optional<RemotePaths>& paths, bool* rewriteFile,
                const std::shared_ptr<Request>& request);
    // Applies an answer to data_ (held), filling changes and the reply's entries.
    void apply(const Request& request, const AnswerReader::EntryList& list, std::vector<Change>* changes,
               std::vector<std::shared_ptr<const DalvaData>>* entries);
    void setEntry(const std::string& key, const std::string& value, std::vector<Change>* changes,
                  std::vector<std::shared_ptr<const DalvaData>>* entries);
    void fireChanges(const Setup& setup, const std::vector<Change>& changes);
    // Runs the reply on a thread of its own (or, failing that, on this thread).
    void deliver(Reply reply, int32_t code, int32_t httpStatus, std::vector<std::shared_ptr<const DalvaData>> entries);

    // On the worker: counts the call-out, or says to skip it once stopping (unless it must run).
    CallOut enterCallOut(bool evenWhenStopping);
    void leaveCallOut(CallOut callOut);
    void log(const std::shared_ptr<ILog>& sink, int32_t level, const std::string& text);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<const Setup> setup_;  // guarded by mutex_
    bool starting_ = false;               // guarded by mutex_
    bool initialised_ = false;            // guarded by mutex_
    bool stopping_ = false;               // guarded by mutex_
    bool loaded_ = false;                 // guarded by mutex_
    int32_t initCode_ = 0;                // guarded by mutex_
    uint64_t workerId_ = 0;               // guarded by mutex_
    uint64_t stopperId_ = 0;              // guarded by mutex_
    std::thread::id workerThread_;        // guarded by mutex_
    int callOuts_ = 0;                    // guarded by mutex_
    std::deque<std::shared_ptr<Request>> queue_;  // guarded by mutex_
    std::shared_ptr<Request> inFlight_;           // guarded by mutex_
    LocalDataFile::Entries data_;                 // guarded by mutex_
    std::vector<std::shared_ptr<IDataChangeListener>> changeListeners_;  // guarded by mutex_
    std::vector<InitListener> initListeners_;                            // guarded by mutex_
};

}  // namespace dalva
