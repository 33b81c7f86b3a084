#include "dalva/DalvaServiceState.h"

#include <utility>

#include "dalva/Endpoint.h"
#include "dalva/HttpTransport.h"
#include "dalva/ProcessEnvironment.h"
#include "threads/LibraryThreads.h"

namespace dalva {

namespace {

// Log levels of ILog.
constexpr int32_t kDebug = 1;
constexpr int32_t kInfo = 2;
constexpr int32_t kWarn = 3;
constexpr int32_t kError = 4;

}  // namespace

const char* DalvaService::State::kindName(Kind kind) {
    switch (kind) {
        case Kind::Full: return "full data";
        case Kind::Key: return "key";
        case Kind::Scene: return "scene";
    }
    return "request";
}

std::string DalvaService::State::urlFor(const RemotePaths& paths, const Request& request) {
    switch (request.kind) {
        case Kind::Full: return paths.fullData(request.properties);
        case Kind::Key: return paths.item(request.key, request.properties);
        case Kind::Scene: return paths.scene(request.sceneId, request.properties);
    }
    return std::string();
}

bool DalvaService::State::init(const std::string& root, const DalvaConfig& config,
                               const DependencyInjector& injector) {
    auto setup = std::make_shared<Setup>(root, config);
    setup->log = injector.log;
    setup->transport = injector.transport ? injector.transport : std::make_shared<HttpTransport>();
    setup->environment = injector.environment ? injector.environment : std::make_shared<ProcessEnvironment>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (starting_ || initialised_ || stopping_) return false;
        starting_ = true;
        setup_ = setup;
    }
    // Written before the worker starts, so the log reads in order.
    log(setup->log, kInfo,
        "dalva: init appId=" + config.appId + " target=" + RemotePaths::targetName(config.targetFlag) +
            " env=" + RemotePaths::environmentName(config.environment) + " root=" + root);
    tovi::LibraryThreads& threads = tovi::LibraryThreads::instance();
    std::weak_ptr<State> weak = weak_from_this();
    const uint64_t stopper = threads.addStopper(tovi::LibraryThreads::StopStage::Services, [weak] {
        if (std::shared_ptr<State> state = weak.lock()) state->stop(false);
    });
    std::shared_ptr<State> self = shared_from_this();
    const uint64_t worker =
        threads.start(tovi::LibraryThreads::Kind::ConfigClient, [self, setup] { self->run(setup); });
    bool destroyedMeanwhile = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starting_ = false;
        if (worker != 0) {
            initialised_ = true;
            workerId_ = worker;
            stopperId_ = stopper;
            destroyedMeanwhile = stopping_;
        } else {
            setup_.reset();
        }
    }
    if (worker == 0) {
        threads.removeStopper(stopper);
        log(setup->log, kError, "dalva: no worker thread, not initialised");
        return false;
    }
    // A stop that came meanwhile (a listener may destroy the service before Init returns) saw no
    // worker to join; this one ends by itself on stopping_. The service did start.
    if (destroyedMeanwhile) threads.removeStopper(stopper);
    return true;
}

void DalvaService::State::stop(bool joinWorker) {
    std::vector<std::shared_ptr<Request>> taken;
    std::shared_ptr<const Setup> setup;
    std::vector<std::shared_ptr<IDataChangeListener>> changeListeners;
    std::vector<InitListener> initListeners;
    uint64_t worker = 0;
    uint64_t stopper = 0;
    bool mayJoin = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        if (inFlight_) taken.push_back(std::move(inFlight_));
        for (auto& queued : queue_) taken.push_back(std::move(queued));
        queue_.clear();
        setup = setup_;
        changeListeners.swap(changeListeners_);
        initListeners.swap(initListeners_);
        worker = workerId_;
        stopper = stopperId_;
        stopperId_ = 0;
        mayJoin = joinWorker && std::this_thread::get_id() != workerThread_ && callOuts_ == 0;
    }
    wake_.notify_all();
    if (setup && setup->transport) {
        try {
            setup->transport->Abort();
        } catch (...) {
        }
    }
    for (auto& request : taken) deliver(std::move(request->reply), kReplyDestroyed, 0, {});
    tovi::LibraryThreads& threads = tovi::LibraryThreads::instance();
    if (stopper != 0) threads.removeStopper(stopper);
    if (worker != 0 && mayJoin) {
        // Once stopping_ is set with no call-out under way the worker makes none: at most it
        // finishes a file write, then ends.
        threads.join(worker);
    }
    // Otherwise the worker is detached from this service: it is this very thread, or it is inside a
    // call-out (a transfer, a listener) that may be waiting for this thread. It holds only this
    // shared state (its setup, transport and data), starts no further call-out except a reply it
    // already took, and ends on stopping_; the library's thread table joins it, and waits for it
    // at unload.
    if (setup) log(setup->log, kInfo, "dalva: destroyed");
}

std::shared_ptr<DalvaData> DalvaService::State::get(const std::string& key) {
    std::shared_ptr<const DalvaData> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = data_.find(key);
        if (it != data_.end()) found = it->second;
    }
    // A copy: what the caller does with it never reaches the local data.
    return found ? std::make_shared<DalvaData>(*found) : nullptr;
}

std::map<std::string, std::shared_ptr<DalvaData>> DalvaService::State::all() {
    LocalDataFile::Entries snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot = data_;
    }
    std::map<std::string, std::shared_ptr<DalvaData>> out;
    for (const auto& [key, data] : snapshot) out.emplace_hint(out.end(), key, std::make_shared<DalvaData>(*data));
    return out;
}

bool DalvaService::State::request(Kind kind, const std::string& key, int64_t sceneId, const Properties& properties,
                                  Reply reply) {
    auto queued = std::make_shared<Request>();
    queued->kind = kind;
    queued->key = key;
    queued->sceneId = sceneId;
    queued->properties = properties;
    queued->reply = std::move(reply);
    int32_t code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            code = kReplyDestroyed;
        } else if (!initialised_) {
            code = kReplyTransportFailure;
        } else {
            queue_.push_back(std::move(queued));
            wake_.notify_all();
            return true;
        }
    }
    deliver(std::move(queued->reply), code, 0, {});
    return false;
}

void DalvaService::State::addDataChangeListener(const std::shared_ptr<IDataChangeListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // After a stop the listener is not kept; the caller's reference releases it outside this lock.
    if (!stopping_) changeListeners_.push_back(listener);
}

void DalvaService::State::addLocalDataInitListener(const std::shared_ptr<ILocalDataInitListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    std::vector<InitListener> kept;
    for (InitListener& entry : initListeners_) {
        if (entry.listener.expired()) continue;  // gone: nothing to call or compare
        if (!entry.listener.owner_before(listener) && !listener.owner_before(entry.listener)) return;  // known
        kept.push_back(std::move(entry));
    }
    kept.push_back({listener, false});
    initListeners_.swap(kept);
    if (loaded_) wake_.notify_all();  // a late listener hears it from the worker, before later replies
}

DalvaService::State::CallOut DalvaService::State::enterCallOut(bool evenWhenStopping) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != workerThread_) return CallOut::Uncounted;
    if (stopping_ && !evenWhenStopping) return CallOut::Skip;
    ++callOuts_;
    return CallOut::Counted;
}

void DalvaService::State::leaveCallOut(CallOut callOut) {
    if (callOut != CallOut::Counted) return;
    std::lock_guard<std::mutex> lock(mutex_);
    --callOuts_;
}

void DalvaService::State::log(const std::shared_ptr<ILog>& sink, int32_t level, const std::string& text) {
    if (!sink) return;
    const CallOut callOut = enterCallOut(false);
    if (callOut == CallOut::Skip) return;
    try {
        sink->Log(level, text);
    } catch (...) {
    }
    leaveCallOut(callOut);
}

void DalvaService::State::deliver(Reply reply, int32_t code, int32_t httpStatus,
                                  std::vector<std::shared_ptr<const DalvaData>> entries) {
    if (!reply) return;
    std::function<void()> task = [reply = std::move(reply), code, httpStatus, entries = std::move(entries)] {
        std::vector<std::shared_ptr<DalvaData>> copies;
        copies.reserve(entries.size());
        for (const auto& entry : entries) copies.push_back(std::make_shared<DalvaData>(*entry));
        try {
            reply(code, httpStatus, copies);
        } catch (...) {
            // A reply that throws has still been called; nothing more to do for it.
        }
    };
    if (tovi::LibraryThreads::instance().start(tovi::LibraryThreads::Kind::ConfigClient, std::move(task)) != 0) return;
    // No thread could be started: the reply runs here rather than never.
    const CallOut callOut = enterCallOut(true);
    task();
    task = nullptr;
    leaveCallOut(callOut);
}

void DalvaService::State::run(const std::shared_ptr<const Setup>& setup) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workerThread_ = std::this_thread::get_id();
    }
    bool rewriteFile = false;
    const std::optional<RemotePaths> paths = startUp(*setup, &rewriteFile);
    for (;;) {
        std::shared_ptr<Request> request;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] {
                if (stopping_ || !queue_.empty()) return true;
                for (const InitListener& entry : initListeners_) {
                    if (!entry.notified) return true;
                }
                return false;
            });
            if (stopping_) return;
            bool initDue = false;
            for (const InitListener& entry : initListeners_) initDue = initDue || !entry.notified;
            if (!initDue) {
                request = std::move(queue_.front());
                queue_.pop_front();
                inFlight_ = request;
            }
        }
        if (request) {
            handle(*setup, paths, &rewriteFile, request);
        } else {
            notifyInitListeners();
        }
    }
}

std::optional<RemotePaths> DalvaService::State::startUp(const Setup& setup, bool* rewriteFile) {
    std::string base;
    std::string source;
    if (setup.file.persistent()) {
        const std::string path = setup.file.folder() + "/" + Endpoint::kFileName;
        switch (Endpoint::readFile(path, &base)) {
            case Endpoint::FileResult::Usable:
                source = path;
                break;
            case Endpoint::FileResult::Unusable:
                log(setup.log, kWarn, "dalva: unusable endpoint file " + path);
                break;
            case Endpoint::FileResult::Missing:
                break;
        }
    }
    if (base.empty()) {
        std::optional<std::string> variable;
        const CallOut callOut = enterCallOut(false);
        if (callOut != CallOut::Skip) {
            try {
                variable = setup.environment->Get(Endpoint::kVariable);
            } catch (...) {
            }
        }
        leaveCallOut(callOut);
        if (variable && !variable->empty()) {
            base = RemotePaths::normalizeBase(*variable);
            if (base.empty()) log(setup.log, kWarn, std::string("dalva: unusable ") + Endpoint::kVariable);
            source = Endpoint::kVariable;
        }
    }
    std::optional<RemotePaths> paths;
    if (base.empty()) {
        log(setup.log, kInfo, "dalva: no server configured, offline");
    } else {
        paths.emplace(base, setup.config);
        log(setup.log, kInfo, "dalva: server " + base + " from " + source);
    }

    LocalDataFile::Entries loaded;
    std::string reason;
    const int32_t code = setup.file.load(&loaded, &reason);
    if (code != LocalDataFile::kLoadOk) {
        *rewriteFile = true;
        log(setup.log, kWarn,
            "dalva: local data unusable, starting empty: " + setup.file.path() + " code " + std::to_string(code) +
                " (" + reason + ")");
    } else if (setup.file.persistent()) {
        log(setup.log, kInfo,
            "dalva: local data " + setup.file.path() + " with " + std::to_string(loaded.size()) + " entries");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(loaded);
    initCode_ = code;
    loaded_ = true;
    return paths;
}

void DalvaService::State::notifyInitListeners() {
    std::vector<std::shared_ptr<ILocalDataInitListener>> due;
    int32_t code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (InitListener& entry : initListeners_) {
            if (entry.notified) continue;
            entry.notified = true;
            if (auto listener = entry.listener.lock()) due.push_back(std::move(listener));
        }
        code = initCode_;
    }
    const CallOut callOut = enterCallOut(false);
    if (callOut == CallOut::Skip) return;
    for (const auto& listener : due) {
        try {
            listener->OnLocalDataInitComplete(code);
        } catch (...) {
        }
    }
    due.clear();  // a listener's last reference may go here, still inside the call-out
    leaveCallOut(callOut);
}

void DalvaService::State::handle(const Setup& setup, const std::optional<RemotePaths>& paths, bool* rewriteFile,
                                 const std::shared_ptr<Request>& request) {
    int32_t code = kReplyTransportFailure;
    int32_t httpStatus = 0;
    std::vector<Change> changes;
    std::vector<std::shared_ptr<const DalvaData>> entries;
    if (!paths) {
        log(setup.log, kDebug, std::string("dalva: offline, ") + kindName(request->kind) + " not requested");
    } else {
        const std::string url = urlFor(*paths, *request);
        // The query holds property values: it stays out of the log.
        const std::string where = RemotePaths::withoutQuery(url);
        log(setup.log, kDebug, "dalva: GET " + where);
        // Counted like the other call-outs: Abort ends a transfer at once, but a stop does not rely
        // on it (nor on a name lookup, which nothing interrupts) and never waits for the transfer.
        TransportResponse response;
        const CallOut callOut = enterCallOut(false);
        if (callOut != CallOut::Skip) {
            try {
                response = setup.transport->Get(url);
            } catch (...) {
                response = TransportResponse();
            }
        }
        leaveCallOut(callOut);
        if (!response.received || response.status < 100 || response.status > 999) {
            // The reason comes from the transport, whose texts hold no query or user information.
            const std::string reason =
                response.received ? "unusable status " + std::to_string(response.status) : response.failure;
            log(setup.log, kError, "dalva: no response for " + where + (reason.empty() ? "" : ": " + reason));
        } else if (response.status != 200) {
            code = httpStatus = response.status;
            log(setup.log, kInfo, "dalva: status " + std::to_string(code) + " for " + where);
        } else {
            httpStatus = 200;
            AnswerReader::EntryList list;
            bool readable;
            if (request->kind == Kind::Key) {
                std::string value;
                readable = AnswerReader::readItem(response.body, &value);
                if (readable && !request->key.empty()) list.entries.push_back({request->key, std::move(value)});
            } else {
                readable = AnswerReader::readEntryList(response.body, &list);
            }
            response.body = std::string();
            if (!readable) {
                code = kReplyUnreadableBody;
                log(setup.log, kWarn, "dalva: unreadable body for " + where);
            } else {
                code = kReplyOk;
                LocalDataFile::Entries snapshot;
                bool save;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (inFlight_ != request) return;  // stopped meanwhile: answered, nothing applied
                    apply(*request, list, &changes, &entries);
                    bool dataChanged = false;
                    for (const Change& change : changes) dataChanged = dataChanged || change.type != Change::Type::Biz;
                    save = dataChanged || *rewriteFile;
                    if (save) snapshot = data_;
                }
                if (save) {
                    std::string errorText;
                    if (setup.file.save(snapshot, &errorText)) {
                        *rewriteFile = false;
                    } else {
                        log(setup.log, kError,
                            "dalva: local data not saved: " + setup.file.path() + ": " + errorText);
                    }
                }
                log(setup.log, kDebug,
                    "dalva: " + std::to_string(entries.size()) + " entries, " + std::to_string(changes.size()) +
                        " changes from " + where);
            }
        }
    }
    fireChanges(setup, changes);
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (inFlight_ != request) return;  // stopped meanwhile: already answered with kReplyDestroyed
        reply = std::move(request->reply);
        inFlight_.reset();
    }
    deliver(std::move(reply), code, httpStatus, std::move(entries));
}

void DalvaService::State::apply(const Request& request, const AnswerReader::EntryList& list,
                                std::vector<Change>* changes, std::vector<std::shared_ptr<const DalvaData>>* entries) {
    if (request.kind != Kind::Full) {
        for (const AnswerReader::Entry& entry : list.entries) setEntry(entry.key, entry.value, changes, entries);
        return;
    }
    // Authoritative: the answer is the whole data, so what it does not list goes.
    LocalDataFile::Entries next;
    for (const AnswerReader::Entry& entry : list.entries) {
        auto data = std::make_shared<DalvaData>();
        data->key = entry.key;
        data->value = entry.value;
        entries->push_back(data);
        next[entry.key] = std::move(data);  // a later duplicate wins
    }
    for (auto& [key, data] : next) {
        auto old = data_.find(key);
        if (old == data_.end()) {
            changes->push_back({Change::Type::Add, key, nullptr, data, {}});
        } else if (old->second->value != data->value) {
            changes->push_back({Change::Type::Modify, key, old->second, data, {}});
        }
    }
    for (const auto& [key, data] : data_) {
        if (next.count(key) == 0) changes->push_back({Change::Type::Delete, key, data, nullptr, {}});
    }
    data_.swap(next);
    if (list.hasBiz) changes->push_back({Change::Type::Biz, {}, nullptr, nullptr, list.biz});
}

void DalvaService::State::setEntry(const std::string& key, const std::string& value, std::vector<Change>* changes,
                                   std::vector<std::shared_ptr<const DalvaData>>* entries) {
    auto data = std::make_shared<DalvaData>();
    data->key = key;
    data->value = value;
    std::shared_ptr<const DalvaData> next = std::move(data);
    entries->push_back(next);
    auto it = data_.find(key);
    if (it == data_.end()) {
        data_.emplace(key, next);
        changes->push_back({Change::Type::Add, key, nullptr, next, {}});
    } else if (it->second->value != value) {
        changes->push_back({Change::Type::Modify, key, it->second, next, {}});
        it->second = next;
    }
}

void DalvaService::State::fireChanges(const Setup& setup, const std::vector<Change>& changes) {
    if (changes.empty()) return;
    std::vector<std::shared_ptr<IDataChangeListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners = changeListeners_;
    }
    if (listeners.empty()) return;
    const CallOut callOut = enterCallOut(false);
    if (callOut == CallOut::Skip) return;
    for (const Change& change : changes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        for (const auto& listener : listeners) {
            try {
                switch (change.type) {
                    case Change::Type::Add:
                        listener->OnDataAdd(change.key, std::make_shared<DalvaData>(*change.after));
                        break;
                    case Change::Type::Modify:
                        listener->OnDataChange(change.key, std::make_shared<DalvaData>(*change.before),
                                               std::make_shared<DalvaData>(*change.after));
                        break;
                    case Change::Type::Delete:
                        listener->OnDataDelete(change.key);
                        break;
                    case Change::Type::Biz:
                        listener->OnBizDataUpdate(change.biz);
                        break;
                }
            } catch (...) {
                // A listener's failure is its own; the others still hear the change. Logged after the
                // call-out below would make the log a nested call-out, so it is counted in this one.
                if (setup.log) {
                    try {
                        setup.log->Log(kError, "dalva: a data-change listener threw on key " + change.key);
                    } catch (...) {
                    }
                }
            }
        }
    }
    listeners.clear();
    leaveCallOut(callOut);
}

}  // namespace dalva
