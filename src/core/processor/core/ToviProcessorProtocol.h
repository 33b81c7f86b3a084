#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/processor/core/ToviProcessorParam.h"
#include "core/processor/core/ToviProcessorRunMode.h"
#include "tovi/ToviError.h"

// One step of a processor chain.
class ToviProcessorProtocol {
public:
    // Overall progress of the load, 0 to 1.
    using Progress = std::function<void(float progress)>;
    // (true, any error): go on; (false, error): end as a failure; (false, no error): end early as a
    // success.
    using Completion = std::function<void(bool success, const std::shared_ptr<ToviError>& error,
                                          const std::shared_ptr<ToviProcessorParam>& param)>;

    // Starts the step and returns; the completion is called once, possibly later and on another
    // thread.
    virtual void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                                  Progress progress, Completion completion) = 0;
    // The pool operation the step runs on: 0 default work, 1 network work, 2 file work.
    virtual int32_t threadKind() = 0;
    virtual ~ToviProcessorProtocol() {}
    // Reports the stage's progress; the error is not used.
    virtual void reportStage(int32_t stage, const std::shared_ptr<ToviError>& error) = 0;
    // Reports the stage's progress with the ratio current / total.
    virtual void reportStageProgress(int32_t stage, int64_t current, int64_t total) = 0;
};
