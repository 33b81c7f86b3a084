#pragma once

#include <cstdint>
#include <memory>

#include "core/processor/core/ToviBaseProcessor.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviError.h"

// First step of every load: asks the configuration fetch manager for the resource's item (stage 0)
// and stores it in the parameter record. The step succeeds when the reply carries an item and no
// error, or an error of code 0; otherwise it reports stage 1 and fails with the reply's own error
// (a reply with neither item nor error ends the chain early as a success). Until the reply comes the
// chain waits; a reply that comes after the processor is gone does nothing.
class ToviConfigFetchProcessor : public ToviBaseProcessor,
                                 public std::enable_shared_from_this<ToviConfigFetchProcessor> {
public:
    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 1: network work.
    int32_t threadKind() override;

    // The fetch manager's answer for the stored parameter record; public so that every reply shape
    // can be handed in directly.
    void onReply(const std::shared_ptr<ToviConfigItem>& item, const std::shared_ptr<ToviError>& error,
                 const Completion& completion);
};
