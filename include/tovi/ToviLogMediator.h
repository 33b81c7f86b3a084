#pragma once

#include <memory>
#include <string>

#include "tovi/ToviExport.h"
#include "tovi/VELKLogProtocol.h"

// The library's one entry for logging: drops empty messages, adds the tag "[Tovi]" and hands the
// line to the injected logger, which alone filters by level.
class TOVI_EXPORT ToviLogMediator {
public:
    explicit ToviLogMediator(const std::shared_ptr<VELKLogProtocol>& logProtocol);
    ToviLogMediator(const ToviLogMediator& other);
    ToviLogMediator(ToviLogMediator&& other) noexcept;
    ToviLogMediator& operator=(const ToviLogMediator& other);
    ToviLogMediator& operator=(ToviLogMediator&& other) noexcept;
    ~ToviLogMediator();

    // Note the order: line before function.
    void log(VELKLogLevel level, const std::string& file, int line, const std::string& function,
             const std::string& message);

private:
    std::shared_ptr<VELKLogProtocol> logProtocol_;
};
