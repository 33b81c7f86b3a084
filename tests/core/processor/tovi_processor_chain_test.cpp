#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ToviThreadPool.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/processor/core/ToviBaseProcessor.h"
#include "core/processor/core/ToviProcessorChain.h"
#include "support/FakeDownloadProtocols.h"
#include "support/TestParam.h"
#include "support/TestSupport.h"
#include "tovi/ToviErrorCodes.h"

namespace {

using tovi::test::CountingThreadPool;
using tovi::test::makeTestParam;
using tovi::test::ScopedLogger;
using tovi::test::TempDir;
using Operation = CountingThreadPool::Operation;

std::shared_ptr<ToviError> describedError(int code, const std::string& text) {
    return std::make_shared<ToviError>("TestDomain", code, ToviError::UserInfo{{"LocalizedDescription", text}});
}

// A step that does what its test says and remembers how it was called.
class Scripted : public ToviBaseProcessor {
public:
    using Action = std::function<void(Scripted& self, const Completion& completion)>;

    Scripted(int32_t kind, Action action) : kind_(kind), action_(std::move(action)) {}

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode runMode, Progress pr,
                          Completion completion) override {
        param = p;
        progress = std::move(pr);
        ++runs;
        mode = runMode;
        thread = std::this_thread::get_id();
        held = completion;
        if (action_) action_(*this, completion);
    }
    int32_t threadKind() override { return kind_; }

    int runs = 0;
    ToviProcessorRunMode mode = ToviProcessorRunMode::Async;
    std::thread::id thread;
    Completion held;

private:
    const int32_t kind_;
    const Action action_;
};

Scripted::Action completesWith(bool ok, std::shared_ptr<ToviError> error) {
    return [ok, error](Scripted& self, const ToviProcessorProtocol::Completion& completion) {
        completion(ok, error, self.param);
    };
}

struct Owner {
    std::vector<float> progress;
    struct Result {
        bool ok;
        std::shared_ptr<ToviError> error;
        std::shared_ptr<ToviProcessorParam> param;
    };
    std::vector<Result> results;

    ToviProcessorChain::Progress progressFunction() {
        return [this](float value) { progress.push_back(value); };
    }
    ToviProcessorChain::Completion completionFunction() {
        return [this](bool ok, const std::shared_ptr<ToviError>& error, const std::shared_ptr<ToviProcessorParam>& p) {
            results.push_back({ok, error, p});
        };
    }
};

class ToviProcessorChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = std::make_shared<ToviProcessorParam>();
        record_->param = makeTestParam(dir_.path());
        record_->param->initMediatorCenter();
        record_->param->mediatorCenter->threadPool = pool_;
    }

    std::shared_ptr<ToviProcessorChain> chainOf(const std::vector<std::shared_ptr<Scripted>>& steps) {
        return std::make_shared<ToviProcessorChain>(std::vector<std::shared_ptr<ToviProcessorProtocol>>(steps.begin(), steps.end()));
    }

    TempDir dir_;
    std::shared_ptr<CountingThreadPool> pool_ = std::make_shared<CountingThreadPool>();
    std::shared_ptr<ToviProcessorParam> record_;
};

TEST_F(ToviProcessorChainTest, AChainOfNoStepsCompletesAtOnce) {
    for (ToviProcessorRunMode mode : {ToviProcessorRunMode::Sync, ToviProcessorRunMode::Async}) {
        Owner owner;
        auto chain = chainOf({});
        chain->startWithParam(record_, mode, owner.progressFunction(), owner.completionFunction());
        EXPECT_EQ(owner.progress, std::vector<float>{1.0f});
        ASSERT_EQ(owner.results.size(), 1u);
        EXPECT_TRUE(owner.results[0].ok);
        EXPECT_FALSE(owner.results[0].error);
        EXPECT_EQ(owner.results[0].param, record_);
    }
    EXPECT_EQ(pool_->calls(), 0);
}

enum class Outcome { Ok, OkWithError, Fail, FailWithoutDescription, EndEarly, ThrowsStandard, ThrowsOther, CompletesTwice };

Scripted::Action actionFor(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok: return completesWith(true, nullptr);
        case Outcome::OkWithError: return completesWith(true, describedError(0, "note from the service"));
        case Outcome::Fail: return completesWith(false, describedError(2001, "transfer broke"));
        case Outcome::FailWithoutDescription: return completesWith(false, ToviError::errorWithCode(1004, "empty"));
        case Outcome::EndEarly: return completesWith(false, nullptr);
        case Outcome::ThrowsStandard:
            return [](Scripted&, const ToviProcessorProtocol::Completion&) { throw std::runtime_error("step blew up"); };
        case Outcome::ThrowsOther:
            return [](Scripted&, const ToviProcessorProtocol::Completion&) { throw 3; };
        case Outcome::CompletesTwice:
            return [](Scripted& self, const ToviProcessorProtocol::Completion& completion) {
                completion(true, nullptr, self.param);
                completion(false, describedError(9, "second call"), self.param);
            };
    }
    return nullptr;
}

TEST_F(ToviProcessorChainTest, StepOutcomesDecideHowTheChainGoesOnAndEnds) {
    struct Case {
        const char* name;
        std::vector<Outcome> steps;
        std::vector<int> runs;  // expected runs of each step
        bool success;
        int errorCode;  // 0: no error
        std::string errorDomain;
        std::string description;
        std::vector<std::string> errorLines;
        bool endLine;  // "ToviProcessorChain endWithParam"
    };
    const std::vector<Case> cases = {
        {"all succeed", {Outcome::Ok, Outcome::Ok, Outcome::Ok}, {1, 1, 1}, true, 0, "", "", {}, false},
        {"(false, no error) ends early as a success", {Outcome::Ok, Outcome::EndEarly, Outcome::Ok}, {1, 1, 0}, true, 0,
         "", "", {}, true},
        {"(false, error) fails", {Outcome::Fail, Outcome::Ok}, {1, 0}, false, 2001, "TestDomain", "transfer broke",
         {"ProcessChain Error: transfer broke"}, true},
        {"an error without description logs no error line", {Outcome::FailWithoutDescription, Outcome::Ok}, {1, 0},
         false, 1004, "ToviErrorDomain", "", {}, true},
        {"(true, error) goes on", {Outcome::OkWithError, Outcome::Ok}, {1, 1}, true, 0, "", "",
         {"ProcessChain Error: note from the service"}, false},
        {"a standard exception fails the chain", {Outcome::Ok, Outcome::ThrowsStandard, Outcome::Ok}, {1, 1, 0}, false,
         kToviErrorCodeStepException, "ToviErrorDomain", "step blew up", {"ProcessChain Error: step blew up"}, true},
        {"any other exception too", {Outcome::ThrowsOther, Outcome::Ok}, {1, 0}, false, kToviErrorCodeStepException,
         "ToviErrorDomain", "unknown exception", {"ProcessChain Error: unknown exception"}, true},
        {"a second completion does nothing", {Outcome::CompletesTwice, Outcome::Ok}, {1, 1}, true, 0, "", "", {}, false},
    };
    ScopedLogger logger;
    for (ToviProcessorRunMode mode : {ToviProcessorRunMode::Sync, ToviProcessorRunMode::Async}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (mode == ToviProcessorRunMode::Sync ? " (sync)" : " (async)");
            logger->clear();
            std::vector<std::shared_ptr<Scripted>> steps;
            for (Outcome outcome : c.steps) steps.push_back(std::make_shared<Scripted>(0, actionFor(outcome)));
            Owner owner;
            auto chain = chainOf(steps);
            chain->startWithParam(record_, mode, owner.progressFunction(), owner.completionFunction());
            pool_->runQueued();
            for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i]->runs, c.runs[i]) << name << ", step " << i;
            EXPECT_EQ(owner.progress, std::vector<float>{1.0f}) << name;
            ASSERT_EQ(owner.results.size(), 1u) << name;
            const Owner::Result& result = owner.results[0];
            EXPECT_EQ(result.ok, c.success) << name;
            EXPECT_EQ(result.param, record_) << name;
            if (c.errorCode == 0) {
                EXPECT_FALSE(result.error) << name;
            } else {
                ASSERT_TRUE(result.error) << name;
                EXPECT_EQ(result.error->code(), c.errorCode) << name;
                EXPECT_EQ(result.error->domain(), c.errorDomain) << name;
                EXPECT_EQ(result.error->localizedDescription(), c.description) << name;
            }
            EXPECT_EQ(logger->messages(VELKLogLevel::Error), c.errorLines) << name;
            EXPECT_EQ(logger->contains("ToviProcessorChain endWithParam"), c.endLine) << name;
            if (c.endLine) {
                EXPECT_EQ(logger->messages(VELKLogLevel::Info),
                          std::vector<std::string>{"ToviProcessorChain endWithParam"}) << name;
            }
        }
    }
}

TEST_F(ToviProcessorChainTest, ThreadKindsPickTheThreeDispatchOperations) {
    std::vector<std::shared_ptr<Scripted>> steps;
    for (int32_t kind : {0, 1, 2, 5, -1}) steps.push_back(std::make_shared<Scripted>(kind, completesWith(true, nullptr)));
    Owner owner;
    auto chain = chainOf(steps);  // the owner holds the chain; a step holds it only weakly
    chain->startWithParam(record_, ToviProcessorRunMode::Async, nullptr, owner.completionFunction());
    EXPECT_TRUE(owner.results.empty()) << "nothing runs before the pool runs it";
    EXPECT_EQ(pool_->runQueued(), 5u);
    EXPECT_EQ(pool_->operations(), (std::vector<Operation>{Operation::Default, Operation::Network, Operation::File,
                                                           Operation::Default, Operation::Default}));
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_TRUE(owner.results[0].ok);
}

TEST_F(ToviProcessorChainTest, SyncModeRunsTheWholeChainNestedInsideTheStart) {
    std::vector<std::shared_ptr<Scripted>> steps;
    for (int32_t kind : {1, 2, 0}) steps.push_back(std::make_shared<Scripted>(kind, completesWith(true, nullptr)));
    Owner owner;
    chainOf(steps)->startWithParam(record_, ToviProcessorRunMode::Sync, nullptr, owner.completionFunction());
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_EQ(pool_->calls(), 0);
    for (const auto& step : steps) {
        EXPECT_EQ(step->thread, std::this_thread::get_id());
        EXPECT_EQ(step->mode, ToviProcessorRunMode::Sync);
    }
}

TEST_F(ToviProcessorChainTest, ReleasingTheChainMidStepSilencesItsEnd) {
    ScopedLogger logger;
    auto first = std::make_shared<Scripted>(0, nullptr);  // holds its completion
    auto second = std::make_shared<Scripted>(0, completesWith(true, nullptr));
    Owner owner;
    auto chain = chainOf({first, second});
    chain->startWithParam(record_, ToviProcessorRunMode::Async, owner.progressFunction(), owner.completionFunction());
    pool_->runQueued();
    ASSERT_EQ(first->runs, 1);
    chain.reset();

    first->reportStage(5, nullptr);
    first->held(true, nullptr, record_);
    first->held(false, describedError(1, "late failure"), record_);
    pool_->runQueued();
    EXPECT_EQ(second->runs, 0);
    EXPECT_TRUE(owner.progress.empty());
    EXPECT_TRUE(owner.results.empty());
    EXPECT_FALSE(logger->contains("ToviProcessorChain endWithParam"));
}

TEST_F(ToviProcessorChainTest, ProgressPassesThroughUnchangedAndStopsAtTheEnd) {
    auto step = std::make_shared<Scripted>(1, [](Scripted& self, const ToviProcessorProtocol::Completion&) {
        self.reportStageProgress(6, 1, 2);
        self.reportStage(7, nullptr);
    });
    Owner owner;
    auto chain = chainOf({step});
    chain->startWithParam(record_, ToviProcessorRunMode::Async, owner.progressFunction(), owner.completionFunction());
    pool_->runQueued();
    EXPECT_EQ(owner.progress, (std::vector<float>{0.65f, 0.8f}));
    step->held(true, nullptr, record_);
    step->reportStage(10, nullptr);  // after the end
    EXPECT_EQ(owner.progress, (std::vector<float>{0.65f, 0.8f, 1.0f}));
    EXPECT_EQ(owner.results.size(), 1u);
}

TEST_F(ToviProcessorChainTest, AnExceptionAfterTheStepCompletedIsNotItsFailure) {
    auto step = std::make_shared<Scripted>(0, [](Scripted& self, const ToviProcessorProtocol::Completion& completion) {
        completion(true, nullptr, self.param);
        throw std::runtime_error("from further on");
    });
    Owner owner;
    auto chain = chainOf({step});
    EXPECT_THROW(chain->startWithParam(record_, ToviProcessorRunMode::Sync, nullptr, owner.completionFunction()),
                 std::runtime_error);
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_TRUE(owner.results[0].ok);
}

TEST_F(ToviProcessorChainTest, AStepThePoolDropsEndsTheChainOnce) {
    // The library's own pool once shutting down has begun: it drops every task it is given.
    auto stopping = std::make_shared<ToviCenterImpl::ToviThreadPool>(1);
    stopping->stopAcceptingTasks();
    record_->param->mediatorCenter->threadPool = stopping;
    auto step = std::make_shared<Scripted>(1, completesWith(true, nullptr));
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto result = std::make_shared<std::promise<std::pair<bool, std::shared_ptr<ToviError>>>>();
    auto chain = chainOf({step});
    chain->startWithParam(record_, ToviProcessorRunMode::Async, nullptr,
                          [calls, result](bool ok, const std::shared_ptr<ToviError>& error,
                                          const std::shared_ptr<ToviProcessorParam>&) {
                              if (calls->fetch_add(1) == 0) result->set_value({ok, error});
                          });
    std::future<std::pair<bool, std::shared_ptr<ToviError>>> ended = result->get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [ok, error] = ended.get();
    EXPECT_FALSE(ok);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kToviErrorDomain);
    EXPECT_EQ(error->code(), kToviErrorCodeStepDropped);
    EXPECT_EQ(error->localizedDescription(), "load stopped: the worker pool has stopped");
    EXPECT_EQ(step->runs, 0);
    stopping->shutdown();
    EXPECT_EQ(calls->load(), 1);
}

}  // namespace
