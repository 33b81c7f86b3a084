#include "core/processor/core/ToviProcessorChain.h"

#include <exception>
#include <utility>

#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "tovi/ToviErrorCodes.h"
#include "threads/LibraryThreads.h"

namespace {

constexpr const char* kChainFunction = "ToviProcessorChain::nextWithParam";
constexpr const char* kStepErrorFormat = "ProcessChain Error: {}";
constexpr const char* kEndLine = "ToviProcessorChain endWithParam";
constexpr const char* kUnknownExceptionText = "unknown exception";
constexpr const char* kDroppedText = "load stopped: the worker pool has stopped";

// The error that a step's exception ends the chain with.
std::shared_ptr<ToviError> stepExceptionError(const std::exception_ptr& exception) {
    std::string text = kUnknownExceptionText;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    return std::make_shared<ToviError>(kToviErrorDomain, kToviErrorCodeStepException,
                                       ToviError::UserInfo{{kToviLocalizedDescriptionKey, text}});
}

std::shared_ptr<VELKThreadPoolProtocol> threadPoolOf(const std::shared_ptr<ToviProcessorParam>& param) {
    if (!param || !param->param) return nullptr;
    const std::shared_ptr<ToviMediatorCenter> center = mediatorsOf(*param->param);
    return center ? center->threadPool : nullptr;
}

}  // namespace

// Goes with every copy of a dispatched step. When the last copy goes without the step having run
// (the pool dropped it), the chain ends as a failure instead of waiting for ever.
class ToviProcessorChain::StepTicket {
public:
    StepTicket(const std::weak_ptr<ToviProcessorChain>& chain, const std::shared_ptr<ToviProcessorParam>& param)
        : chain_(chain), param_(param) {}
    ~StepTicket() {
        if (ran_.load()) return;
        std::shared_ptr<ToviProcessorChain> chain = chain_.lock();
        if (!chain || chain->completed_.load()) return;
        std::shared_ptr<ToviProcessorParam> param = param_;
        auto end = [chain, param] {
            chain->endWithParam(param, std::make_shared<ToviError>(
                                           kToviErrorDomain, kToviErrorCodeStepDropped,
                                           ToviError::UserInfo{{kToviLocalizedDescriptionKey, kDroppedText}}));
        };
        tovi::LibraryThreads::instance().startOrRunHere(tovi::LibraryThreads::Kind::Engine, std::move(end));
    }
    StepTicket(const StepTicket&) = delete;
    StepTicket& operator=(const StepTicket&) = delete;

    void markRun() { ran_.store(true); }

private:
    const std::weak_ptr<ToviProcessorChain> chain_;
    const std::shared_ptr<ToviProcessorParam> param_;
    std::atomic<bool> ran_{false};
};

ToviProcessorChain::ToviProcessorChain(const std::vector<std::shared_ptr<ToviProcessorProtocol>>& processors)
    : processors(processors) {}

void ToviProcessorChain::startWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                                        Progress progress, Completion completion) {
    this->progress = std::move(progress);
    this->completion = std::move(completion);
    current = 0;
    nextWithParam(param, runMode);
}

void ToviProcessorChain::nextWithParam(const std::shared_ptr<ToviProcessorParam>& param,
                                       ToviProcessorRunMode runMode) {
    if (current >= processors.size()) {
        endWithParam(param, nullptr);
        return;
    }
    std::shared_ptr<ToviProcessorProtocol> processor = processors[current++];
    std::shared_ptr<VELKThreadPoolProtocol> pool = threadPoolOf(param);
    const int32_t kind = processor->threadKind();
    // Throws std::bad_weak_ptr when the chain is not owned by a shared pointer.
    std::weak_ptr<ToviProcessorChain> chain = shared_from_this();
    auto ticket = std::make_shared<StepTicket>(chain, param);
    std::function<void()> step = [processor, param, runMode, chain, ticket] {
        ticket->markRun();
        runStep(processor, param, runMode, chain);
    };
    // Without a pool (parameters that never went through initSDK) the step runs at once rather
    // than never.
    if (runMode == ToviProcessorRunMode::Sync || !pool) {
        step();
        return;
    }
    switch (kind) {
        case 1:
            pool->dispatchNetworkTask(step);
            break;
        case 2:
            pool->dispatchFileTask(step);
            break;
        default:
            pool->dispatchTask(step);
            break;
    }
}

void ToviProcessorChain::endWithParam(const std::shared_ptr<ToviProcessorParam>& param,
                                      const std::shared_ptr<ToviError>& error) {
    if (completed_.exchange(true)) return;
    if (progress) progress(1.0f);
    if (completion) completion(!error, error, param);
}

void ToviProcessorChain::runStep(const std::shared_ptr<ToviProcessorProtocol>& processor,
                                 const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                                 const std::weak_ptr<ToviProcessorChain>& chain) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    Progress stepProgress = [chain](float value) {
        std::shared_ptr<ToviProcessorChain> held = chain.lock();
        if (!held || held->completed_.load()) return;
        if (held->progress) held->progress(value);  // the steps send overall values already
    };
    Completion stepCompletion = [chain, runMode, taken](bool ok, const std::shared_ptr<ToviError>& error,
                                                        const std::shared_ptr<ToviProcessorParam>& stepParam) {
        if (taken->exchange(true)) return;
        stepCompleted(chain, runMode, ok, error, stepParam);
    };
    try {
        processor->processWithParam(param, runMode, std::move(stepProgress), std::move(stepCompletion));
    } catch (...) {
        // Thrown after the step had completed: it comes from further on (the next step nested in
        // Sync mode, or the owner's completion) and is not this step's failure.
        if (taken->exchange(true)) throw;
        stepCompleted(chain, runMode, false, stepExceptionError(std::current_exception()), param);
    }
}

void ToviProcessorChain::stepCompleted(const std::weak_ptr<ToviProcessorChain>& chain, ToviProcessorRunMode runMode,
                                       bool ok, const std::shared_ptr<ToviError>& error,
                                       const std::shared_ptr<ToviProcessorParam>& param) {
    if (error) {
        const std::string description = error->localizedDescription();
        if (!description.empty()) TOVI_LOG(VELKLogLevel::Error, kChainFunction, kStepErrorFormat, description);
    }
    // Held until the call returns, so the owner may let the chain go inside its own completion.
    std::shared_ptr<ToviProcessorChain> held = chain.lock();
    if (!held) return;
    if (ok) {
        held->nextWithParam(param, runMode);
    } else {
        TOVI_LOG(VELKLogLevel::Info, kChainFunction, kEndLine);
        held->endWithParam(param, error);
    }
}
