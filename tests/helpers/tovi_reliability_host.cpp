// A host process for the several-process and crash tests: it starts the whole library as a host does
// (initSDK with the default downloader, zip extractor and key-value storage, our configuration client
// reading the tree at --url) and obeys one command per line on standard input.
//
//   tovi_reliability_host --res ROOT --kv ROOT --url BASE --app ID --env ENV --log FILE [--multi] [--clean]
//
// --multi sets enableMultiProcess, --clean sets cleanInMultiProcess. Standard output carries only the
// replies, each starting with "@"; the library's log lines and whatever the store prints go to FILE.
//
//   start                      initSDK and the facade (its caches load, its cleaner runs); "@started"
//   gate FIFO                  opens FIFO, replies "@armed", then waits until its last writer closes
//                              it; "@released"
//   load latest|lock|realtime ID...
//                              one load per id, all at once; per completion "@loaded ID ok VERSION
//                              PATH" ("- -" when no model came) or "@loaded ID fail CODE TEXT",
//                              then "@loads-done COUNT". While they run: "@downloading ID" once at the
//                              first progress of a transfer, "@unzipping ID" once when its unzip starts
//   batch ID...                one batch load of the latest versions; "@loaded ..." per id, then
//                              "@loads-done COUNT"
//   res ID...                  resWithId(ID, true): "@res ID VERSION PATH" or "@res ID none"
//   status ID...               "@status ID NUMBER" (resStatusWithId)
//   await ID VERSION           asks latestResWithId every few milliseconds until it answers VERSION;
//                              "@await ID ok" or, after the guard, "@await ID timeout LAST"
//   update                     a full configuration update; "@updated COUNT"
//   exit                       (or the end of input) destorySDK and end

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/TestParam.h"
#include "tovi/Tovi.h"
#include "tovi/ToviCenter.h"

namespace {

// How long the host waits for its own loads before it reports them as hung; the test's own guard
// is shorter for single lines, so this only keeps a stuck child from waiting for ever.
constexpr std::chrono::seconds kLoadGuard{120};
constexpr std::chrono::seconds kAwaitGuard{20};

FILE* gReplies = nullptr;
std::mutex gReplyMutex;

void reply(const std::string& text) {
    std::lock_guard<std::mutex> lock(gReplyMutex);
    std::fputs(("@" + text + "\n").c_str(), gReplies);
    std::fflush(gReplies);
}

// Writes the library's lines into the log file that standard output now points at.
class FileLogger : public VELKLogProtocol {
public:
    void log(VELKLogLevel level, const std::string& tag, const char*, const char* function, int,
             const std::string& message, ...) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stdout, "%d %s %s %s\n", static_cast<int>(level), tag.c_str(), function ? function : "",
                     message.c_str());
        std::fflush(stdout);
    }
    void setLogLevel(VELKLogLevel) override {}
    void flushLog() override {}

private:
    std::mutex mutex_;
};

struct Options {
    std::string resRoot;
    std::string kvRoot;
    std::string url;
    std::string appId;
    std::string env;
    std::string logFile;
    bool multiProcess = false;
    bool clean = false;
};

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        bool ok = true;
        if (flag == "--res") {
            ok = value(&options->resRoot);
        } else if (flag == "--kv") {
            ok = value(&options->kvRoot);
        } else if (flag == "--url") {
            ok = value(&options->url);
        } else if (flag == "--app") {
            ok = value(&options->appId);
        } else if (flag == "--env") {
            ok = value(&options->env);
        } else if (flag == "--log") {
            ok = value(&options->logFile);
        } else if (flag == "--multi") {
            options->multiProcess = true;
        } else if (flag == "--clean") {
            options->clean = true;
        } else {
            ok = false;
        }
        if (!ok) return false;
    }
    return !options->resRoot.empty() && !options->kvRoot.empty() && !options->url.empty() &&
           !options->appId.empty() && !options->env.empty() && !options->logFile.empty();
}

std::string describe(const std::shared_ptr<ToviModel>& model) {
    if (!model) return "none";
    return std::to_string(model->version) + " " + model->getLocalPath();
}

// The VERSION PATH of a "@loaded ... ok" line.
std::string loadedText(const std::shared_ptr<ToviModel>& model) { return model ? describe(model) : "- -"; }

std::string errorText(const std::shared_ptr<ToviError>& error) {
    if (!error) return "0 -";
    auto info = error->userInfo();
    std::string text = error->localizedDescription();
    if (text.empty() && info.count("message")) text = info["message"];
    return std::to_string(error->code()) + " " + text;
}

// Counts the completions of one command's loads and reports each as it comes. Held by the callbacks
// too, which may outlive a wait that gave up.
class LoadSet : public std::enable_shared_from_this<LoadSet> {
public:
    Tovi::ProgressBlock progress(const std::string& id) {
        std::shared_ptr<LoadSet> self = shared_from_this();
        return [self, id](float value) {
            std::string event;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (value > 0.5f && value < 0.8f && self->downloading_.insert(id).second) event = "downloading " + id;
                if (value > 0.89f && value < 0.91f && self->unzipping_.insert(id).second) event = "unzipping " + id;
            }
            if (!event.empty()) reply(event);
        };
    }
    Tovi::CompletedBlock completion(const std::string& id) {
        std::shared_ptr<LoadSet> self = shared_from_this();
        return [self, id](bool success, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model) {
            if (success) {
                reply("loaded " + id + " ok " + loadedText(model));
            } else {
                reply("loaded " + id + " fail " + errorText(error));
            }
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->done_;
            self->changed_.notify_all();
        };
    }
    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLoadGuard, [&] { return done_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int done_ = 0;                       // guarded by mutex_
    std::set<std::string> downloading_;  // guarded by mutex_
    std::set<std::string> unzipping_;    // guarded by mutex_
};

std::vector<std::string> rest(std::istringstream& words) {
    std::vector<std::string> out;
    std::string word;
    while (words >> word) out.push_back(word);
    return out;
}

void runLoads(const std::shared_ptr<Tovi>& tovi, const std::string& mode, const std::vector<std::string>& ids) {
    auto loads = std::make_shared<LoadSet>();
    for (const std::string& id : ids) {
        if (mode == "lock") {
            tovi->loadWithId(id, loads->progress(id), loads->completion(id));
        } else if (mode == "realtime") {
            tovi->loadRealtimeLatestWithId(id, loads->progress(id), loads->completion(id));
        } else {
            tovi->loadLatestWithId(id, loads->progress(id), loads->completion(id));
        }
    }
    reply(loads->waitFor(static_cast<int>(ids.size())) ? "loads-done " + std::to_string(ids.size()) : "loads-hung");
}

// One full configuration update, waited for; its completion may come after a wait that gave up.
void update(const std::shared_ptr<Tovi>& tovi) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;  // guarded by mutex
        size_t count = 0;       // guarded by mutex
    };
    auto state = std::make_shared<State>();
    tovi->updateAllConfigsWithCompleted([state](std::map<std::string, std::shared_ptr<ToviModel>> models) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->count = models.size();
        state->finished = true;
        state->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->done.wait_for(lock, kLoadGuard, [&] { return state->finished; })) {
        reply("updated " + std::to_string(state->count));
    } else {
        reply("update-hung");
    }
}

void runBatch(const std::shared_ptr<Tovi>& tovi, const std::vector<std::string>& ids) {
    // The batch blocks this thread until it completes.
    tovi->batchLoadLatestWithIds(
        ids, nullptr,
        [&ids](bool, std::map<std::string, std::shared_ptr<ToviError>> errors,
               std::map<std::string, std::shared_ptr<ToviModel>> models) {
            for (const std::string& id : ids) {
                if (models.count(id)) {
                    reply("loaded " + id + " ok " + loadedText(models[id]));
                } else {
                    reply("loaded " + id + " fail " + errorText(errors.count(id) ? errors[id] : nullptr));
                }
            }
        });
    reply("loads-done " + std::to_string(ids.size()));
}

void await(const std::shared_ptr<Tovi>& tovi, const std::string& id, int version) {
    const auto deadline = std::chrono::steady_clock::now() + kAwaitGuard;
    std::string last = "none";
    while (std::chrono::steady_clock::now() < deadline) {
        std::shared_ptr<ToviModel> model = tovi->latestResWithId(id, true);
        if (model && model->version == version) {
            reply("await " + id + " ok");
            return;
        }
        last = model ? std::to_string(model->version) : "none";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reply("await " + id + " timeout " + last);
}

void gate(const std::string& fifo) {
    // The test holds the FIFO open for writing, so this open does not wait.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reply("gate-failed");
        return;
    }
    reply("armed");
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::close(fd);
    reply("released");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: tovi_reliability_host --res ROOT --kv ROOT --url BASE --app ID --env ENV "
                             "--log FILE [--multi] [--clean]\n");
        return 2;
    }
    // Replies keep the original standard output; everything else printed goes to the log file.
    gReplies = tovi::test::takeStandardOutput(options.logFile);
    if (!gReplies) return 2;
    // Read by the configuration client when it starts; set before any thread runs.
    ::setenv("DALVA_BASE_URL", options.url.c_str(), 1);

    std::shared_ptr<ToviParam> param =
        tovi::test::makeDefaultPartsParam(options.resRoot, options.kvRoot, std::make_shared<FileLogger>());
    param->vorim = "device-" + std::to_string(::getpid());
    param->enableMultiProcess = options.multiProcess;
    param->cleanInMultiProcess = options.clean;

    std::shared_ptr<Tovi> tovi;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "start") {
            ToviCenter::initSDK(param);
            tovi = ToviCenter::getInstance()->instanceWithAppId(options.appId, "key", options.env);
            reply(tovi ? "started" : "start-failed");
        } else if (command == "gate") {
            std::string fifo;
            words >> fifo;
            gate(fifo);
        } else if (command == "load" && tovi) {
            std::string mode;
            words >> mode;
            runLoads(tovi, mode, rest(words));
        } else if (command == "batch" && tovi) {
            runBatch(tovi, rest(words));
        } else if (command == "res" && tovi) {
            for (const std::string& id : rest(words)) reply("res " + id + " " + describe(tovi->resWithId(id, true)));
        } else if (command == "status" && tovi) {
            for (const std::string& id : rest(words)) {
                reply("status " + id + " " + std::to_string(tovi->resStatusWithId(id)));
            }
        } else if (command == "await" && tovi) {
            std::string id;
            int version = 0;
            words >> id >> version;
            await(tovi, id, version);
        } else if (command == "update" && tovi) {
            update(tovi);
        } else if (command == "exit") {
            break;
        } else {
            reply("unknown " + command);
        }
    }
    tovi.reset();
    ToviCenter::destorySDK();
    return 0;
}
