#pragma once

#include <string>

#include "tovi/ToviExport.h"

// One sub-file of a big resource.
class TOVI_EXPORT ToviSubResModel {
public:
    std::string localPath;  // full local path of the sub-file
};
