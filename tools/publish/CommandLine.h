#pragma once

// The program's arguments: --manifest <file> --out <folder> --base-url <URL>, each once, in any
// order, or --help (-h) alone.

#include <string>
#include <vector>

#include "publish/Publisher.h"

namespace tovi::publish {

struct CommandLine {
    bool help = false;
    PublishOptions options;

    // args without the program name. Throws UsageError for an unknown argument, an option without
    // its value (or with an empty one), an option given twice, or a missing option.
    static CommandLine parse(const std::vector<std::string>& args);
};

}  // namespace tovi::publish
