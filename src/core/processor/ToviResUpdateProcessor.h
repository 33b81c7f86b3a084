#pragma once

#include <cstdint>
#include <memory>

#include "core/processor/core/ToviBaseProcessor.h"

// Last step of a full load: writes into the record's item its sourceRelativeLocalPath (the
// downloaded file), relativeLocalPath (the unzip folder, else the downloaded file) and timestamp
// (the local path's modification time in seconds, as decimal text; "0" when unknown), saves it as
// the resource's local record (the task cache in Task mode, else the configuration cache), logs
// "res update success : {}, configItem: {}" at Info and succeeds. When the record is not kept (its
// store did not take it) the step fails with kToviErrorCodeRecordNotSaved and an Error line instead.
// No stage, no lock.
class ToviResUpdateProcessor : public ToviBaseProcessor {
public:
    static constexpr const char* kUpdatedLog = "res update success : {}, configItem: {}";
    static constexpr const char* kNotSavedLog = "res update failed, record not saved : {}, configItem: {}";

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 2: file work.
    int32_t threadKind() override;
};
