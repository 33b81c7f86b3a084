#pragma once

// The command line of tovi-host: what it may say, how it is read, and the usage text. Reading never
// touches the file system or the network, so a test can feed it any argument list.

#include <string>
#include <vector>

namespace tovi::host {

// How long a run waits, at most, for the checks the library runs in the background after answering
// from a local copy in lock mode.
constexpr int kRefreshWaitSeconds = 120;

// Which family of the facade's loads a run uses.
enum class LoadMode { Lock, Latest, Realtime, Preload };

// "lock", "latest", "realtime", "preload".
const char* loadModeName(LoadMode mode);

// One thing to load, in the order the command line names them.
struct LoadJob {
    enum class Kind { Single, Batch, Scene };
    Kind kind = Kind::Single;
    // One id for Single, the distinct ids in the order given for Batch, the scene's decimal id for Scene.
    std::vector<std::string> ids;
};

enum class Verbosity { Quiet, Normal, Verbose };

struct HostOptions {
    // Empty when not given: the endpoint file already under the key-value root is used then.
    std::string server;
    std::string resRoot = "./tovi-demo/res";
    std::string kvRoot = "./tovi-demo/kv";
    std::string logFile = "./tovi-demo/host.log";
    std::string appId = "demo";
    std::string env = "online";
    // "app" or "common", the two targets the publishing tool writes.
    std::string target = "app";
    LoadMode mode = LoadMode::Lock;
    Verbosity verbosity = Verbosity::Normal;
    std::vector<LoadJob> jobs;
};

// The outcome of reading a command line. Run carries the options; Help asks for the usage text on
// standard output (exit 0); Usage means no load was asked for (usage text, exit 2); Error carries
// one line for standard error (exit 2).
struct ParseResult {
    enum class Action { Run, Help, Usage, Error };
    Action action = Action::Run;
    HostOptions options;
    std::string message;
};

class OptionParser {
public:
    // Reads the arguments after the program name. Options take their value as the next argument
    // or after "=" (--server=URL). Every problem gives Error with a line ending in "; see --help".
    static ParseResult parse(const std::vector<std::string>& args);
    // The --help text, several lines, ending with a newline.
    static std::string usage();
};

}  // namespace tovi::host
