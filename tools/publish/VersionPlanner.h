#pragma once

// Which version a resource is published at on this run, and whether its package must be written.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "publish/Manifest.h"
#include "publish/PackageBuilder.h"
#include "publish/PublishedTree.h"

namespace tovi::publish {

enum class Outcome { Unchanged, New, Updated };

// "unchanged", "new" or "updated"
const char* outcomeName(Outcome outcome);

struct VersionPlan {
    int32_t version = 0;
    Outcome outcome = Outcome::New;
    bool writePackage = false;  // nothing is at the package's path yet
    nlohmann::json item;        // the item to publish
};

class VersionPlanner {
public:
    // A resource the published all.json lists with exactly this item (same package digest, same
    // fields) at a version not below the manifest's keeps that version ("unchanged"); its package
    // is written again only when it is missing. A resource all.json does not list reuses the highest
    // package version on disk when that package is byte for byte this one and not below the
    // manifest's version ("new"). Otherwise the version is the manifest's, raised above both the
    // published version and every package version on disk ("new" or "updated"), so a version
    // number never names two different packages. Throws PublishError when no version is left.
    static VersionPlan plan(const ResourceEntry& resource, const BuiltPackage& package, const PublishedTree& published,
                            const std::string& base);
};

}  // namespace tovi::publish
