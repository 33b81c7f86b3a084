#include "publish/PackageBuilder.h"

#include "publish/FileIo.h"
#include "publish/Names.h"
#include "publish/PackageZipWriter.h"
#include "publish/PublishError.h"
#include "publish/ZipInnerDigests.h"
#include "tovi/ToviUtil.h"

namespace tovi::publish {

BuiltPackage PackageBuilder::build(const ResourceEntry& resource, const SourcePaths& sources, const std::string& path) {
    const std::string label = "resource " + inQuotes(resource.id);
    BuiltPackage package;
    package.path = path;
    package.name = resource.packageName();
    package.zipped = resource.unzip;
    try {
        if (resource.kind == SourceKind::Folder) {
            PackageZipWriter::write(sources.listFolder(resource.sourcePath, label + ": \"folder\""), path);
        } else {
            FileIo::copy(resource.sourcePath, path);
        }
        if (package.zipped) package.innerMd5 = ZipInnerDigests::read(path, resource.source);
    } catch (const PublishError& e) {
        const std::string what = e.what();
        if (what.compare(0, label.size(), label) == 0) throw;
        throw PublishError(label + ": " + what);
    }
    package.md5 = ToviUtil::md5File(path);
    if (package.md5.empty()) throw PublishError(label + ": the package " + inQuotes(path) + " cannot be read back");
    package.size = FileIo::size(path);
    return package;
}

}  // namespace tovi::publish
