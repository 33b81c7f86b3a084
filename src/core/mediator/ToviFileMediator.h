#pragma once

#include <memory>
#include <string>

#include "tovi/ToviError.h"
#include "tovi/VELKFileProtocol.h"

// Passes unzip requests to the injected file protocol, keeping existing output files.
class ToviFileMediator {
public:
    explicit ToviFileMediator(const std::shared_ptr<VELKFileProtocol>& fileProtocol);

    // Empty on success; code -1 in "ToviUnzipErrorDomain" when no file protocol was injected.
    std::shared_ptr<ToviError> unzipFileAtPath(const std::string& archivePath, const std::string& destination);

private:
    std::shared_ptr<VELKFileProtocol> fileProtocol_;
};
