// tovi-host: loads resources through the Tovi library as a host application would, and shows where
// they landed. See --help.

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ConfigServerProbe.h"
#include "EndpointFile.h"
#include "HostConsole.h"
#include "HostOptions.h"
#include "HostReport.h"
#include "HostSession.h"
#include "InterruptWatch.h"
#include "StorageRoots.h"

namespace {

using namespace tovi::host;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitCommandLine = 2;
constexpr int kExitInterrupted = 130;

std::string absolute(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

int commandLineProblem(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return kExitCommandLine;
}

int runLoads(const HostOptions& options, const std::string& server, const ServerUrl& url,
             const std::shared_ptr<LogSink>& log, HostConsole& console) {
    const bool quiet = options.verbosity == Verbosity::Quiet;
    std::string problem;
    log->writeLine("---- tovi-host: app " + options.appId + ", env " + options.env + ", server " + server);
    if (!options.server.empty() && !EndpointFile::write(options.kvRoot, server, &problem)) {
        console.problem("tovi-host: " + problem);
        return kExitFailed;
    }
    if (!quiet) {
        console.print("tovi-host: app " + options.appId + ", env " + options.env + ", server " + server + ", mode " +
                      loadModeName(options.mode));
        console.print("  resources in " + ReportFormatter::shown(options.resRoot) + ", caches in " +
                      ReportFormatter::shown(options.kvRoot) + ", log " + ReportFormatter::shown(options.logFile));
    }

    // One look before the library starts: a server that is not there is said once, here. The loads
    // still run, since valid local copies can answer without it.
    const std::string treePath = ConfigServerProbe::treePath(url, options.appId, options.target, options.env);
    const ProbeResult probe = ConfigServerProbe::probe(url, treePath);
    if (probe.outcome == ProbeResult::Outcome::Unreachable) {
        const std::string line = ReportFormatter::unreachableLine(server, probe.problem);
        log->writeLine(line);
        console.problem(line);
    } else if (probe.httpStatus != 200) {
        console.problem("tovi-host: the configuration server at " + server + " answered " +
                        std::to_string(probe.httpStatus) + " for " + treePath);
    }

    HostSession session(options, url, console, log);
    if (!session.start(&problem)) {
        console.problem("tovi-host: " + problem);
        return kExitFailed;
    }
    bool interrupted = !session.refreshConfiguration();
    if (!interrupted) session.printLocalCopies();
    for (const LoadJob& job : options.jobs) {
        if (interrupted) break;
        interrupted = !session.run(job);
    }
    if (!interrupted) interrupted = !session.waitForRefreshes();
    session.stop();

    if (interrupted) {
        console.print(ReportFormatter::kStoppedLine);
        return kExitInterrupted;
    }
    console.print(ReportFormatter::summaryLine(session.succeeded(), session.failed()));
    return session.failed() > 0 ? kExitFailed : kExitOk;
}

int runHost(HostOptions options) {
    options.resRoot = absolute(options.resRoot);
    options.kvRoot = absolute(options.kvRoot);
    options.logFile = absolute(options.logFile);

    // Without --server, the server a run before named under the same roots.
    const std::string server = options.server.empty() ? EndpointFile::read(options.kvRoot) : options.server;
    if (server.empty()) {
        return commandLineProblem("tovi-host: no configuration server is known for " + ReportFormatter::shown(options.kvRoot) +
                                  "; give --server <base URL>; see --help");
    }
    ServerUrl url;
    if (!ServerUrl::parse(server, &url)) {
        return commandLineProblem("tovi-host: " + server + " is no usable server URL; see --help");
    }

    auto log = std::make_shared<LogSink>();
    std::string problem;
    if (!log->open(options.logFile, &problem)) return commandLineProblem("tovi-host: " + problem);
    HostConsole console;
    if (!console.open(*log, &problem)) {
        std::fprintf(stderr, "tovi-host: %s\n", problem.c_str());
        return kExitFailed;
    }
    // Said here, before any load, rather than by failing loads later.
    bool usable = true;
    for (const auto& root : {std::make_pair("--res-root", options.resRoot), std::make_pair("--kv-root", options.kvRoot)}) {
        const std::string why = StorageRoots::problem(root.second);
        if (why.empty()) continue;
        const std::string line = ReportFormatter::unusableRootLine(root.first, ReportFormatter::shown(root.second), why);
        log->writeLine(line);
        console.problem(line);
        usable = false;
    }
    if (!usable) return kExitFailed;
    try {
        return runLoads(options, server, url, log, console);
    } catch (const std::exception& e) {
        // The session has stopped the library on the way out.
        console.problem(std::string("tovi-host: ") + e.what());
        return kExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First, so every thread the library starts inherits the blocked SIGINT.
    InterruptWatch::install();
    // The server probe's TLS writes go through write(), which must not end the program when the
    // server has closed the connection.
    std::signal(SIGPIPE, SIG_IGN);
    const ParseResult parsed = OptionParser::parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
        case ParseResult::Action::Help: std::fputs(OptionParser::usage().c_str(), stdout); return kExitOk;
        case ParseResult::Action::Usage: std::fputs(OptionParser::usage().c_str(), stderr); return kExitCommandLine;
        case ParseResult::Action::Error: return commandLineProblem(parsed.message);
        case ParseResult::Action::Run: break;
    }
    return runHost(parsed.options);
}
