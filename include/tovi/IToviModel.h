#pragma once

#include <string>

#include "tovi/ToviExport.h"

// Interface base of the resource model. ToviModel inherits it non-publicly, so hosts hold
// ToviModel or ToviConfigItem pointers and never this type.
class TOVI_EXPORT IToviModel {
public:
    virtual std::string getLocalPath() const = 0;
    virtual std::string getSourceLocalPath() const = 0;
    virtual ~IToviModel();

protected:
    IToviModel() = default;
    IToviModel(const IToviModel&) = default;
    IToviModel& operator=(const IToviModel&) = default;
};
