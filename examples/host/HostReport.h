#pragma once

// Every text tovi-host prints about a load, in one place: what was valid locally before, each
// resource's outcome, the one-line problems. Plain data in, lines out (no newline at the end), so
// a test compares against the same functions the program uses.

#include <string>
#include <vector>

#include "HostOptions.h"

namespace tovi::host {

// A resource's valid local copy as a lookup found it (resWithId or latestResWithId) and its status
// (resStatusWithId, a ToviLocalResStatus value).
struct LocalCopy {
    std::string id;
    bool valid = false;
    int version = 0;
    std::string path;
    int status = 0;
};

// How one resource's load ended, as the host saw it.
struct ResourceOutcome {
    std::string id;
    bool ok = false;
    bool hasError = false;
    int code = 0;
    std::string errorText;
    bool hasModel = false;
    int version = 0;
    std::string path;  // the model's getLocalPath()
    int status = 0;    // resStatusWithId after the load
    // The answer is the copy that was already valid locally before this load.
    bool fromLocalCopy = false;
    // A download of the resource was seen during this load.
    bool downloaded = false;
};

class ReportFormatter {
public:
    // A path as the host shows it: relative to folder when it lies below it ("." for the folder
    // itself), else as it is. Paths are shown relative to the working directory, so a run from a
    // project's folder prints paths that hold on every machine.
    static std::string relativeTo(const std::string& path, const std::string& folder);
    // relativeTo the current working directory.
    static std::string shown(const std::string& path);

    static constexpr const char* kInterruptedLine = "interrupted: stopping the loads";
    static constexpr const char* kStoppedLine = "stopped by Ctrl-C";

    // "current (0)", "not downloaded (1)", ...; "unknown (n)" outside the table.
    static std::string statusText(int status);
    // "  skin: valid local copy, version 1, status current (0)" or "  skin: no valid local copy,
    // status not downloaded (1)".
    static std::string beforeLine(const LocalCopy& copy);
    // "== load skin (lock) ==", "== batch a, b (latest) ==", "== scene 42 (lock) ==".
    static std::string jobTitle(const LoadJob& job, LoadMode mode);
    // The outcome's first line ("skin: ok, version 1, downloaded", "<id>: failed, code <n>: <text>"),
    // then indented lines with the path and the status.
    static std::vector<std::string> outcomeLines(const ResourceOutcome& outcome);
    // "<id>: failed, code <n>: <text>"
    static std::string failureLine(const std::string& id, int code, const std::string& text);
    // "<id>: stopped by Ctrl-C before it answered"
    static std::string stoppedLine(const std::string& id);
    // "<what>: failed: <text>", for a load call that threw.
    static std::string thrownLine(const std::string& what, const std::string& text);
    // "cannot reach the configuration server at <base>: <problem>"
    static std::string unreachableLine(const std::string& base, const std::string& problem);
    // "done: 3 resources ok, 1 failed"
    static std::string summaryLine(int ok, int failed);
    // "<id>: a newer version (<version>) was stored for the next run"
    static std::string newerStoredLine(const std::string& id, int version);
    // "<id>: the background check did not end within <seconds> s; stopped it"
    static std::string refreshUnfinishedLine(const std::string& id, int seconds);
    // "tovi-host: <option> <root> cannot be used: <problem>"
    static std::string unusableRootLine(const std::string& option, const std::string& root,
                                        const std::string& problem);
};

}  // namespace tovi::host
