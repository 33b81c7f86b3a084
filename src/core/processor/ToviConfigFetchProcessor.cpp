#include "core/processor/ToviConfigFetchProcessor.h"

#include <atomic>
#include <utility>

#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/processor/ToviConfigAnalyzeProcessor.h"

int32_t ToviConfigFetchProcessor::threadKind() { return 1; }

void ToviConfigFetchProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode,
                                                Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    reportStage(0, nullptr);

    std::shared_ptr<ToviConfigFetchManager> manager = p->configFetchManager;
    if (!manager) {
        // A record without a fetch manager can get no item: answered as an empty reply.
        onReply(nullptr,
                ToviError::errorWithCode(ToviConfigAnalyzeProcessor::kEmptyConfigCode,
                                         ToviConfigAnalyzeProcessor::kEmptyConfigText),
                completion);
        return;
    }
    std::weak_ptr<ToviConfigFetchProcessor> weakSelf = shared_from_this();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    manager->fetchConfigWithResId(
        p->resId, p->taskId, p->loadMode,
        [weakSelf, answered, completion](std::shared_ptr<ToviConfigItem> item, std::shared_ptr<ToviError> error) {
            if (answered->exchange(true)) return;
            if (std::shared_ptr<ToviConfigFetchProcessor> self = weakSelf.lock()) self->onReply(item, error, completion);
        });
}

void ToviConfigFetchProcessor::onReply(const std::shared_ptr<ToviConfigItem>& item,
                                       const std::shared_ptr<ToviError>& error, const Completion& completion) {
    const bool ok = (!error || error->code() == 0) && item != nullptr;
    if (ok) {
        param->configItem = item;
    } else {
        reportStage(1, error);
    }
    // An error of code 0 travels on with a success; the chain logs its text.
    completion(ok, error, param);
}
