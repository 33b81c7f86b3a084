/*
 * Builds the JSON item for one resource from its manifest entry, its built package and the version
 * chosen for it.
 */
#include "publish/ItemJson.h"

#include "dalva/RemotePaths.h"
#include "publish/PublishTexts.h"

namespace tovi::publish {

std::string ItemJson::downloadUrl(const std::string& base, const std::string& id, int32_t version,
                                  const std::string& name) {
    // id and name are encoded separately, so the slashes between the parts stay as they are. base
    // is joined unchanged and must not end in a slash.
    return base + "/" + kPackagesFolder + "/" + dalva::RemotePaths::encodeSegment(id) + "/" + std::to_string(version) +
           "/" + dalva::RemotePaths::encodeSegment(name);
}

nlohmann::json ItemJson::make(const ResourceEntry& resource, const BuiltPackage& package, int32_t version,
                              const std::string& base) {
    nlohmann::json item = nlohmann::json::object();
    item["id"] = resource.id;
    item["version"] = version;
    item["md5"] = package.md5;
    item["downloadUrl"] = downloadUrl(base, resource.id, version, package.name);
    item["size"] = package.size;
    // The flag is the reverse of zipped: a zip gets 0 and a plain file 1.
    item["noNeedUnZip"] = package.zipped ? 0 : 1;
    if (package.zipped) item["innerMd5"] = package.innerMd5;
    // An optional that is not set adds no key at all.
    if (resource.appMinVer) item["app_min_ver"] = *resource.appMinVer;
    if (resource.appMaxVer) item["app_max_ver"] = *resource.appMaxVer;
    if (resource.downloadOrder) item["downloadOrder"] = *resource.downloadOrder;
    return item;
}

}  // namespace tovi::publish
