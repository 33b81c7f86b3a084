#pragma once

#include <string>

#include "tovi/ToviExport.h"

// Extra text kept with an app identity; the library reads nothing from it.
class TOVI_EXPORT ToviExtraParam {
public:
    ToviExtraParam() = default;
    explicit ToviExtraParam(const std::string& value) : value(value) {}

    std::string value;
};
