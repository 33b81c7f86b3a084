/*
 * Chooses the version and outcome for one resource by comparing the new package with the published
 * item and the packages on disk. plan() tries the cases in order: keep the published version,
 * adopt the highest package on disk, or take a new number above all those in use. It writes
 * nothing itself; the returned plan tells the caller whether to place the package and which item
 * to publish.
 */
#include "publish/VersionPlanner.h"

#include <algorithm>
#include <limits>

#include "publish/ItemJson.h"
#include "publish/Names.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"

namespace tovi::publish {

namespace {

// The published item's version, when it is one this tool could have written.
bool publishedVersion(const nlohmann::json& item, int32_t* version) {
    const auto it = item.find("version");
    // A missing, fractional or out-of-range version gives false, and plan() then treats the item
    // as listed but without a usable version.
    if (it == item.end() || !it->is_number_integer()) return false;
    const int64_t value = it->get<int64_t>();
    if (value < 1 || value > std::numeric_limits<int32_t>::max()) return false;
    *version = static_cast<int32_t>(value);
    return true;
}

}  // namespace

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Unchanged:
            return kUnchanged;
        case Outcome::New:
            return kNew;
        case Outcome::Updated:
            break;
    }
    return kUpdated;
}

VersionPlan VersionPlanner::plan(const ResourceEntry& resource, const BuiltPackage& package,
                                 const PublishedTree& published, const std::string& base) {
    const nlohmann::json* item = published.item(resource.id);
    int32_t itemVersion = 0;
    const bool hasVersion = item && publishedVersion(*item, &itemVersion);
    const int32_t highestOnDisk = published.highestPackageVersion(resource.id);

    VersionPlan plan;
    if (hasVersion && itemVersion >= resource.version) {
        // Building the item at the old version leaves only real differences: a changed field makes
        // the comparison fail, the version number alone cannot.
        nlohmann::json same = ItemJson::make(resource, package, itemVersion, base);
        const PackageOnDisk onDisk = published.packageAt(resource.id, itemVersion, package.name, package.md5);
        if (same == *item && onDisk != PackageOnDisk::Different) {
            plan.version = itemVersion;
            plan.outcome = Outcome::Unchanged;
            plan.writePackage = onDisk == PackageOnDisk::Absent;
            plan.item = std::move(same);
            return plan;
        }
    }
    // Only the highest version is compared; an equal package at a lower one is not reused.
    // writePackage stays false, as the file is already there.
    if (!item && highestOnDisk >= resource.version &&
        published.packageAt(resource.id, highestOnDisk, package.name, package.md5) == PackageOnDisk::Same) {
        plan.version = highestOnDisk;
        plan.outcome = Outcome::New;
        plan.item = ItemJson::make(resource, package, highestOnDisk, base);
        return plan;
    }

    const int32_t taken = std::max(hasVersion ? itemVersion : 0, highestOnDisk);
    // Tested before taken + 1 is computed, which would overflow int32_t.
    if (taken == std::numeric_limits<int32_t>::max()) {
        throw PublishError("resource " + inQuotes(resource.id) + ": no version above " + std::to_string(taken) +
                           " is left");
    }
    // With published version 5, highest package 7 and manifest version 2 this gives 8; manifest
    // version 12 gives 12.
    plan.version = std::max(resource.version, taken + 1);
    plan.outcome = item ? Outcome::Updated : Outcome::New;
    plan.writePackage = true;
    plan.item = ItemJson::make(resource, package, plan.version, base);
    return plan;
}

}  // namespace tovi::publish
