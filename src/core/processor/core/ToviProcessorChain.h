#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/processor/core/ToviProcessorProtocol.h"

// An ordered list of steps over one parameter record, each started only when the previous one has
// completed. The owner gets progress 1.0 and then exactly one completion with success = (error is
// empty):
//  - a step's (true, any error) goes on to the next step, and the end of the list is a success;
//  - (false, error) ends the chain as a failure with that error;
//  - (false, no error) ends it early as a success;
//  - a step whose processWithParam throws before it has completed ends it as a failure with code
//    kToviErrorCodeStepException in "ToviErrorDomain", the exception's text as the description;
//  - a step the pool drops without running it ends it as a failure with kToviErrorCodeStepDropped.
// A step's completion counts once; a second call does nothing, and so does a call after the owner
// let the chain go (a step holds the chain only weakly). Progress that comes after the end is dropped.
//
// No lock: steps never overlap, so only one step transition touches the fields at a time. Always
// owned by a shared pointer; the owner holds it until its completion has been called.
class ToviProcessorChain : public std::enable_shared_from_this<ToviProcessorChain> {
public:
    using Progress = ToviProcessorProtocol::Progress;
    using Completion = ToviProcessorProtocol::Completion;

    explicit ToviProcessorChain(const std::vector<std::shared_ptr<ToviProcessorProtocol>>& processors);

    ToviProcessorChain(const ToviProcessorChain&) = delete;
    ToviProcessorChain& operator=(const ToviProcessorChain&) = delete;

    // Once per chain, from any thread. Async hands each step to the thread pool of the parameters'
    // mediator centre (thread kind 1: network work, 2: file work, else default work); Sync runs it at
    // once on the calling thread. A step the pool drops unrun (it is stopping) ends the chain as a
    // failure with code kToviErrorCodeStepDropped, on a thread of its own: the dropping thread may
    // hold a download's lock that the owner's callbacks would take again.
    void startWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                        Progress progress, Completion completion);

private:
    class StepTicket;

    void nextWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode);
    void endWithParam(const std::shared_ptr<ToviProcessorParam>& param, const std::shared_ptr<ToviError>& error);
    // Runs one step, turning an exception it throws before completing into the chain's failure.
    static void runStep(const std::shared_ptr<ToviProcessorProtocol>& processor,
                        const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                        const std::weak_ptr<ToviProcessorChain>& chain);
    static void stepCompleted(const std::weak_ptr<ToviProcessorChain>& chain, ToviProcessorRunMode runMode, bool ok,
                              const std::shared_ptr<ToviError>& error,
                              const std::shared_ptr<ToviProcessorParam>& param);

    const std::vector<std::shared_ptr<ToviProcessorProtocol>> processors;
    size_t current = 0;
    Progress progress;
    Completion completion;
    std::atomic<bool> completed_{false};
};
