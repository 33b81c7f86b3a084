#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/processor/core/ToviBaseProcessor.h"

class ToviProcessorChain;

// Runs the download sub-chain (ResDownload, FileCheck, Unzip, InnerFileCheck) on the load's own
// parameter record, with the run mode it was given, and completes with the sub-chain's result:
// a sub-step's failure fails this step with that error; the sub-chain's end, or an early success,
// lets the load go on. The sub-steps' progress values, the sub-chain's 1.0 included, pass through
// unchanged. Each run makes a new sub-chain, held until its completion.
class ToviTryResDownloadProcessor : public ToviBaseProcessor,
                                    public std::enable_shared_from_this<ToviTryResDownloadProcessor> {
public:
    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 0: default work.
    int32_t threadKind() override;

    // Four new processors: ResDownload, FileCheck, Unzip, InnerFileCheck.
    static std::vector<std::shared_ptr<ToviProcessorProtocol>> downloadProcessors();

    // Holds the running sub-chain alive; released in the sub-chain's completion.
    std::shared_ptr<ToviProcessorChain> subChain;
};
