#include "core/processor/ToviTryResDownloadProcessor.h"

#include <utility>

#include "core/processor/ToviFileCheckProcessor.h"
#include "core/processor/ToviInnerFileCheckProcessor.h"
#include "core/processor/ToviResDownloadProcessor.h"
#include "core/processor/ToviUnzipProcessor.h"
#include "core/processor/core/ToviProcessorChain.h"

int32_t ToviTryResDownloadProcessor::threadKind() { return 0; }

std::vector<std::shared_ptr<ToviProcessorProtocol>> ToviTryResDownloadProcessor::downloadProcessors() {
    return {std::make_shared<ToviResDownloadProcessor>(), std::make_shared<ToviFileCheckProcessor>(),
            std::make_shared<ToviUnzipProcessor>(), std::make_shared<ToviInnerFileCheckProcessor>()};
}

void ToviTryResDownloadProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p,
                                                   ToviProcessorRunMode runMode, Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    auto chain = std::make_shared<ToviProcessorChain>(downloadProcessors());
    subChain = chain;
    std::weak_ptr<ToviTryResDownloadProcessor> weakSelf = shared_from_this();
    Progress forward = progress;
    // Started through the local copy: in Sync mode (or with a quick sub-chain) the completion may
    // already have released subChain before startWithParam returns.
    chain->startWithParam(
        p, runMode,
        [forward](float value) {
            if (forward) forward(value);
        },
        [weakSelf, completion](bool ok, const std::shared_ptr<ToviError>& error,
                               const std::shared_ptr<ToviProcessorParam>&) {
            std::shared_ptr<ToviTryResDownloadProcessor> self = weakSelf.lock();
            if (!self) return;
            self->subChain.reset();
            completion(ok, error, self->param);
        });
}
