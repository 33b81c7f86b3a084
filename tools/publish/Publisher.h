#pragma once

// One run of the publishing tool: the manifest's resources become packages and the identity's
// tree of configuration files in the output folder, all or nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "publish/VersionPlanner.h"

namespace tovi::publish {

struct PublishOptions {
    std::string manifestPath;
    std::string outFolder;  // made when missing
    std::string baseUrl;    // where outFolder is served; the configuration client's base URL
};

struct PublishedResource {
    std::string id;
    int32_t version = 0;
    Outcome outcome = Outcome::New;

    // "<id> <version> unchanged|new|updated"
    std::string line() const;
};

class Publisher {
public:
    // Checks the base URL (an http:// or https:// URL the configuration client accepts) and the
    // manifest, builds every package, and only then changes the output folder: packages first, at
    // <out>/packages/<id>/<version>/<name> (never overwriting one), then items/<id>.json and
    // scenes/<sceneId>.json below <out>/<appId>/<target>/<environment>/, then all.json. Item and
    // scene files the manifest no longer names are removed from the tree; package folders all stay.
    // Returns one entry per resource, in manifest order. Throws PublishError for the first fault,
    // with the output folder as it was.
    static std::vector<PublishedResource> run(const PublishOptions& options);
};

}  // namespace tovi::publish
