/*
 * Tests the batch loader in a world whose script decides what each resource's load does: succeed,
 * fail, report progress, hand in a download or be kept for later. A recorder supplies the progress
 * and completion callbacks and stores what they receive, so tests can compare maps, counts and
 * threads. The batch calls block until the batch has ended, so a test that has to act in the
 * middle runs the call through std::async, waits for a gate or a kept step, and then completes or
 * cancels. A batch delivers one completion, also when loads fail, cannot start or answer late.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/load_manager/BatchLoadWorld.h"
#include "core/load_manager/ThreadSafeMap.h"
#include "support/CallOrder.h"
#include "tovi/ToviErrorCodes.h"

namespace tovi::test {
namespace {

std::shared_ptr<ToviError> testError(int code) {
    return std::make_shared<ToviError>("TestDomain", code, ToviError::UserInfo{{"LocalizedDescription", "failed"}});
}

// Runs the batch call on a thread of its own; false when it has not returned within the hang guard
// (the world's batches are cancelled then, so that the test fails instead of hanging).
bool returnsInTime(BatchWorld& world, std::function<void()> call) {
    // A future from std::async waits for its task when it is destroyed. Without the cancelAll
    // below, returning false would block on the very batch that does not end.
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(kHangGuard) == std::future_status::ready) return true;
    world.batchLoader->cancelAll();
    return false;
}

void expectOwnError(const std::shared_ptr<ToviError>& error, int code, const std::string& message) {
    // Reading errors[id] for an id without an error gives a null pointer, which is reported here
    // and not dereferenced. Only this helper returns then; the calling test goes on.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->domain(), kToviErrorDomain);
    // The loader's own errors carry their text under "message", unlike those from testError, which
    // use "LocalizedDescription".
    EXPECT_EQ(error->userInfo().at("message"), message);
}

TEST(ThreadSafeMap, StartsWithOneEntryOnlyForAKeyAndAPresentValue) {
    struct Case {
        std::string key;
        double value;
        size_t entries;
    };
    // An empty key or an empty value, 0.0 here and a null pointer further down, leaves the map
    // without entries. Only "a" with 0.5 gives one.
    const Case cases[] = {{"", 0.0, 0}, {"", 0.5, 0}, {"a", 0.0, 0}, {"a", 0.5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + std::to_string(c.value));
        ThreadSafeMap<double> map(c.key, c.value);
        EXPECT_EQ(map.allKeys().size(), c.entries);
    }
    EXPECT_TRUE(ThreadSafeMap<std::shared_ptr<ToviModel>>("a", nullptr).allKeys().empty());
    EXPECT_EQ(ThreadSafeMap<std::shared_ptr<ToviModel>>("a", std::make_shared<ToviModel>()).allKeys().size(), 1u);

    ThreadSafeMap<double> map("");
    // The key "b" is set twice and keeps the later 0.7, so two keys remain. They come back sorted,
    // not in the order in which they were set.
    map.setValueForKey(0.2, "b");
    map.setValueForKey(0.1, "a");
    map.setValueForKey(0.7, "b");
    EXPECT_EQ(map.allKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(map.copyOfMap(), (std::map<std::string, double>{{"a", 0.1}, {"b", 0.7}}));
}

TEST(ToviResBatchLoader, OverallProgressIsTheFlooredMean) {
    struct Case {
        std::string name;
        std::map<std::string, double> table;
        int32_t total;
        float expected;
    };
    // The sum is divided by the total and floored to hundredths: (0.5 + 1.0) / 3 gives 0.5. As a
    // double, 0.9f is about 0.89999998 and falls to 0.89, while 0.1f lies slightly above 0.1 and
    // stays at 0.1. A total of 0 gives 0.
    const Case cases[] = {
        {"half and whole of three", {{"a", 0.5}, {"b", 1.0}}, 3, 0.5f},
        {"three tenths", {{"a", double(0.1f)}, {"b", double(0.1f)}, {"c", double(0.1f)}}, 3, 0.1f},
        {"float 0.9 lies below", {{"a", double(0.9f)}}, 1, 0.89f},
        {"float 0.95 lies below", {{"a", double(0.95f)}}, 1, 0.94f},
        {"nothing reported", {}, 2, 0.0f},
        {"no resources", {{"a", 1.0}}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToviResBatchLoader::overallProgress(c.table, c.total), c.expected);
    }
}

TEST(ToviResBatchLoader, EmptyListsCompleteAtOnceWithNothingLoaded) {
    BatchWorld world;
    BatchRecorder load;
    // With no ids the completion comes on the calling thread before the call returns. It counts as
    // a success, and no progress is reported.
    world.batchLoader->loadWithIds({}, ToviLoadMode::Update, load.progress(), load.completion());
    ASSERT_EQ(load.completions(), 1);
    EXPECT_TRUE(load.result().success);
    EXPECT_TRUE(load.result().errors.empty());
    EXPECT_TRUE(load.result().models.empty());
    EXPECT_EQ(load.result().thread, std::this_thread::get_id());
    EXPECT_TRUE(load.progressCalls().empty());

    BatchRecorder fetch;
    world.batchLoader->fetchResConfigWithIds({}, fetch.completion());
    ASSERT_EQ(fetch.completions(), 1);
    EXPECT_TRUE(fetch.result().success);
    EXPECT_TRUE(fetch.result().models.empty());
    // Neither the empty load nor the empty fetch may reach the script.
    EXPECT_EQ(world.script->starts(), 0);

    // Empty callbacks are allowed.
    world.batchLoader->loadWithIds({}, ToviLoadMode::Update, nullptr, nullptr);
}

TEST(ToviResBatchLoader, RepeatedIdsLoadOnceAndCountOnce) {
    BatchWorld world;
    auto a = world.recordLocalCopy("a");
    auto b = world.recordLocalCopy("b");
    // Repeated ids fall together as map keys, so three ids give two entries. The progress calls
    // below must accordingly report a total of 2, not 3.
    EXPECT_EQ(ToviResBatchLoader::taskIdMapWithResIds({"a", "a", "b"}),
              (std::map<std::string, std::string>{{"a", ""}, {"b", ""}}));

    BatchRecorder recorder;
    world.batchLoader->loadWithIds({"a", "a", "b"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
    ASSERT_EQ(recorder.completions(), 1);  // delivered before the call returned
    // The order in which the loads of a batch start is not fixed, so the ids are sorted before
    // they are compared.
    std::vector<std::string> started = world.script->startedIds();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));

    BatchRecorder::Result result = recorder.result();
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.errors.empty());
    ASSERT_EQ(result.models.size(), 2u);
    EXPECT_EQ(result.models["a"]->version, a->version);
    EXPECT_EQ(result.models["b"]->id, "b");
    // The completion runs on the thread that made the batch call, not on that of a load.
    EXPECT_EQ(result.thread, std::this_thread::get_id());
    std::vector<BatchRecorder::ProgressCall> calls = recorder.progressCalls();
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) EXPECT_EQ(call.total, 2u);
    EXPECT_EQ(calls.back().done, 2u);
    EXPECT_EQ(calls.back().overall, 1.0f);
}

TEST(ToviResBatchLoader, SpecificBatchesLoadTheirTaskIdsInTaskMode) {
    BatchWorld world;
    BatchRecorder recorder;
    world.batchLoader->loadSpecificWithResAndTaskIdMap({{"a", "T1"}, {"b", "T2"}}, recorder.progress(), recorder.completion());
    ASSERT_EQ(recorder.completions(), 1);
    // Collecting by resource makes the check independent of the start order, and still shows that
    // each load got the task id paired with its own resource.
    std::map<std::string, std::string> taskIds;
    for (const Script::Seen& seen : world.script->seen()) {
        EXPECT_EQ(seen.mode, ToviLoadMode::Task);
        taskIds[seen.resId] = seen.taskId;
    }
    EXPECT_EQ(taskIds, (std::map<std::string, std::string>{{"a", "T1"}, {"b", "T2"}}));
}

TEST(ToviResBatchLoader, OverallProgressOfOneResource) {
    struct Case {
        float reported;
        float overall;
    };
    // With one resource the mean is the reported value itself, so only the flooring changes it:
    // 0.9f comes out as 0.89, and 0.5f stays as it is.
    const Case cases[] = {{0.9f, 0.89f}, {0.95f, 0.94f}, {0.5f, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        BatchWorld world;
        world.script->on("a", [&c](const StepCall& call) {
            call.report(c.reported);
            call.succeed();
        });
        BatchRecorder recorder;
        world.batchLoader->loadWithIds({"a"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
        std::vector<BatchRecorder::ProgressCall> calls = recorder.progressCalls();
        ASSERT_FALSE(calls.empty());
        // The load reports before it succeeds, so the first progress call has to come while no
        // resource is done yet.
        EXPECT_EQ(calls[0].done, 0u);
        EXPECT_EQ(calls[0].total, 1u);
        EXPECT_EQ(calls[0].overall, c.overall);
    }
}

TEST(ToviResBatchLoader, OverallProgressCountsOnlyResourcesThatReported) {
    BatchWorld world;
    // Makes b wait for a's report, so that a's 0.5 is already in the table when b ends.
    Gate aReported;
    world.script->on("a", [&](const StepCall& call) {
        call.report(0.5f);
        aReported.open();
        world.script->keep(call);
    });
    world.script->on("b", [&](const StepCall& call) {
        EXPECT_TRUE(aReported.wait());
        call.succeed();
    });
    world.script->on("c", [&](const StepCall& call) { world.script->keep(call); });
    BatchRecorder recorder;
    auto batch = std::async(std::launch::async, [&] {
        world.batchLoader->loadWithIds({"a", "b", "c"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
    });
    // a at 0.5 and b at its end (1.0), c silent: 1.5 of three.
    EXPECT_TRUE(recorder.waitForProgress([](const BatchRecorder::ProgressCall& call) { return call.overall == 0.5f; }));
    // Both a and c must be kept before they are completed together. a opens the gate and reports
    // before it is kept, so the progress seen above does not prove that; a step kept too late
    // would go unanswered and the batch would not return.
    ASSERT_TRUE(world.script->waitForKept(2));
    world.script->completeKept();
    ASSERT_EQ(batch.wait_for(kHangGuard), std::future_status::ready);
    for (const auto& call : recorder.progressCalls()) EXPECT_EQ(call.total, 3u);
    EXPECT_EQ(recorder.progressCalls().back().overall, 1.0f);
    EXPECT_EQ(recorder.completions(), 1);
}

TEST(ToviResBatchLoader, FailuresAndSuccessesFillTheirMaps) {
    BatchWorld world;
    auto b = world.recordLocalCopy("b");
    auto e = testError(77);
    world.script->on("a", [e](const StepCall& call) { call.fail(e); });
    BatchRecorder recorder;
    world.batchLoader->loadWithIds({"a", "b"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
    BatchRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.errors.size(), 1u);
    // This compares pointers: the loader hands on the error object of the step itself, without
    // wrapping or copying it.
    EXPECT_EQ(result.errors["a"], e);
    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models["b"]->version, b->version);
    std::vector<BatchRecorder::ProgressCall> calls = recorder.progressCalls();
    ASSERT_FALSE(calls.empty());
    // A failed resource counts as done as well, so the last call says 2 of 2 although only b has a
    // model.
    EXPECT_EQ(calls.back().done, 2u);
    EXPECT_EQ(calls.back().total, 2u);
}

// A failed resource may still hand over an older local copy; it is in both maps, yet it is one
// resource done: done never exceeds total.
TEST(ToviResBatchLoader, AFailureWithALocalModelIsInBothMapsAndCountsOnce) {
    for (ToviLoadMode mode : {ToviLoadMode(ToviLoadMode::Update), ToviLoadMode(ToviLoadMode::Preload)}) {
        SCOPED_TRACE(mode.description());
        BatchWorld world;
        // c fails but has a copy, and d succeeds. The maps then hold one error and two models, so
        // adding their sizes would give 3 done out of 2.
        world.recordLocalCopy("c", 3);
        world.recordLocalCopy("d", 1);
        auto e = testError(500);
        world.script->on("c", [e](const StepCall& call) { call.fail(e); });
        BatchRecorder recorder;
        world.batchLoader->loadWithIds({"c", "d"}, mode, recorder.progress(), recorder.completion());
        BatchRecorder::Result result = recorder.result();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errors["c"], e);
        ASSERT_NE(result.models["c"], nullptr);
        EXPECT_EQ(result.models["c"]->version, 3);
        ASSERT_NE(result.models["d"], nullptr);
        std::vector<BatchRecorder::ProgressCall> calls = recorder.progressCalls();
        ASSERT_FALSE(calls.empty());
        for (const auto& call : calls) {
            EXPECT_LE(call.done, call.total);
            EXPECT_EQ(call.total, 2u);
        }
        EXPECT_EQ(calls.back().done, 2u);
    }
}

TEST(ToviResBatchLoader, ConfigurationFetchesGoOneAtATimeInListOrder) {
    BatchWorld world;
    auto x = LocalResWorld::item("x", 4);
    auto y = LocalResWorld::item("y", 4);
    Gate xStarted;
    // Keeping x holds the fetch at its first id while the test looks at what has started. The gate
    // opens only after the step is kept, so completeKept() is sure to find it.
    world.script->on("x", [&](const StepCall& call) {
        EXPECT_EQ(call.param->loadMode, ToviLoadMode::FetchConfig);
        // The item put on the param is what the fetch delivers as the model, so it must be there
        // before the step is answered.
        call.param->configItem = x;
        world.script->keep(call);
        xStarted.open();
    });
    world.script->on("y", [&](const StepCall& call) {
        call.param->configItem = y;
        call.succeed();
    });
    world.script->on("bad", [](const StepCall& call) { call.fail(testError(404)); });
    BatchRecorder recorder;
    auto fetch = std::async(std::launch::async, [&] {
        world.batchLoader->fetchResConfigWithIds({"x", "y", "", "bad"}, recorder.completion());
    });
    ASSERT_TRUE(xStarted.wait());
    EXPECT_EQ(world.script->startedIds(), std::vector<std::string>{"x"});  // y waits for x's reply
    world.script->completeKept();
    ASSERT_EQ(fetch.wait_for(kHangGuard), std::future_status::ready);
    // The empty id is refused before any step starts, so it does not appear here. Its failure does
    // not end the list either: "bad" comes after it and is still fetched.
    EXPECT_EQ(world.script->startedIds(), (std::vector<std::string>{"x", "y", "bad"}));

    BatchRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.models.size(), 2u);
    EXPECT_EQ(result.models["x"], x);
    EXPECT_EQ(result.models["y"], y);
    ASSERT_EQ(result.errors.size(), 2u);
    expectOwnError(result.errors[""], 1009, "Invalid res id");  // answered inside the call, no deadlock
    EXPECT_EQ(result.errors["bad"]->code(), 404);
    EXPECT_TRUE(recorder.progressCalls().empty());
}

TEST(ToviResBatchLoader, ConfigurationFetchOfRepeatedIdsFetchesAgain) {
    BatchWorld world;
    auto item = LocalResWorld::item("x", 2);
    world.script->on("x", [item](const StepCall& call) {
        call.param->configItem = item;
        call.succeed();
    });
    BatchRecorder recorder;
    // The fetch takes the list as it is given, unlike loadWithIds, which drops repeats. x
    // therefore starts twice, and the two answers share one key and leave one model.
    world.batchLoader->fetchResConfigWithIds({"x", "x"}, recorder.completion());
    EXPECT_EQ(world.script->startedIds(), (std::vector<std::string>{"x", "x"}));
    EXPECT_TRUE(recorder.result().success);
    EXPECT_EQ(recorder.result().models.size(), 1u);
}

TEST(ToviResBatchLoader, AContextIsMadeOnlyForOrderedBatches) {
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered);
        BatchWorldOptions options;
        options.batchDownloadInOrder = ordered;
        BatchWorld world(options);
        BatchRecorder recorder;
        world.batchLoader->loadWithIds({"a", "b"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
        std::vector<Script::Seen> seen = world.script->seen();
        ASSERT_EQ(seen.size(), 2u);
        // Without ordering both contexts are null, and with it both loads see the same object, so
        // the comparison of the two holds in either pass.
        EXPECT_EQ(seen[0].context != nullptr, ordered);
        EXPECT_EQ(seen[0].context, seen[1].context);  // one context for the whole batch
        EXPECT_EQ(recorder.completions(), 1);
    }
}

TEST(ToviResBatchLoader, OrderedBatchStartsItsDownloadsTogetherInPriorityOrder) {
    BatchWorldOptions options;
    options.batchDownloadInOrder = true;
    BatchWorld world(options);
    CallOrder starts;  // the order in which the batch's downloads start
    // The lowest number starts first: b with -1, then c with 2, then a with 5. That differs from
    // the order of the ids, so the expected result cannot come about by walking the map.
    const std::map<std::string, int32_t> priorities = {{"a", 5}, {"b", -1}, {"c", 2}};
    for (const auto& entry : priorities) {
        const std::string id = entry.first;
        world.recordLocalCopy(id);  // what the loads hand over
        const int32_t priority = entry.second;
        world.script->on(id, [&starts, id, priority](const StepCall& call) { call.handInDownload(priority, starts.record(id)); });
    }
    BatchRecorder recorder;
    // An ordered batch holds its downloads until it knows about every resource. A mistake in that
    // count would show as a call that never returns, hence the time limit.
    ASSERT_TRUE(returnsInTime(world, [&] {
        world.batchLoader->loadWithIds({"a", "b", "c"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
    }));
    EXPECT_EQ(starts.names(), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_TRUE(recorder.result().success);
}

TEST(ToviResBatchLoader, ResourcesThatNeverDownloadDoNotHoldTheOthersBack) {
    struct Case {
        std::string name;
        ToviLoadMode mode;
        bool localCopyOfA;
        StepAction a;  // what a's load does
    };
    const auto e = testError(1);
    // Three ways in which a can end without handing in a download. The batch must stop waiting for
    // a in each of them, or b and c would be held back for good.
    const Case cases[] = {
        {"a's configuration fetch fails", ToviLoadMode::Update, false, [e](const StepCall& call) { call.fail(e); }},
        {"a has nothing new", ToviLoadMode::Update, false, [](const StepCall& call) { call.succeed(); }},
        {"a is answered locally, its refresh finds nothing", ToviLoadMode::Lock, true, [](const StepCall& call) { call.succeed(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchWorldOptions options;
        options.batchDownloadInOrder = true;
        BatchWorld world(options);
        if (c.localCopyOfA) world.recordLocalCopy("a");
        CallOrder starts;
        world.script->on("a", c.a);
        // b has the higher number and c the lower, so c has to start before b.
        world.script->on("b", [&starts](const StepCall& call) { call.handInDownload(1, starts.record("b")); });
        world.script->on("c", [&starts](const StepCall& call) { call.handInDownload(0, starts.record("c")); });
        BatchRecorder recorder;
        ASSERT_TRUE(returnsInTime(world, [&] {
            world.batchLoader->loadWithIds({"a", "b", "c"}, c.mode, recorder.progress(), recorder.completion());
        }));
        EXPECT_EQ(starts.names(), (std::vector<std::string>{"c", "b"}));
        EXPECT_EQ(recorder.completions(), 1);
    }
}

TEST(ToviResBatchLoader, TheRefreshOfALocalAnswerKeepsItsDownload) {
    BatchWorldOptions options;
    options.batchDownloadInOrder = true;
    BatchWorld world(options);
    auto a = world.recordLocalCopy("a");
    world.recordLocalCopy("b");  // what b's load hands over
    CallOrder starts;
    Counter started;
    // a is answered from its copy at once; its silent refresh still downloads, in the batch's order
    // when it handed in its block before the batch took a out, else at once.
    world.script->on("a", [&](const StepCall& call) {
        // The block captures locals of this test by reference, so the test must not end before it
        // has run. The counter rises after the name is recorded, which lets the wait below cover
        // both.
        call.handInDownload(0, [&] {
            starts.record("a")();
            started.add();
        });
    });
    world.script->on("b", [&](const StepCall& call) {
        call.handInDownload(1, [&] {
            starts.record("b")();
            started.add();
        });
    });
    BatchRecorder recorder;
    ASSERT_TRUE(returnsInTime(world, [&] {
        world.batchLoader->loadWithIds({"a", "b"}, ToviLoadMode::Lock, recorder.progress(), recorder.completion());
    }));
    // In this mode the batch can return while a's refresh is still on its way, so the downloads
    // are waited for separately. Their order is not checked, as both orders are allowed.
    ASSERT_TRUE(started.waitFor(2));
    BatchRecorder::Result result = recorder.result();
    EXPECT_TRUE(result.success);
    ASSERT_EQ(result.models.count("a"), 1u);
    EXPECT_EQ(result.models["a"]->version, a->version);
}

TEST(ToviResBatchLoader, CancelEndsRunningAndLaterBatches) {
    BatchWorld world;
    auto b = world.recordLocalCopy("b");
    // a and x are kept so that both calls are still running when the cancel comes: the load with b
    // answered, the fetch at its first id with y not yet begun.
    world.script->on("a", [&](const StepCall& call) { world.script->keep(call); });
    world.script->on("x", [&](const StepCall& call) { world.script->keep(call); });

    BatchRecorder running;
    auto batch = std::async(std::launch::async, [&] {
        world.batchLoader->loadWithIds({"a", "b"}, ToviLoadMode::Update, running.progress(), running.completion());
    });
    BatchRecorder fetching;
    auto fetch = std::async(std::launch::async, [&] {
        world.batchLoader->fetchResConfigWithIds({"x", "y"}, fetching.completion());
    });
    // The two kept steps are a and x. Cancelling earlier could catch a load before it began and
    // change which results are expected.
    ASSERT_TRUE(world.script->waitForKept(2));
    // b has answered.
    ASSERT_TRUE(running.waitForProgress([](const BatchRecorder::ProgressCall& call) { return call.done >= 1; }));

    world.batchLoader->cancelAll();
    ASSERT_EQ(batch.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(fetch.wait_for(kHangGuard), std::future_status::ready);

    BatchRecorder::Result result = running.result();
    EXPECT_FALSE(result.success);
    // What had arrived before the cancel is kept. Only a, which was still open, gets an error, and
    // b's model is delivered beside it.
    ASSERT_EQ(result.errors.size(), 1u);
    expectOwnError(result.errors["a"], kToviErrorCodeFacadeDestroyed, "facade destroyed");
    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models["b"]->version, b->version);

    BatchRecorder::Result fetched = fetching.result();
    EXPECT_FALSE(fetched.success);
    expectOwnError(fetched.errors["x"], kToviErrorCodeFacadeDestroyed, "facade destroyed");
    // y was never started, yet it gets an error too, so the caller has an answer for each id in
    // the list.
    expectOwnError(fetched.errors["y"], kToviErrorCodeFacadeDestroyed, "facade destroyed");
    EXPECT_TRUE(fetched.models.empty());

    // Later calls complete at once, starting nothing; the loader may go while a call runs.
    const int startsBefore = world.script->starts();
    BatchRecorder later;
    world.batchLoader->loadWithIds({"c", "d"}, ToviLoadMode::Update, later.progress(), later.completion());
    // The ids are answered inside the call, each with an error of its own, so no wait is needed
    // before the result is read.
    ASSERT_EQ(later.completions(), 1);
    EXPECT_FALSE(later.result().success);
    EXPECT_EQ(later.result().errors.size(), 2u);
    expectOwnError(later.result().errors["d"], kToviErrorCodeFacadeDestroyed, "facade destroyed");
    BatchRecorder laterFetch;
    world.batchLoader->fetchResConfigWithIds({"c"}, laterFetch.completion());
    expectOwnError(laterFetch.result().errors["c"], kToviErrorCodeFacadeDestroyed, "facade destroyed");
    // An empty list has nothing that could fail, so it succeeds even after the cancel.
    BatchRecorder empty;
    world.batchLoader->loadWithIds({}, ToviLoadMode::Update, empty.progress(), empty.completion());
    EXPECT_TRUE(empty.result().success);
    EXPECT_EQ(world.script->starts(), startsBefore);

    // The late answers of the cancelled loads (a's end, 1.0, among them) change nothing and reach no
    // one: the completion was the batch's last call.
    EXPECT_TRUE(world.script->completeKept());
    EXPECT_EQ(running.completions(), 1);
    EXPECT_EQ(running.lateProgress(), 0);
    EXPECT_EQ(fetching.completions(), 1);
}

TEST(ToviResBatchLoader, CallbacksOutliveTheBatchLoader) {
    BatchWorld world;
    world.script->on("a", [&](const StepCall& call) {
        call.report(0.3f);
        world.script->keep(call);
    });
    BatchRecorder recorder;
    auto loader = world.batchLoader;
    // The thread gets a plain pointer, so it does not share ownership. A captured shared_ptr would
    // stay in the task and could keep the loader alive past the two resets below.
    ToviResBatchLoader* raw = loader.get();
    auto batch = std::async(std::launch::async, [&recorder, raw] {
        raw->loadWithIds({"a", "b"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
    });
    // The kept step shows that the batch is under way, so the cancel meets a load that has
    // reported 0.3 and has not ended.
    ASSERT_TRUE(world.script->waitForKept(1));
    loader->cancelAll();
    ASSERT_EQ(batch.wait_for(kHangGuard), std::future_status::ready);
    // The batch has returned and its loader goes; a's answer still arrives at its shared state.
    loader.reset();
    world.batchLoader.reset();
    EXPECT_TRUE(world.script->completeKept());
    EXPECT_EQ(recorder.completions(), 1);
}

TEST(ToviResBatchLoader, ATaskThatCannotStartIsAFailureOfOurOwn) {
    BatchWorld world;
    auto a = world.recordLocalCopy("a");
    // Stands in for the launch of a load's task. For b it throws the error that std::async itself
    // raises when no thread can be had, and for a it launches as usual.
    world.batchLoader->setTaskStarterForTesting([](const std::string& resId, std::function<void()> body) {
        if (resId == "b") {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
        }
        return std::async(std::launch::async, std::move(body));
    });
    BatchRecorder recorder;
    ASSERT_TRUE(returnsInTime(world, [&] {
        world.batchLoader->loadWithIds({"a", "b"}, ToviLoadMode::Update, recorder.progress(), recorder.completion());
    }));
    BatchRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.success);
    // The exception must not leave the batch call. It becomes an error for b alone, and a, which
    // did start, still delivers its model.
    ASSERT_EQ(result.errors.size(), 1u);
    expectOwnError(result.errors["b"], kToviErrorCodeLoadNotStarted, "load could not start");
    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models["a"]->version, a->version);
    // b's body was never run, so the script has seen nothing of it.
    EXPECT_EQ(world.script->startedIds(), std::vector<std::string>{"a"});

    // A batch whose every task fails to start still ends.
    world.batchLoader->setTaskStarterForTesting([](const std::string&, std::function<void()>) -> std::future<void> {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    });
    BatchRecorder none;
    ASSERT_TRUE(returnsInTime(world, [&] {
        world.batchLoader->loadWithIds({"p", "q"}, ToviLoadMode::Update, none.progress(), none.completion());
    }));
    // Both ids have to be in the error map, as neither p nor q got as far as a load.
    EXPECT_EQ(none.result().errors.size(), 2u);
}

}  // namespace
}  // namespace tovi::test
