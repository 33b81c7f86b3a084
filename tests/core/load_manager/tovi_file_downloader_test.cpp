/*
 * Tests the downloader's scheduling against fake protocols: at most four downloads run at once,
 * later requests queue, and each one that ends gives its slot to the next. The fixture wires a
 * protocol into a param and a new downloader, and every completion recorded by number also keeps
 * its thread and the count of downloads started so far, so tests can check order as well as
 * results. Most tests then drive the holding protocol by index, in start order, to complete
 * downloads, report progress or look at tasks. The downloader must be dropped before the wait for
 * download threads at teardown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/load_manager/ToviFileDownloadToken.h"
#include "core/load_manager/ToviFileDownloader.h"
#include "support/FakeDownloadProtocols.h"
#include "support/TestParam.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"
#include "support/ThreadWaits.h"
#include "tovi/ToviErrorCodes.h"

namespace {

using tovi::test::Counter;
using tovi::test::HoldingDownloadProtocol;
using tovi::test::ImmediateDownloadProtocol;
using tovi::test::kHangGuard;
using tovi::test::makeTestParam;
using tovi::test::ServingDownloadProtocol;
using tovi::test::TempDir;

std::string urlOf(int id) { return "http://h/" + std::to_string(id); }

// One completion as it arrived. Thread and start count are taken inside the callback, because
// afterwards nobody could tell whether it ran before or after the next download began.
struct Delivered {
    int code;
    std::shared_ptr<ToviError> error;
    std::thread::id thread;
    size_t startedThen;  // downloads the holding protocol had started when the completion ran
};

// Collects the completions by request number.
class Completions {
public:
    // The returned callback captures this, so the collector must outlive any download that may
    // still complete. The entry is stored before the counter rises, so whoever wakes from
    // waitForTotal finds it in of(). The started function runs with mutex_ held and must not call
    // back into this object; without one the count is recorded as 0.
    ToviFileDownloader::Completion forRequest(int id, std::function<size_t()> started = nullptr) {
        return [this, id, started](int code, std::shared_ptr<ToviError> error) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                byRequest_[id].push_back({code, error, std::this_thread::get_id(), started ? started() : 0});
            }
            total_.add();
        };
    }
    // Returns a copy, so the caller can read it while other completions arrive. A number without
    // completions gives an empty list.
    std::vector<Delivered> of(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return byRequest_[id];
    }
    int total() { return total_.value(); }
    bool waitForTotal(int n) { return total_.waitFor(n); }

private:
    std::mutex mutex_;
    std::map<int, std::vector<Delivered>> byRequest_;
    Counter total_;
};

class ToviFileDownloaderTest : public ::testing::Test {
public:
    void SetUp() override { use(holding_); }
    void TearDown() override {
        // The members are destroyed after TearDown, and the callbacks made by request() point into
        // them, so no download thread may still be running by then.
        downloader_.reset();
        // Cancelled completions travel on threads of their own.
        EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    }

    // Replaces both param and downloader, so a test can call it again to begin with an empty queue
    // and four free slots. holding_ stays as it is, and its count carries on across calls.
    void use(std::shared_ptr<VELKDownloadProtocol> protocol) {
        param_ = makeTestParam(dir_.path(), std::move(protocol));
        param_->initMediatorCenter();
        downloader_ = std::make_shared<ToviFileDownloader>();
        downloader_->setParam(param_);
    }

    // Url and save path both follow from the id, so a test can work them out again. The priority
    // is a plain number cast to the enum, which lets tests send values such as -1. The start count
    // always comes from holding_, even when another protocol is in use.
    std::shared_ptr<ToviFileDownloadToken> request(int id, ToviFileDownloader::Progress progress = nullptr,
                                                   int32_t priority = 0) {
        return downloader_->downloadWithUrl(urlOf(id), dir_.file(std::to_string(id)),
                                            static_cast<VELKDownloadPriority>(priority), std::move(progress),
                                            completions_.forRequest(id, [this] { return holding_->count(); }));
    }

    TempDir dir_;
    std::shared_ptr<HoldingDownloadProtocol> holding_ = std::make_shared<HoldingDownloadProtocol>();
    std::shared_ptr<ToviParam> param_;
    std::shared_ptr<ToviFileDownloader> downloader_;
    Completions completions_;
};

void expectDownloaderError(const Delivered& delivered, int code, const std::string& text) {
    // Errors made by the downloader itself still arrive with the code 200; only the error object
    // shows the failure. The ASSERT below leaves this helper alone, so the calling test goes on
    // after a null error.
    EXPECT_EQ(delivered.code, 200);
    ASSERT_TRUE(delivered.error);
    EXPECT_EQ(delivered.error->domain(), "com.tovi.error.downloader");
    EXPECT_EQ(delivered.error->code(), code);
    EXPECT_EQ(delivered.error->userInfo(), (ToviError::UserInfo{{"LocalizedDescription", text}}));
    EXPECT_EQ(delivered.error->localizedDescription(), text);
}

TEST_F(ToviFileDownloaderTest, FourRunTheFifthWaitsAndStartsOnTheThreadOfTheFirstCompletion) {
    std::vector<std::shared_ptr<ToviFileDownloadToken>> tokens;
    // Requests 0 to 3 take the four slots and 4 queues. Their priorities differ from the default 0
    // where they are checked: 2 for request 2, and -1 for the queued one.
    for (int i = 0; i < 5; ++i) tokens.push_back(request(i, nullptr, i == 4 ? -1 : i));
    ASSERT_EQ(holding_->urls(), (std::vector<std::string>{urlOf(0), urlOf(1), urlOf(2), urlOf(3)}));
    EXPECT_EQ(holding_->download(2).savePath, dir_.file("2"));
    EXPECT_EQ(holding_->download(2).priority, 2);

    std::thread completer([&] { holding_->complete(0, 200); });
    // The id has to be read before join(), since a joined thread object returns the id of no
    // thread.
    const std::thread::id completerId = completer.get_id();
    completer.join();
    ASSERT_EQ(completions_.of(0).size(), 1u);
    EXPECT_EQ(completions_.of(0)[0].code, 200);
    EXPECT_FALSE(completions_.of(0)[0].error);
    EXPECT_EQ(completions_.of(0)[0].thread, completerId);
    EXPECT_EQ(completions_.of(0)[0].startedThen, 4u) << "the caller's completion runs before the next start";
    ASSERT_EQ(holding_->count(), 5u);
    EXPECT_EQ(holding_->download(4).url, urlOf(4));
    EXPECT_EQ(holding_->download(4).thread, completerId);
    EXPECT_EQ(holding_->download(4).priority, -1) << "the priority reaches the protocol unchanged";
}

TEST_F(ToviFileDownloaderTest, ACompletionBeforeTheProtocolReturnsGivesTheSlotBack) {
    for (bool handle : {true, false}) {
        auto immediate = std::make_shared<ImmediateDownloadProtocol>(200, nullptr, handle);
        use(immediate);
        Completions done;
        // Ten requests are more than the four slots. If a completion that arrives inside the
        // protocol's own call kept its slot, the fifth request would queue and the total would
        // stay at 4.
        for (int i = 0; i < 10; ++i) {
            auto token = downloader_->downloadWithUrl(urlOf(i), dir_.file("x"), static_cast<VELKDownloadPriority>(0),
                                                      nullptr, done.forRequest(i));
            EXPECT_EQ(done.total(), i + 1) << "completed before downloadWithUrl returned";
            EXPECT_FALSE(token->cancel()) << "a finished token holds no task";
        }
        EXPECT_EQ(immediate->urls().size(), 10u);
    }
}

// Holds the downloads of URLs that start with "http://hold/", completes every other one at once.
class HoldSomeProtocol : public VELKDownloadProtocol {
public:
    std::shared_ptr<HoldingDownloadProtocol> holding = std::make_shared<HoldingDownloadProtocol>();
    ImmediateDownloadProtocol immediate{404, nullptr, false};

    VELKNetworkStatus networkStatus() override { return static_cast<VELKNetworkStatus>(10); }
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(const std::string& url, const std::string& savePath,
                                                              VELKDownloadPriority priority,
                                                              std::function<void(int, int)> progress,
                                                              std::function<void(int, std::shared_ptr<ToviError>)> completion)
        override {
        // rfind from position 0 can match only at the start, so this is a test for the prefix.
        if (url.rfind("http://hold/", 0) == 0) return holding->downloadWithUrl(url, savePath, priority, progress, completion);
        return immediate.downloadWithUrl(url, savePath, priority, progress, completion);
    }
};

TEST_F(ToviFileDownloaderTest, ALongQueueThatEndsAtOnceRunsThroughWithoutDeepeningTheStack) {
    auto protocol = std::make_shared<HoldSomeProtocol>();
    use(protocol);
    std::atomic<int> done{0};
    auto count = [&](int, std::shared_ptr<ToviError>) { ++done; };
    // These four fill the slots and stay held, so all the requests after them go into the queue.
    for (int i = 0; i < 4; ++i) {
        downloader_->downloadWithUrl("http://hold/" + std::to_string(i), "/unused", static_cast<VELKDownloadPriority>(0),
                                     nullptr, count);
    }
    constexpr int kQueued = 20000;
    for (int i = 0; i < kQueued; ++i) {
        downloader_->downloadWithUrl(urlOf(i), "/unused", static_cast<VELKDownloadPriority>(0), nullptr, count);
    }
    EXPECT_EQ(done.load(), 0);
    // Each drained download completes inside its start call. Were the next start nested in that
    // completion, the stack would grow with every one of the 20000 entries.
    protocol->holding->complete(0, 200);  // frees one slot: the whole queue drains on this thread
    // The extra one is held download 0. The other three held ones have not ended, and a 404 frees
    // a slot just as a 200 does.
    EXPECT_EQ(done.load(), kQueued + 1);
    EXPECT_EQ(protocol->immediate.urls().size(), static_cast<size_t>(kQueued));
}

TEST_F(ToviFileDownloaderTest, CancellingAQueuedTokenDoesNothing) {
    std::vector<std::shared_ptr<ToviFileDownloadToken>> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back(request(i));
    // Request 4 is still queued, so there is no running task to cancel. The call returns false and
    // leaves the request in its place in the queue.
    EXPECT_FALSE(tokens[4]->cancel());
    holding_->complete(0, 200);
    ASSERT_EQ(holding_->count(), 5u);
    EXPECT_EQ(holding_->download(4).url, urlOf(4)) << "the queued download still started";
    EXPECT_EQ(completions_.total(), 1);
}

TEST_F(ToviFileDownloaderTest, CancellingARunningTokenDeliversOneCancelledCompletionOffThreadAndFreesTheSlot) {
    std::vector<std::shared_ptr<ToviFileDownloadToken>> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back(request(i));
    EXPECT_TRUE(tokens[1]->cancel());
    EXPECT_EQ(holding_->download(1).task->cancelCalls(), 1);
    // cancel() may return before the completion has run, as that comes on another thread. The next
    // start follows the completion on the same thread, so it needs a wait of its own.
    ASSERT_TRUE(completions_.waitForTotal(1));
    ASSERT_TRUE(holding_->waitForCount(5)) << "the slot was given back";
    const std::vector<Delivered> cancelled = completions_.of(1);
    ASSERT_EQ(cancelled.size(), 1u);
    expectDownloaderError(cancelled[0], kToviErrorCodeDownloadCancelled, "download cancelled");
    EXPECT_NE(cancelled[0].thread, std::this_thread::get_id());
    EXPECT_EQ(cancelled[0].startedThen, 4u) << "the completion comes before the next start";
    EXPECT_EQ(holding_->download(4).thread, cancelled[0].thread);

    EXPECT_FALSE(tokens[1]->cancel()) << "an ended token has nothing to cancel";
    holding_->complete(1, 200);  // the protocol's late completion is dropped
    EXPECT_EQ(completions_.of(1).size(), 1u);
    EXPECT_EQ(completions_.total(), 1);
}

TEST_F(ToviFileDownloaderTest, ACancelThatDoesNotTakeEffectKeepsTheDownloadRunning) {
    // The fake tasks now answer false to cancel. The slot must stay taken, so the fifth request
    // starts only after the 404 arrives, and that 404 is delivered like any other end.
    holding_->setCancelResult(false);
    std::vector<std::shared_ptr<ToviFileDownloadToken>> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back(request(i));
    EXPECT_FALSE(tokens[0]->cancel());
    EXPECT_EQ(holding_->count(), 4u);
    holding_->complete(0, 404);
    ASSERT_EQ(completions_.of(0).size(), 1u);
    EXPECT_EQ(completions_.of(0)[0].code, 404);
    EXPECT_EQ(holding_->count(), 5u);
}

TEST_F(ToviFileDownloaderTest, CancelAllDownloadsDeliversNothingAndEmptiesBothLists) {
    std::vector<std::shared_ptr<ToviFileDownloadToken>> tokens;
    // Seven requests give four running and three queued, so both lists have entries to clear.
    for (int i = 0; i < 7; ++i) tokens.push_back(request(i));
    downloader_->cancelAllDownloads();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(holding_->download(i).task->cancelCalls(), 1) << i;
        holding_->complete(i, 200);  // a protocol that completes all the same
    }
    for (const auto& token : tokens) EXPECT_FALSE(token->cancel());
    EXPECT_EQ(completions_.total(), 0);
    EXPECT_EQ(holding_->count(), 4u) << "the queued ones never start";
    // Four new starts take the count from 4 to 8. A slot that was still taken would leave one of
    // these in the queue and the count at 7 or less.
    for (int i = 10; i < 14; ++i) request(i);
    EXPECT_EQ(holding_->count(), 8u) << "all four slots are free";
}

TEST_F(ToviFileDownloaderTest, ACompletionAfterTheSchedulerIsGoneIsDropped) {
    request(0);
    request(1);
    // Letting go of the downloader cancels what is running. The protocol lives on with the
    // callbacks it was given, so its later calls must find their way without the downloader.
    downloader_.reset();
    EXPECT_EQ(holding_->download(0).task->cancelCalls(), 1);
    holding_->complete(0, 200);
    holding_->progress(1, 1, 2);
    holding_->complete(1, 200);
    EXPECT_EQ(completions_.total(), 0);
}

TEST_F(ToviFileDownloaderTest, AnEndedTokenLetsGoOfItsCallbacksAndDropsLateProgress) {
    // Pairs a way of ending a download with the number of completions it delivers; cancelling all
    // delivers none.
    struct Case {
        const char* name;
        std::function<void(ToviFileDownloaderTest&, ToviFileDownloadToken&)> end;
        int completions;
    };
    const std::vector<Case> cases = {
        {"completed", [](ToviFileDownloaderTest& t, ToviFileDownloadToken&) { t.holding_->complete(t.holding_->count() - 1, 200); }, 1},
        {"cancelled", [](ToviFileDownloaderTest&, ToviFileDownloadToken& token) { EXPECT_TRUE(token.cancel()); }, 1},
        {"all cancelled", [](ToviFileDownloaderTest& t, ToviFileDownloadToken&) { t.downloader_->cancelAllDownloads(); }, 0},
    };
    for (const Case& c : cases) {
        use(holding_);
        // After the reset below, the two callbacks are the only owners of this value. The weak
        // pointer therefore expires exactly when both callbacks have been destroyed.
        auto captured = std::make_shared<int>(7);
        std::weak_ptr<int> watch = captured;
        std::atomic<int> progressCalls{0};
        Counter completed;
        auto token = downloader_->downloadWithUrl(
            urlOf(1), "/unused", static_cast<VELKDownloadPriority>(0),
            [captured, &progressCalls](int, int) { ++progressCalls; },
            [captured, &completed](int, std::shared_ptr<ToviError>) { completed.add(); });
        captured.reset();
        // The holding protocol is shared by the cases and keeps counting, so the download just
        // started has index 0, 1 and 2 in turn.
        const size_t index = holding_->count() - 1;
        holding_->progress(index, 1, 2);
        EXPECT_EQ(progressCalls.load(), 1) << c.name;
        c.end(*this, *token);
        if (c.completions) {
            EXPECT_TRUE(completed.waitFor(c.completions)) << c.name;
        }
        // The thread that delivers a cancelled completion may still own the callback when the
        // counter rises. It has to end before the weak pointer is checked.
        ASSERT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
        EXPECT_TRUE(watch.expired()) << c.name << ": the protocol still holds the relays, not the callbacks";
        holding_->progress(index, 2, 2);
        EXPECT_EQ(progressCalls.load(), 1) << c.name << ": progress after the end is dropped";
        EXPECT_EQ(completed.value(), c.completions) << c.name;
    }
}

TEST_F(ToviFileDownloaderTest, AStartThatThrowsEndsTheRequestWithAnErrorAndTheQueueMovesOn) {
    // One start throws a std::exception and the other an int, because the error text has two
    // sources: what() for the first and a fixed text for the second.
    holding_->setBeforeStart([](const std::string& url) {
        if (url == urlOf(1)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        if (url == urlOf(2)) throw 7;
    });
    // The failed starts give their slots back at once. Requests 0, 3, 4 and 5 then fill the four
    // slots without any download being completed.
    for (int i = 0; i < 6; ++i) request(i);
    EXPECT_EQ(holding_->urls(), (std::vector<std::string>{urlOf(0), urlOf(3), urlOf(4), urlOf(5)}));
    ASSERT_EQ(completions_.of(1).size(), 1u);
    expectDownloaderError(completions_.of(1)[0], kToviErrorCodeDownloadNotStarted,
                          std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
    ASSERT_EQ(completions_.of(2).size(), 1u);
    expectDownloaderError(completions_.of(2)[0], kToviErrorCodeDownloadNotStarted, "unknown exception");
    EXPECT_EQ(completions_.total(), 2);
}

TEST_F(ToviFileDownloaderTest, ServedFilesLandAtTheSavePathWithProgressPassedThrough) {
    auto serving = std::make_shared<ServingDownloadProtocol>();
    serving->serve(urlOf(1), "first file body");
    serving->serve(urlOf(2), std::string(1000, 'z'));
    use(serving);
    std::mutex mutex;
    std::vector<std::pair<int, int>> progress;
    Completions done;
    for (int id : {1, 2, 3}) {
        downloader_->downloadWithUrl(
            urlOf(id), dir_.file(std::to_string(id)), static_cast<VELKDownloadPriority>(0),
            [&, id](int current, int total) {
                // Only request 2 is recorded, since the steps of the others could come in between
                // and upset the exact list checked below.
                if (id != 2) return;
                std::lock_guard<std::mutex> lock(mutex);
                progress.emplace_back(current, total);
            },
            done.forRequest(id));
    }
    // Request 3 was never served, so its 404 is the third completion. Files and progress are read
    // only once all three are in.
    ASSERT_TRUE(done.waitForTotal(3));
    EXPECT_EQ(done.of(1)[0].code, 200);
    EXPECT_EQ(tovi::test::readFile(dir_.file("1")), "first file body");
    EXPECT_EQ(tovi::test::readFile(dir_.file("2")), std::string(1000, 'z'));
    EXPECT_EQ(done.of(3)[0].code, 404);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{500, 1000}, {1000, 1000}}));
}

TEST_F(ToviFileDownloaderTest, ManyThreadsRequestingCancellingAndCompletingNeverRunMoreThanFour) {
    constexpr int kRequesters = 6;
    constexpr int kPerRequester = 60;
    constexpr int kTotal = kRequesters * kPerRequester;
    // One counter for each request shows a lost completion as 0 and a doubled one as 2, where a
    // single sum could let the two cancel out. The vector gets its full size here because atomics
    // cannot be moved.
    std::vector<std::atomic<int>> delivered(kTotal);
    Counter total;
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kRequesters; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < kPerRequester; ++i) {
                const int id = r * kPerRequester + i;
                auto token = downloader_->downloadWithUrl(urlOf(id), "/unused", static_cast<VELKDownloadPriority>(0),
                                                          nullptr, [&, id](int, std::shared_ptr<ToviError>) {
                                                              ++delivered[id];
                                                              total.add();
                                                          });
                // This races with the completing threads. The token may be queued, running or
                // already ended, so either answer is allowed, but one completion must arrive in
                // every case.
                if (id % 7 == 0 && token->cancel()) ++cancelled;
            }
        });
    }
    std::atomic<bool> stop{false};
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            // Queued requests start only as running ones end, so these threads keep completing
            // until every request has been delivered, and yield while there is nothing to
            // complete.
            while (!stop.load()) {
                if (!holding_->completeOldest(200)) std::this_thread::yield();
            }
        });
    }
    // The result is kept, not asserted here: leaving the test with unjoined threads would end the
    // whole process through std::terminate.
    const bool allDelivered = total.waitFor(kTotal);
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(allDelivered) << total.value() << " of " << kTotal;
    for (int id = 0; id < kTotal; ++id) EXPECT_EQ(delivered[id].load(), 1) << "request " << id;
    EXPECT_LE(holding_->maxActive(), 4);
    // Cancelled requests are in this count too, because cancelling takes effect only on a download
    // that has already started.
    EXPECT_EQ(holding_->count(), static_cast<size_t>(kTotal));
}

}  // namespace
