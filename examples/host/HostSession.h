#pragma once

// One run of the library for tovi-host: start it with the default implementations, run the loads
// of the command line one after another while the main thread draws their progress, print what
// each resource became, and stop it. Everything here runs on the main thread except the library's
// callbacks, which only record what they are told (on the board and in the load's answer).

#include <tovi/Tovi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConfigServerProbe.h"
#include "HostConsole.h"
#include "HostOptions.h"
#include "HostReport.h"
#include "ProgressBoard.h"

namespace tovi::host {

class HostSession {
public:
    // The roots in the options are used as they are (the caller makes them absolute); the server is
    // the one the library's configuration client reaches (a scene's order is read from it).
    HostSession(const HostOptions& options, const ServerUrl& server, HostConsole& console,
                std::shared_ptr<LogSink> log);
    // Stops the library if that has not been done.
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // initSDK in multi-process mode (other hosts may share the roots) and the facade of the options'
    // identity; false with problem set (nothing left running).
    bool start(std::string* problem);
    // Asks the server for the full configuration and waits for the answer, then says how many
    // resources are known. False when Ctrl-C came first.
    bool refreshConfiguration();
    // What is valid locally for the ids the command line names and every id the configuration
    // knows.
    void printLocalCopies();
    // One load of the command line, its bars and its outcome lines. False when Ctrl-C stopped it
    // (the library is stopped then).
    bool run(const LoadJob& job);
    // Waits, at most kRefreshWaitSeconds, for the checks the library started in the background
    // after answering from a local copy in lock mode (stopping the library would cancel them), and
    // says of each resource for which a newer version was stored. False when Ctrl-C came first
    // (the library is stopped then).
    bool waitForRefreshes();
    // destorySDK, once; the facade is let go.
    void stop();

    int succeeded() const { return succeeded_; }
    int failed() const { return failed_; }

private:
    class Answer;
    class JoiningThread;

    void startLoad(const LoadJob& job, const std::shared_ptr<Answer>& answer);
    // A batch or a scene, on a thread of the host's own: a batch blocks its calling thread until it
    // ends, and the main thread has to stay free to draw and to take Ctrl-C.
    void startBatch(const LoadJob& job, const std::shared_ptr<Answer>& answer, JoiningThread* worker);
    // The outcome lines of every resource the answer names (or the job named).
    void reportAnswer(const LoadJob& job, Answer& answer,
                      const std::map<std::string, int>& statuses, bool finished);
    // Draws until the answer has come; false when Ctrl-C came first.
    bool waitDrawing(Answer& answer);
    void draw(bool last);
    // The mode's local lookup: resWithId (which pins) in lock mode, else latestResWithId, and the
    // resource's status.
    LocalCopy localCopy(const std::string& resId, bool pinning);
    // The status of the copy a load has just answered with (and so validated), from the versions
    // alone: no file is read again.
    int statusAfterLoad(const std::string& resId, const ToviModel& model);
    // A scene's resource ids in the scene's order, as its server lists them; empty when it cannot say.
    std::vector<std::string> sceneOrder(const LoadJob& job);
    std::vector<std::string> knownIds();
    void report(const ResourceOutcome& outcome);

    const HostOptions options_;
    const ServerUrl server_;
    HostConsole& console_;
    const std::shared_ptr<LogSink> log_;
    const std::shared_ptr<ProgressBoard> board_;
    std::shared_ptr<ToviParam> param_;
    std::shared_ptr<Tovi> facade_;
    bool started_ = false;
    AnsiRenderer ansi_;
    PlainRenderer plain_;
    uint64_t drawnGeneration_ = 0;
    // The resources answered from a local copy in lock mode, with the version answered: the library
    // checks each of them in the background.
    std::map<std::string, int> refreshes_;
    int succeeded_ = 0;
    int failed_ = 0;
};

}  // namespace tovi::host
