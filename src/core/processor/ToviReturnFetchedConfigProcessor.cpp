#include "core/processor/ToviReturnFetchedConfigProcessor.h"

#include <utility>

#include "core/processor/ToviConfigAnalyzeProcessor.h"

int32_t ToviReturnFetchedConfigProcessor::threadKind() { return 0; }

void ToviReturnFetchedConfigProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p,
                                                        ToviProcessorRunMode, Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    std::shared_ptr<ToviError> error;
    if (!p->configItem) {
        error = ToviError::errorWithCode(ToviConfigAnalyzeProcessor::kEmptyConfigCode,
                                         ToviConfigAnalyzeProcessor::kEmptyConfigText);
    }
    reportStage(1, nullptr);
    completion(!error, error, p);
}
