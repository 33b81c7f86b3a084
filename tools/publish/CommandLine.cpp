/*
 * Reads the arguments in two passes, one that looks for help and one that takes names with their
 * values, then checks that no option is left out. Values go straight into the returned object
 * through pointers.
 */
#include "publish/CommandLine.h"

#include "publish/Names.h"
#include "publish/PublishError.h"

namespace tovi::publish {

CommandLine CommandLine::parse(const std::vector<std::string>& args) {
    CommandLine line;
    for (const std::string& arg : args) {
        // Help wins wherever it stands, even in a value's place: "--out -h" asks for help and
        // nothing else is checked.
        if (arg == "--help" || arg == "-h") {
            line.help = true;
            return line;
        }
    }
    struct Option {
        const char* name;
        std::string* value;
        bool seen;
    };
    Option options[] = {{"--manifest", &line.options.manifestPath, false},
                        {"--out", &line.options.outFolder, false},
                        {"--base-url", &line.options.baseUrl, false}};
    for (size_t i = 0; i < args.size(); ++i) {
        Option* option = nullptr;
        for (Option& candidate : options) {
            if (args[i] == candidate.name) option = &candidate;
        }
        if (!option) throw UsageError("unknown argument " + inQuotes(args[i]) + " (see --help)");
        if (option->seen) throw UsageError(std::string(option->name) + " is given twice");
        // Only a missing or empty value is refused. One that looks like an option is taken as it
        // is, so "--out --manifest" names a folder "--manifest".
        if (i + 1 == args.size() || args[i + 1].empty()) {
            throw UsageError(std::string(option->name) + " needs a value");
        }
        option->seen = true;
        *option->value = args[++i];
    }
    for (const Option& option : options) {
        if (!option.seen) throw UsageError(std::string(option.name) + " is missing (see --help)");
    }
    return line;
}

}  // namespace tovi::publish
