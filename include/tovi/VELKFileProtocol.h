#pragma once

#include <memory>
#include <string>

#include "tovi/ToviError.h"

// Injected unzip implementation.
class VELKFileProtocol {
public:
    virtual ~VELKFileProtocol() {}

    // keepExisting false: an output file that already exists fails the extraction;
    // true: the existing file is kept and the entry skipped. The text is not read by the default.
    virtual std::shared_ptr<ToviError> unzipFileAtPath(const std::string& archivePath,
                                                       const std::string& destination,
                                                       bool keepExisting, const std::string& text) = 0;
};
