/*
 * Turns a manifest into published packages and JSON files, with every change to the output folder
 * passed through one OutputTransaction. run() first checks the base URL, the manifest and the
 * folder layout and reads the earlier tree, all before the transaction exists. It then builds and
 * plans each resource, collecting the planned items by id; the item files, the scene files and
 * all.json are written from that one map, so they agree with each other. Stale files are removed
 * after that, and commit() comes last.
 */
#include "publish/Publisher.h"

#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "dalva/RemotePaths.h"
#include "publish/Manifest.h"
#include "publish/Names.h"
#include "publish/OutputTransaction.h"
#include "publish/PackageBuilder.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"
#include "publish/PublishedTree.h"
#include "publish/SourcePaths.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace tovi::publish {

namespace {

constexpr const char* kJsonSuffix = ".json";

std::string jsonText(const Json& value) { return value.dump(2) + "\n"; }

// Keeps the order of ids, not the map's order. Each id must already have an item, as at() throws
// for an unknown one. The value is stored as an object, one of the two forms PublishedTree::read()
// accepts.
Json entriesOf(const std::vector<std::string>& ids, const std::map<std::string, Json>& items) {
    Json entries = Json::array();
    for (const std::string& id : ids) entries.push_back({{"key", id}, {"value", items.at(id)}});
    return entries;
}

// The output folder as an absolute path with links resolved as far as it exists.
std::string outputFolder(const std::string& given) {
    if (given.empty()) throw PublishError("--out is empty");
    std::error_code ec;
    const fs::path path = fs::weakly_canonical(fs::absolute(fs::path(given), ec), ec);
    if (ec) throw PublishError("the output folder " + inQuotes(given) + " cannot be used: " + ec.message());
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Names of the regular files "<name>.json" in the folder, by name.
std::vector<std::string> jsonFileNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder gives an empty list, as on a first run or when no scenes were ever
    // published.
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return names;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file = it->path().filename().string();
        std::error_code statusError;
        // "a.json" yields "a", while a bare ".json" has no name left and is passed over. Links are
        // not followed, so a linked file is not listed and run() does not remove it.
        if (file.size() <= 5 || file.compare(file.size() - 5, 5, kJsonSuffix) != 0 ||
            !fs::is_regular_file(it->symlink_status(statusError))) {
            continue;
        }
        names.push_back(file.substr(0, file.size() - 5));
    }
    if (ec) throw PublishError(inQuotes(folder) + " cannot be listed: " + ec.message());
    return names;
}

// The decimal text of a 64-bit scene id, as the client requests it; false for any other name.
bool isSceneName(const std::string& name) {
    try {
        size_t used = 0;
        const long long id = std::stoll(name, &used, 10);
        // Converting back and comparing refuses spellings stoll accepts: "007" gives 7, whose text
        // is "7", and "+5" gives "5". For "12ab" only two characters are used. Text without digits
        // or beyond 64 bits throws and counts as no scene name.
        return used == name.size() && std::to_string(id) == name;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string PublishedResource::line() const { return id + " " + std::to_string(version) + " " + outcomeName(outcome); }

std::vector<PublishedResource> Publisher::run(const PublishOptions& options) {
    const std::string base = dalva::RemotePaths::normalizeBase(options.baseUrl);
    if (base.empty()) {
        throw PublishError("--base-url " + inQuotes(options.baseUrl) +
                           " is not an http:// or https:// URL the configuration client accepts");
    }
    const Manifest manifest = ManifestReader::readFile(options.manifestPath);
    const SourcePaths sources(manifest.folder);
    const std::string out = outputFolder(options.outFolder);
    // Tested in both directions. With the output below a source folder, say assets and assets/out,
    // the package would take in the tool's own output; with a source below the output, publishing
    // could change the files being packed.
    for (const ResourceEntry& resource : manifest.resources) {
        if (resource.kind != SourceKind::Folder) continue;
        if (SourcePaths::isWithin(resource.sourcePath, out) || SourcePaths::isWithin(out, resource.sourcePath)) {
            throw PublishError("resource " + inQuotes(resource.id) + ": the folder " + inQuotes(resource.source) +
                               " and the output folder lie in one another");
        }
    }
    const std::string tree = out + "/" + manifest.treePath();
    const std::string packages = out + "/" + kPackagesFolder;
    const PublishedTree published = PublishedTree::read(out, tree);

    OutputTransaction transaction;
    transaction.makeFolders(packages);

    std::vector<PublishedResource> results;
    std::vector<std::string> ids;
    std::map<std::string, Json> items;
    for (const ResourceEntry& resource : manifest.resources) {
        // The package is built before its version is known, because the planner compares its
        // digest with what is already published.
        const std::string temporary = transaction.makeTemporary(packages);
        const BuiltPackage package = PackageBuilder::build(resource, sources, temporary);
        VersionPlan plan = VersionPlanner::plan(resource, package, published, base);
        // When this is false the final path already holds the same package, so the temporary file
        // is not placed.
        if (plan.writePackage) {
            const std::string target = published.packagePath(resource.id, plan.version, package.name);
            transaction.makeFolders(fs::path(target).parent_path().string());
            transaction.placeNew(temporary, target);
        }
        results.push_back({resource.id, plan.version, plan.outcome});
        ids.push_back(resource.id);
        // Later steps look items up by id, while ids and results keep the manifest's order.
        items[resource.id] = std::move(plan.item);
    }

    const std::string itemsFolder = tree + "/items";
    transaction.makeFolders(itemsFolder);
    for (const std::string& id : ids) {
        transaction.replaceWith(itemsFolder + "/" + id + kJsonSuffix, jsonText(items[id]));
    }

    const std::string scenesFolder = tree + "/scenes";
    std::set<std::string> sceneNames;
    // The folder is made only for a manifest with scenes, but the clean-up below still lists it,
    // so the files of scenes dropped since an earlier run go away.
    if (!manifest.scenes.empty()) transaction.makeFolders(scenesFolder);
    for (const SceneEntry& scene : manifest.scenes) {
        const std::string name = std::to_string(scene.id);
        sceneNames.insert(name);
        transaction.replaceWith(scenesFolder + "/" + name + kJsonSuffix,
                                jsonText(Json{{"entries", entriesOf(scene.resources, items)}}));
    }

    // The tree says what is published now: ids and scenes the manifest dropped are no longer served.
    const std::set<std::string> idSet(ids.begin(), ids.end());
    for (const std::string& name : jsonFileNames(itemsFolder)) {
        // Any regular .json file here that is not named by a current id is removed. The scenes
        // folder is treated more narrowly: a file there must also have a scene id as its name.
        if (idSet.count(name) == 0) transaction.remove(itemsFolder + "/" + name + kJsonSuffix);
    }
    for (const std::string& name : jsonFileNames(scenesFolder)) {
        if (isSceneName(name) && sceneNames.count(name) == 0) {
            transaction.remove(scenesFolder + "/" + name + kJsonSuffix);
        }
    }

    // Queued after the files and removals it has to match; the results are returned only once
    // commit() has come back without throwing.
    transaction.replaceWith(tree + "/all.json", jsonText(Json{{"entries", entriesOf(ids, items)}}));
    transaction.commit();
    return results;
}

}  // namespace tovi::publish
