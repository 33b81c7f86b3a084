#include "tovi/ToviFileImpl.h"

#include "defaults/file/ToviZipExtractor.h"

ToviFileImpl::ToviFileImpl() = default;
ToviFileImpl::ToviFileImpl(const ToviFileImpl&) : VELKFileProtocol() {}
ToviFileImpl::ToviFileImpl(ToviFileImpl&&) noexcept : VELKFileProtocol() {}
ToviFileImpl& ToviFileImpl::operator=(const ToviFileImpl&) { return *this; }
ToviFileImpl& ToviFileImpl::operator=(ToviFileImpl&&) noexcept { return *this; }

std::shared_ptr<ToviError> ToviFileImpl::unzipFileAtPath(const std::string& archivePath,
                                                         const std::string& destination, bool allowExisting,
                                                         const std::string& /*text*/) {
    return toviExtractZip(archivePath, destination, allowExisting, ToviZipExtractOptions());
}
