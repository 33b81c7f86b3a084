#pragma once

// The fixed texts of the publishing tool, in one place so tests compare against what the code writes.

#include <string>

namespace tovi::publish {

inline constexpr const char* kProgramName = "tovi-publish";

inline constexpr const char* kUsage =
    "usage: tovi-publish --manifest <manifest.json> --out <folder> --base-url <URL>\n"
    "\n"
    "Publishes the resources a manifest names as the static tree the configuration client reads:\n"
    "  <folder>/<appId>/<target>/<environment>/all.json, items/<id>.json, scenes/<sceneId>.json\n"
    "  <folder>/packages/<id>/<version>/<name>\n"
    "<URL> is where a static server serves <folder>; it is also the client's base URL.\n"
    "A second run over the same folder keeps the versions of unchanged resources and gives changed\n"
    "ones a higher version. Prints one line per resource: <id> <version> unchanged|new|updated.\n"
    "On an error nothing in <folder> changes.\n";

// The outcome words of the per-resource lines.
inline constexpr const char* kUnchanged = "unchanged";
inline constexpr const char* kNew = "new";
inline constexpr const char* kUpdated = "updated";

// How a refused manifest path is described.
inline constexpr const char* kLeavesFolder = "leaves the manifest's folder";
inline constexpr const char* kResolvesOutside = "resolves outside the manifest's folder";

// The first part of the folder every resource's package versions live in, below the output folder.
inline constexpr const char* kPackagesFolder = "packages";

// "tovi-publish: <what>" on one line: line breaks and other control bytes of the text (a path may
// hold them) are written as \n, \r, \t or \xHH.
std::string errorLine(const std::string& what);

}  // namespace tovi::publish
