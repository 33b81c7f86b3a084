#include "HostReport.h"

#include <filesystem>
#include <system_error>

#include "tovi/ToviLocalResStatus.h"

namespace tovi::host {

std::string ReportFormatter::relativeTo(const std::string& path, const std::string& folder) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || path.compare(0, base.size(), base) != 0) return path;
    if (path.size() == base.size()) return ".";
    if (base == "/") return path.substr(1).empty() ? "." : path.substr(1);
    if (path[base.size()] != '/') return path;  // /a/bc is not below /a/b
    const std::string rest = path.substr(base.size() + 1);
    return rest.empty() ? "." : rest;
}

std::string ReportFormatter::shown(const std::string& path) {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    return error ? path : relativeTo(path, current.string());
}

std::string ReportFormatter::statusText(int status) {
    const char* name = "unknown";
    switch (static_cast<ToviLocalResStatus>(status)) {
        case ToviLocalResStatus::Current: name = "current"; break;
        case ToviLocalResStatus::NotDownloaded: name = "not downloaded"; break;
        case ToviLocalResStatus::Outdated: name = "outdated"; break;
        case ToviLocalResStatus::Rejected: name = "rejected"; break;
        case ToviLocalResStatus::FileInvalid: name = "local file bad"; break;
        case ToviLocalResStatus::NotFound: name = "nothing known"; break;
        case ToviLocalResStatus::LocalNewer: name = "local copy newer than the server's"; break;
    }
    return std::string(name) + " (" + std::to_string(status) + ")";
}

std::string ReportFormatter::beforeLine(const LocalCopy& copy) {
    std::string line = "  " + copy.id + ": ";
    if (copy.valid) {
        line += "valid local copy, version " + std::to_string(copy.version);
    } else {
        line += "no valid local copy";
    }
    return line + ", status " + statusText(copy.status);
}

std::string ReportFormatter::jobTitle(const LoadJob& job, LoadMode mode) {
    std::string what;
    switch (job.kind) {
        case LoadJob::Kind::Single: what = "load "; break;
        case LoadJob::Kind::Batch: what = "batch "; break;
        case LoadJob::Kind::Scene: what = "scene "; break;
    }
    for (size_t i = 0; i < job.ids.size(); ++i) what += (i > 0 ? ", " : "") + job.ids[i];
    return "== " + what + " (" + loadModeName(mode) + ") ==";
}

std::vector<std::string> ReportFormatter::outcomeLines(const ResourceOutcome& outcome) {
    std::vector<std::string> lines;
    if (outcome.ok) {
        std::string how = outcome.fromLocalCopy ? "answered from the local copy, no download"
                          : outcome.downloaded  ? "downloaded"
                                                : "loaded";
        lines.push_back(outcome.id + ": ok, version " + std::to_string(outcome.version) + ", " + how);
        lines.push_back("  path: " + outcome.path);
    } else {
        if (outcome.hasError) {
            lines.push_back(failureLine(outcome.id, outcome.code, outcome.errorText));
        } else {
            lines.push_back(outcome.id + ": failed: the load ended without a local copy");
        }
        if (outcome.hasModel) {
            lines.push_back("  older local copy: version " + std::to_string(outcome.version) + ", path " +
                            outcome.path);
        }
    }
    lines.push_back("  status: " + statusText(outcome.status));
    return lines;
}

std::string ReportFormatter::failureLine(const std::string& id, int code, const std::string& text) {
    return id + ": failed, code " + std::to_string(code) + ": " + text;
}

std::string ReportFormatter::stoppedLine(const std::string& id) {
    return id + ": stopped by Ctrl-C before it answered";
}

std::string ReportFormatter::thrownLine(const std::string& what, const std::string& text) {
    return what + ": failed: " + text;
}

std::string ReportFormatter::unreachableLine(const std::string& base, const std::string& problem) {
    return "cannot reach the configuration server at " + base + ": " + problem;
}

std::string ReportFormatter::summaryLine(int ok, int failed) {
    return "done: " + std::to_string(ok) + (ok == 1 ? " resource" : " resources") + " ok, " + std::to_string(failed) +
           " failed";
}

std::string ReportFormatter::newerStoredLine(const std::string& id, int version) {
    return id + ": a newer version (" + std::to_string(version) + ") was stored for the next run";
}

std::string ReportFormatter::refreshUnfinishedLine(const std::string& id, int seconds) {
    return id + ": the background check did not end within " + std::to_string(seconds) + " s; stopped it";
}

std::string ReportFormatter::unusableRootLine(const std::string& option, const std::string& root,
                                              const std::string& problem) {
    return "tovi-host: " + option + " " + root + " cannot be used: " + problem;
}

}  // namespace tovi::host
