#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovi/ToviExport.h"
#include "tovi/ToviExtraParam.h"

// The identity of one facade. Target 1 stands for "app", every other value for "common".
class TOVI_EXPORT ToviAppInfo {
public:
    ToviAppInfo(const std::string& appId, const std::string& appKey, uint32_t target, const std::string& env,
                const std::shared_ptr<ToviExtraParam>& extraParam);

    // "appId=" id "_target=" T "_env=" env, for log lines.
    std::string description() const;
    // id "_" T "_" env: the facade registry key and the base of store names.
    std::string identifier() const;
    // id, T and env joined by the path separator: the folder below the storage root's "tovi".
    std::string directoryName() const;

    std::string appId;
    std::string appKey;
    uint32_t target;
    std::string env;
    std::shared_ptr<ToviExtraParam> extraParam;

private:
    std::string targetName() const;
};
