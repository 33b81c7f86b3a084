#include "core/mediator/ToviFileMediator.h"

ToviFileMediator::ToviFileMediator(const std::shared_ptr<VELKFileProtocol>& fileProtocol)
    : fileProtocol_(fileProtocol) {}

std::shared_ptr<ToviError> ToviFileMediator::unzipFileAtPath(const std::string& archivePath,
                                                             const std::string& destination) {
    if (fileProtocol_) {
        return fileProtocol_->unzipFileAtPath(archivePath, destination, true, "");
    }
    return std::make_shared<ToviError>(kToviUnzipErrorDomain, -1,
                                       ToviError::UserInfo{{kToviLocalizedDescriptionKey,
                                                            "注入类未实现DalvaFileProtocol必要方法"}});
}
