/*
 * Turns the command line into a ParseResult: options, an ordered list of load jobs, and an action
 * with a message for errors. OptionParser::parse walks the arguments once, from left to right, and
 * stops at the first error or at a help option. The helpers above it check single values, and
 * their failures become messages through one shared function. Nothing is loaded or opened here, so
 * a bad command line is found before any work starts.
 */
#include "HostOptions.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace tovi::host {

namespace {

// Every complaint about the command line has this shape, so the user always learns where to look.
std::string problem(const std::string& what) { return "tovi-host: " + what + "; see --help"; }

// A text shorter than the prefix compares unequal, so no length test is needed.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isServerUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        if (startsWith(url, scheme) && url.size() > std::string(scheme).size() &&
            url[std::string(scheme).size()] != '/') {
            return true;
        }
    }
    return false;
}

// A signed decimal number that fits 64 bits, nothing before or after it.
bool isSceneNumber(const std::string& text) {
    // Steps over a minus sign, so "" and "-" both count as having no digits.
    size_t digits = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return false;
    // Needed besides strtoll, which would also accept leading blanks and a plus sign.
    for (size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would be mistaken for
    // a new one. 9223372036854775807 passes; one more is refused.
    errno = 0;
    char* end = nullptr;
    std::strtoll(text.c_str(), &end, 10);
    return errno != ERANGE && end != nullptr && *end == '\0';
}

bool parseMode(const std::string& text, LoadMode* mode) {
    // Goes through loadModeName, so each name is spelled in one place. A new mode has to be added
    // to this list and to the switch there.
    for (LoadMode candidate : {LoadMode::Lock, LoadMode::Latest, LoadMode::Realtime, LoadMode::Preload}) {
        if (text == loadModeName(candidate)) {
            *mode = candidate;
            return true;
        }
    }
    return false;
}

// The ids of a --batch value; false when a piece is empty ("a,,b", "a,").
bool splitIds(const std::string& text, std::vector<std::string>* ids) {
    std::set<std::string> seen;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // A trailing comma puts start at the end of the text, which gives an empty piece and so a
        // refusal.
        std::string id = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (id.empty()) return false;
        // A repeated id is dropped at its later place: "a,b,a" gives a, b.
        if (seen.insert(id).second) ids->push_back(id);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace

const char* loadModeName(LoadMode mode) {
    switch (mode) {
        case LoadMode::Lock: return "lock";
        case LoadMode::Latest: return "latest";
        case LoadMode::Realtime: return "realtime";
        case LoadMode::Preload: return "preload";
    }
    // Reached only by a value that is none of the enumerators.
    return "lock";
}

ParseResult OptionParser::parse(const std::vector<std::string>& args) {
    ParseResult result;
    HostOptions& options = result.options;
    // Returns a copy of the result, so a caller's "return fail(...)" ends the parse at the first
    // complaint.
    auto fail = [&result](const std::string& what) {
        result.action = ParseResult::Action::Error;
        result.message = problem(what);
        return result;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasInlineValue = false;
        if (startsWith(name, "--")) {
            // Only the first "=" splits, so a value may contain more of them: "--log=a=b" gives
            // "a=b".
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
                hasInlineValue = true;
            }
        }

        // Acts as soon as it is met: later arguments are not looked at, but an error before it has
        // already won.
        if (name == "--help" || name == "-h") {
            result.action = ParseResult::Action::Help;
            return result;
        }
        if (name == "-v" || name == "-q") {
            options.verbosity = name == "-v" ? Verbosity::Verbose : Verbosity::Quiet;
            continue;
        }

        static const std::set<std::string> kValued = {"--server", "--res-root", "--kv-root", "--app-id",
                                                      "--env",    "--target",   "--load",    "--batch",
                                                      "--scene",  "--mode",     "--log"};
        // Names are checked before a value is taken, so a mistyped option is reported as unknown
        // and not as lacking a value. A new option needs an entry in this set and a branch below;
        // with the entry alone it would be accepted and ignored.
        if (kValued.count(name) == 0) {
            if (startsWith(name, "-")) return fail("unknown option " + name);
            return fail("unexpected argument " + name);
        }
        if (!hasInlineValue) {
            if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
            // Takes the next argument whatever it looks like, which lets "--scene -5" work; it
            // also means that "--load --help" loads an id named "--help".
            value = args[++i];
        }
        // Catches "--log=" as well as an empty argument after the option.
        if (value.empty()) return fail("option " + name + " needs a value");

        // A plain setting given twice keeps its last value, while --load, --batch and --scene each
        // add a job, in the order given. The mode is one setting for all jobs, wherever it stands
        // on the line.
        if (name == "--server") {
            if (!isServerUrl(value)) return fail("--server needs an http:// or https:// URL, not " + value);
            options.server = value;
        } else if (name == "--res-root") {
            options.resRoot = value;
        } else if (name == "--kv-root") {
            options.kvRoot = value;
        } else if (name == "--log") {
            options.logFile = value;
        } else if (name == "--app-id") {
            options.appId = value;
        } else if (name == "--env") {
            options.env = value;
        } else if (name == "--target") {
            if (value != "app" && value != "common") return fail("--target needs app or common, not " + value);
            options.target = value;
        } else if (name == "--mode") {
            if (!parseMode(value, &options.mode)) {
                return fail("unknown mode " + value + " (lock, latest, realtime or preload)");
            }
        } else if (name == "--load") {
            options.jobs.push_back({LoadJob::Kind::Single, {value}});
        } else if (name == "--batch") {
            LoadJob job{LoadJob::Kind::Batch, {}};
            if (!splitIds(value, &job.ids)) return fail("--batch needs ids separated by commas, not " + value);
            options.jobs.push_back(job);
        } else if (name == "--scene") {
            if (!isSceneNumber(value)) return fail("--scene needs a decimal scene id, not " + value);
            // The id stays text after the check, so it is passed on exactly as typed.
            options.jobs.push_back({LoadJob::Kind::Scene, {value}});
        }
    }

    // Without a job there is nothing to do, even if the other options were valid, so the caller is
    // asked to show the usage.
    if (options.jobs.empty()) result.action = ParseResult::Action::Usage;
    return result;
}

// The wait time comes from kRefreshWaitSeconds, but the defaults in the text are typed in, so a
// default changed elsewhere has to be changed here too.
std::string OptionParser::usage() {
    return "usage: tovi-host [options] (--load <id> | --batch <id,id,...> | --scene <id>)...\n"
           "\n"
           "Loads resources through the Tovi library and shows where they landed.\n"
           "Loads run one after another, in the order given; each option may be repeated.\n"
           "\n"
           "  --server <base URL>   the configuration server (http:// or https://); remembered under\n"
           "                        the key-value root, so a later run may leave it out\n"
           "  --res-root <dir>      where resources are stored (default ./tovi-demo/res)\n"
           "  --kv-root <dir>       where the configuration caches are kept (default ./tovi-demo/kv)\n"
           "  --app-id <id>         the app id (default demo)\n"
           "  --env <name>          the environment (default online)\n"
           "  --target <target>     app (default) or common: which of the app's two configuration\n"
           "                        trees to load from\n"
           "  --load <id>           load one resource\n"
           "  --batch <id,id,...>   load several resources in one batch\n"
           "  --scene <id>          load every resource of a scene (a decimal number)\n"
           "  --mode <mode>         lock (default): a valid local copy answers, then a silent refresh;\n"
           "                        latest: the latest version; realtime: the configuration is always\n"
           "                        asked of the server (batches and scenes load latest);\n"
           "                        preload: latest, downloaded with the lowest priority (scenes load\n"
           "                        latest)\n"
           "  --log <file>          the library's log lines (default ./tovi-demo/host.log)\n"
           "  -v                    more log detail\n"
           "  -q                    quiet: no progress bars, only results, problems and one\n"
           "                        title line per batch or scene\n"
           "  -h, --help            this text\n"
           "\n"
           "Several hosts may use the same roots at once: the library runs in multi-process mode,\n"
           "so it locks each resource across processes and cleans no unreferenced files at start-up.\n"
           "In lock mode a valid local copy answers at once and the library checks the server in the\n"
           "background; the host waits for those checks (at most " + std::to_string(kRefreshWaitSeconds) +
           " s; Ctrl-C stops the wait) and\n"
           "says when a newer version was stored for the next run.\n"
           "\n"
           "An https server's certificate is verified against the system's trusted roots (OpenSSL's\n"
           "default file and folder). For a private CA, set SSL_CERT_FILE to a PEM file of trusted\n"
           "certificates (in place of the default file) or SSL_CERT_DIR to a folder of them prepared\n"
           "with openssl rehash (in place of the default folder).\n"
           "\n"
           "Exit status: 0 when every load succeeded, 1 when any failed or a storage root cannot be\n"
           "used, 2 for a bad command line, 130 when stopped by Ctrl-C.\n";
}

}  // namespace tovi::host
