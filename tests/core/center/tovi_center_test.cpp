/*
 * Drives the start and stop of the process-wide centre through ToviCenter and checks what callers
 * see before, during and after. A ToviParam goes into initSDK, which fills its mediatorCenter and
 * publishes the services; destorySDK withdraws them again. The tests therefore read an empty
 * mediatorCenter as proof that a start was refused. Later tests call the lifecycle from workers,
 * from inside a start and from racing threads, where waiting for a lock or a join in the wrong
 * place would hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ToviCenterHolder.h"
#include "core/ToviCenterImpl.h"
#include "core/ToviThreadPool.h"
#include "core/load_manager/ToviFileDownloader.h"
#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/processor/core/ToviBaseProcessor.h"
#include "core/processor/core/ToviProcessorChain.h"
#include "support/FakeDownloadProtocols.h"
#include "support/FakeProtocols.h"
#include "support/TestParam.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"
#include "tovi/ToviCenter.h"

namespace {

using tovi::test::CountingThreadPool;
using tovi::test::Counter;
using tovi::test::Gate;
using tovi::test::HoldingDownloadProtocol;
using tovi::test::makeTestParam;
using tovi::test::MemoryStorageFactory;
using tovi::test::RecordingLogger;
using tovi::test::TempDir;

class ToviCenterTest : public ::testing::Test {
protected:
    // The centre is static and outlives a fixture, so one left running would make the next initSDK
    // a no-op. Stopping without a centre does nothing, which lets tests stop it themselves first.
    void TearDown() override { ToviCenter::destorySDK(); }

    // Parameter objects made here are distinct but share this fixture's folder, download protocol
    // and logger, so the fakes record across several starts within one test.
    std::shared_ptr<ToviParam> param() {
        auto p = makeTestParam(dir_.path(), protocol_);
        p->depends.logProtocol = logger_;
        return p;
    }

    // Runs the function on one of the library's workers and waits for it.
    void onWorker(const std::shared_ptr<ToviParam>& p, std::function<void()> body) {
        Counter done;
        p->mediatorCenter->threadPool->dispatchTask([&] {
            body();
            done.add();
        });
        // A fatal assertion in a helper returns from the helper alone: after a timeout the test is
        // marked failed but its body carries on.
        ASSERT_TRUE(done.waitFor(1));
    }

    TempDir dir_;
    std::shared_ptr<HoldingDownloadProtocol> protocol_ = std::make_shared<HoldingDownloadProtocol>();
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

// Looks at both access paths, the raw pointers of ToviCenter and the shared pointers of
// ToviCenterHolder, because a stop has to clear the two together.
bool noCentre() {
    return ToviCenter::getInstance() == nullptr && ToviCenter::logger() == nullptr &&
           ToviCenter::fileDownloader() == nullptr && !ToviCenterHolder::center() && !ToviCenterHolder::logger() &&
           !ToviCenterHolder::fileDownloader();
}

TEST_F(ToviCenterTest, GettersAreNullBeforeInitAndAfterDestroy) {
    EXPECT_TRUE(noCentre());
    ToviCenter::destorySDK();  // without a centre: nothing
    auto p = param();
    ToviCenter::initSDK(p);
    ASSERT_NE(ToviCenter::getInstance(), nullptr);
    ASSERT_NE(ToviCenter::logger(), nullptr);
    ASSERT_NE(ToviCenter::fileDownloader(), nullptr);
    EXPECT_EQ(ToviCenter::fileDownloader(), ToviCenterHolder::fileDownloader().get());
    EXPECT_EQ(ToviCenter::logger(), p->mediatorCenter->logMediator.get());
    TOVI_LOG(VELKLogLevel::Info, "Test::body", "through the centre {}", 1);
    EXPECT_TRUE(logger_->contains("through the centre 1"));

    ToviCenter::destorySDK();
    EXPECT_TRUE(noCentre());
    // The fixture still holds logger_, so a line that slipped through after the stop would be
    // recorded and found by the next check.
    TOVI_LOG(VELKLogLevel::Info, "Test::body", "after the end");
    EXPECT_FALSE(logger_->contains("after the end"));
}

TEST_F(ToviCenterTest, SecondInitIsIgnoredWithoutLookingAtItsParameters) {
    auto first = param();
    ToviCenter::initSDK(first);
    ToviCenter* centre = ToviCenter::getInstance();
    auto second = std::make_shared<ToviParam>();  // invalid, and never validated
    EXPECT_NO_THROW(ToviCenter::initSDK(second));
    EXPECT_EQ(ToviCenter::getInstance(), centre);
    EXPECT_FALSE(second->mediatorCenter);
    EXPECT_EQ(ToviCenterHolder::center()->param, first);
}

TEST_F(ToviCenterTest, InvalidParametersThrowAndLeaveNoCentre) {
    // spoil breaks one field of an otherwise valid parameter object. For the null case it is an
    // empty std::function, whose call would throw std::bad_function_call, so nullParam has to be
    // tested before spoil is used.
    struct Case {
        const char* name;
        std::function<void(ToviParam&)> spoil;
        bool nullParam;
    };
    const std::vector<Case> cases = {
        {"no device type", [](ToviParam& p) { p.deviceType.clear(); }, false},
        {"no download protocol", [](ToviParam& p) { p.depends.downloadProtocol.reset(); }, false},
        {"no storage factory", [](ToviParam& p) { p.depends.kvStorageFactory.reset(); }, false},
        {"no parameter object", nullptr, true},
    };
    for (const Case& c : cases) {
        std::shared_ptr<ToviParam> p;
        if (!c.nullParam) {
            p = param();
            c.spoil(*p);
        }
        try {
            ToviCenter::initSDK(p);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            // The message is compared too, since a runtime_error from a later step of the start
            // would otherwise pass as a validation failure.
            EXPECT_STREQ(e.what(), "invalid params") << c.name;
        }
        EXPECT_TRUE(noCentre()) << c.name;
        if (p) {
            EXPECT_FALSE(p->mediatorCenter) << c.name << ": nothing was built";
        }
    }
}

TEST_F(ToviCenterTest, InitAfterDestroyBuildsANewPoolOfFourWorkers) {
    auto p = param();
    ToviCenter::initSDK(p);
    // Holding the first pool keeps its address from being reused, so the inequality below really
    // means a new object. It also leaves a stopped pool to dispatch to later.
    std::shared_ptr<VELKThreadPoolProtocol> firstPool = p->mediatorCenter->threadPool;
    ToviCenter::destorySDK();

    ToviCenter::initSDK(p);
    std::shared_ptr<VELKThreadPoolProtocol> pool = p->mediatorCenter->threadPool;
    ASSERT_NE(pool, firstPool);
    ASSERT_NE(dynamic_cast<ToviCenterImpl::ToviThreadPool*>(pool.get()), nullptr);
    EXPECT_EQ(ToviCenterHolder::center()->threadPool, pool);

    // Four tasks that each wait for all four to have started: only four workers side by side pass.
    Counter arrived;
    Counter passed;
    for (int i = 0; i < 4; ++i) {
        // With three workers, arrived would stop at 3 while those three tasks block, the fourth
        // would never start in time, and passed would not reach 4.
        pool->dispatchTask([&] {
            arrived.add();
            if (arrived.waitFor(4)) passed.add();
        });
    }
    ASSERT_TRUE(passed.waitFor(4));

    std::atomic<bool> oldRan{false};
    firstPool->dispatchTask([&] { oldRan = true; });  // the old pool is stopped for good
    ToviCenter::destorySDK();
    EXPECT_FALSE(oldRan);
}

TEST_F(ToviCenterTest, TheHostsPoolIsNeverCalledChainStepsRunOnTheLibrarysPool) {
    auto hostPool = std::make_shared<CountingThreadPool>();
    auto p = param();
    p->depends.threadPool = hostPool;
    ToviCenter::initSDK(p);
    ASSERT_NE(p->mediatorCenter->threadPool, hostPool);

    // Records the thread it runs on, then completes at once with success, so the chain's own
    // completion follows directly from this step.
    struct Step : ToviBaseProcessor {
        std::thread::id* ranOn;
        explicit Step(std::thread::id* where) : ranOn(where) {}
        void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode, Progress,
                              Completion completion) override {
            *ranOn = std::this_thread::get_id();
            completion(true, nullptr, param);
        }
    };
    std::thread::id ranOn;
    auto chain = std::make_shared<ToviProcessorChain>(
        std::vector<std::shared_ptr<ToviProcessorProtocol>>{std::make_shared<Step>(&ranOn)});
    auto record = std::make_shared<ToviProcessorParam>();
    record->param = p;
    Counter completed;
    std::atomic<bool> onWorker{false};
    chain->startWithParam(record, ToviProcessorRunMode::Async, nullptr,
                          [&](bool ok, const std::shared_ptr<ToviError>&, const std::shared_ptr<ToviProcessorParam>&) {
                              onWorker = ToviCenterImpl::ToviThreadPool::onWorkerThread();
                              if (ok) completed.add();
                          });
    // ranOn is a plain variable written on another thread. It may be read only after completed has
    // been counted, which happens after the step's write.
    ASSERT_TRUE(completed.waitFor(1));
    EXPECT_TRUE(onWorker);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // Stopping before the count is read makes the zero cover the start, the chain run and the
    // shutdown alike.
    ToviCenter::destorySDK();
    EXPECT_EQ(hostPool->calls(), 0);
}

TEST_F(ToviCenterTest, DestroyOnAWorkerStopsTheLibraryAndAllowsANewStart) {
    auto p = param();
    ToviCenter::initSDK(p);
    // A download that is running when the SDK stops is cancelled and its completion never comes.
    std::atomic<int> completions{0};
    ToviCenter::fileDownloader()->downloadWithUrl("http://h/a.zip", dir_.file("a.zip"),
                                                  static_cast<VELKDownloadPriority>(0), nullptr,
                                                  [&](int, std::shared_ptr<ToviError>) { ++completions; });
    ASSERT_EQ(protocol_->count(), 1u);
    // The stop runs on a thread of the very pool it shuts down, so it must not join that thread.
    // onWorker returning shows that destorySDK came back.
    onWorker(p, [] { ToviCenter::destorySDK(); });
    EXPECT_TRUE(noCentre());
    EXPECT_EQ(protocol_->download(0).task->cancelCalls(), 1);
    // Plays a transfer that finishes although it was cancelled. The late result with status 200
    // must be swallowed, so completions stays at 0.
    protocol_->complete(0, 200);
    EXPECT_EQ(completions.load(), 0);

    ToviCenter::initSDK(param());
    EXPECT_NE(ToviCenter::getInstance(), nullptr);
}

TEST_F(ToviCenterTest, InitOnAWorkerWhileAnotherThreadStopsIsIgnored) {
    auto p = param();
    ToviCenter::initSDK(p);
    auto other = param();
    Counter tried;
    // The stop withdraws the centre first and joins the workers afterwards. This task starts in
    // between: if initSDK waited here for the stop to finish, the stop would wait for this worker
    // and neither would return.
    p->mediatorCenter->threadPool->dispatchTask([&] {
        // Waits for the stop to have begun; that thread then joins this worker.
        while (ToviCenter::getInstance() != nullptr) std::this_thread::yield();
        ToviCenter::initSDK(other);
        tried.add();
    });
    ToviCenter::destorySDK();
    // Read without waiting: the stop joins the worker, so the task must have ended by the time
    // destorySDK returns.
    EXPECT_EQ(tried.value(), 1);
    EXPECT_TRUE(noCentre());
    EXPECT_FALSE(other->mediatorCenter);
}

// A storage factory that starts and stops the SDK from inside the start.
class ReenteringFactory : public MemoryStorageFactory {
public:
    // Has to be set before the start, because initializeKVStorage hands it to the nested initSDK.
    std::shared_ptr<ToviParam> other;
    void initializeKVStorage(const std::string& root) override {
        ToviCenter::initSDK(other);
        ToviCenter::destorySDK();
        // The outer start goes on after the nested calls and still needs its storage, so the base
        // class must do the real initialization.
        MemoryStorageFactory::initializeKVStorage(root);
    }
};

TEST_F(ToviCenterTest, CallsBackIntoTheLifecycleFromInsideAStartReturnAtOnce) {
    auto factory = std::make_shared<ReenteringFactory>();
    factory->other = param();
    auto p = param();
    p->depends.kvStorageFactory = factory;
    ToviCenter::initSDK(p);
    ASSERT_NE(ToviCenter::getInstance(), nullptr);
    EXPECT_EQ(ToviCenterHolder::center()->param, p);
    // Together with the check on param above, this shows that the nested start built nothing and
    // the nested stop left the outer centre standing.
    EXPECT_FALSE(factory->other->mediatorCenter);
}

TEST_F(ToviCenterTest, ConcurrentStartsBuildOneCentre) {
    std::vector<std::shared_ptr<ToviParam>> params;
    // Separate objects make the winner countable: the one accepted start fills its mediatorCenter
    // and the five ignored ones stay empty, so the sum is 1.
    for (int i = 0; i < 6; ++i) params.push_back(param());
    std::vector<std::thread> threads;
    for (const auto& p : params) threads.emplace_back([p] { ToviCenter::initSDK(p); });
    for (auto& t : threads) t.join();
    int built = 0;
    for (const auto& p : params) built += p->mediatorCenter ? 1 : 0;
    EXPECT_EQ(built, 1);
    ASSERT_NE(ToviCenterHolder::center(), nullptr);
    EXPECT_TRUE(ToviCenterHolder::center()->param->mediatorCenter);
}

TEST_F(ToviCenterTest, ServicesReadFromManyThreadsWhileTheSdkStopsAndStarts) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            int i = 0;
            while (!stop.load()) {
                TOVI_LOG(VELKLogLevel::Debug, "Race::reader", "reader {} line {}", t, i++);
                // The raw pointer may be fetched just before a stop and used just after it, so
                // this line needs the logger object to stay alive beyond the stop.
                if (ToviLogMediator* raw = ToviCenter::logger()) raw->log(VELKLogLevel::Debug, "f", 1, "g", "raw");
                // The shared pointer keeps the downloader alive for this pass of the loop even
                // when the SDK stops in the meantime, so a download may be requested from one
                // whose centre is already gone.
                std::shared_ptr<ToviFileDownloader> downloader = ToviCenterHolder::fileDownloader();
                if (downloader && i % 64 == 0) {
                    downloader->downloadWithUrl("http://h/r", "/nowhere", static_cast<VELKDownloadPriority>(0),
                                                nullptr, nullptr);
                }
                (void)ToviCenter::fileDownloader();
                (void)ToviCenter::getInstance();
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        ToviCenter::initSDK(param());  // a fresh parameter object each round
        ToviCenter::destorySDK();
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_TRUE(noCentre());  // the sanitizers judge the rest
}

// Late work of a stopped centre still reads the host's parameter object while the host starts the
// library again with that same object, which replaces its mediator centre.
TEST_F(ToviCenterTest, ReusedParameterObjectIsReadSafelyWhileTheSdkStopsAndStarts) {
    auto p = param();
    std::atomic<bool> stop{false};
    std::atomic<int> withoutPool{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Takes a shared pointer through mediatorsOf instead of reading the field, since
                // initSDK replaces that field at the same time. Both checks below then look at one
                // and the same centre.
                std::shared_ptr<ToviMediatorCenter> center = mediatorsOf(*p);
                // A centre is set only once it has the library's pool.
                if (center && !center->threadPool) ++withoutPool;
                // Shares the counter with the pool check, so a total above zero may mean a missing
                // pool or a missing logger.
                if (center && !center->logMediator) ++withoutPool;
                std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        ToviCenter::initSDK(p);
        // Must not become an ASSERT: leaving the test here would destroy reader threads that are
        // still joinable, and std::thread answers that with std::terminate.
        EXPECT_NE(ToviCenter::getInstance(), nullptr) << "round " << round;
        ToviCenter::destorySDK();
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(withoutPool.load(), 0);
    EXPECT_TRUE(noCentre());  // the sanitizers judge the rest
}

}  // namespace
