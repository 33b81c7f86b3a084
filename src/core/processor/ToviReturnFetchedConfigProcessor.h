#pragma once

#include <cstdint>
#include <memory>

#include "core/processor/core/ToviBaseProcessor.h"

// Last step of a configuration-only load: reports stage 1 and succeeds when the record holds an
// item, else fails with error 1004 "接口返回数据为空" ("ToviErrorDomain", text under "message"). The
// owner takes the item from the record.
class ToviReturnFetchedConfigProcessor : public ToviBaseProcessor {
public:
    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 0: default work.
    int32_t threadKind() override;
};
