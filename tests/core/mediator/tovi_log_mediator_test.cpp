/*
 * Checks the path of a log line from a direct call or the TOVI_LOG macro through the installed
 * mediator to a recording logger. The mediator adds a tag, drops empty messages and tolerates a
 * missing protocol. The remaining tests cover the process-wide logger slot: it is empty by
 * default, may be cleared while a caller still holds the raw pointer, and may change while other
 * threads log. Tests that install a logger must leave the slot empty for the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/ToviCenterHolder.h"
#include "core/mediator/ToviLog.h"
#include "support/TestSupport.h"
#include "tovi/ToviCenter.h"
#include "tovi/ToviLogMediator.h"

namespace {

using tovi::test::RecordingLogger;
using tovi::test::ScopedLogger;

TEST(ToviLogMediator, PassesEveryLevelWithTagAndDropsEmptyMessages) {
    auto logger = std::make_shared<RecordingLogger>();
    ToviLogMediator mediator(logger);
    mediator.log(VELKLogLevel::Verbose, "file.cpp", 12, "Fn::name", "hello");
    mediator.log(VELKLogLevel::Fatal, "f", 1, "g", "bye");
    // The empty message is dropped whatever its level, so only two lines remain.
    mediator.log(VELKLogLevel::Error, "f", 1, "g", "");
    auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, VELKLogLevel::Verbose);
    EXPECT_EQ(lines[0].tag, "[Tovi]");
    EXPECT_EQ(lines[0].file, "file.cpp");
    EXPECT_EQ(lines[0].function, "Fn::name");
    EXPECT_EQ(lines[0].line, 12);
    EXPECT_EQ(lines[0].message, "hello");
    EXPECT_EQ(lines[1].level, VELKLogLevel::Fatal);
}

TEST(ToviLogMediator, WithoutProtocolDoesNothing) {
    ToviLogMediator mediator(nullptr);
    mediator.log(VELKLogLevel::Error, "f", 1, "g", "message");  // must not crash
    SUCCEED();
}

TEST(ToviCenterLogger, NullUntilInstalledAndAfterCleared) {
    EXPECT_EQ(ToviCenter::logger(), nullptr);
    {
        ScopedLogger logger;
        ASSERT_NE(ToviCenter::logger(), nullptr);
        TOVI_LOG(VELKLogLevel::Info, "Comp::op", "value {} of {}", 3, "x");
        auto lines = logger->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "value 3 of x");
        EXPECT_EQ(lines[0].function, "Comp::op");
        // Searched for rather than compared, since the recorded file may carry a build-dependent
        // folder prefix.
        EXPECT_NE(lines[0].file.find("tovi_log_mediator_test.cpp"), std::string::npos);
    }
    EXPECT_EQ(ToviCenter::logger(), nullptr);
    TOVI_LOG(VELKLogLevel::Info, "Comp::op", "dropped");  // nothing installed: nothing happens
}

TEST(ToviCenterLogger, RawPointerStaysUsableAfterClear) {
    auto recording = std::make_shared<RecordingLogger>();
    // The test keeps the recording but no owner of the mediator, so the raw pointer below stays
    // usable only if clearing the slot does not destroy the mediator.
    ToviCenterHolder::setLogger(std::make_shared<ToviLogMediator>(recording));
    ToviLogMediator* raw = ToviCenter::logger();
    ToviCenterHolder::setLogger(nullptr);
    ASSERT_NE(raw, nullptr);
    raw->log(VELKLogLevel::Info, "f", 1, "g", "late line");  // a caller that fetched it before the clear
    EXPECT_TRUE(recording->contains("late line"));
}

TEST(ToviCenterLogger, LoggingWhileAnotherThreadInstallsAndClears) {
    auto recording = std::make_shared<RecordingLogger>();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop variable changes; the stop flag is shared
        // by reference, so the threads must be joined before it goes out of scope.
        writers.emplace_back([&stop, t] {
            int i = 0;
            while (!stop.load()) {
                TOVI_LOG(VELKLogLevel::Debug, "Race::writer", "thread {} line {}", t, i++);
                // Fetched once and then used: the slot may be cleared between the test and the
                // call.
                if (ToviLogMediator* raw = ToviCenter::logger()) raw->log(VELKLogLevel::Debug, "f", 1, "g", "raw");
            }
        });
    }
    for (int round = 0; round < 500; ++round) {
        ToviCenterHolder::setLogger(std::make_shared<ToviLogMediator>(recording));
        ToviCenterHolder::setLogger(nullptr);
    }
    // Must come before the joins, as the writers loop until they see it.
    stop = true;
    for (auto& w : writers) w.join();
    SUCCEED();  // the sanitizers judge this one
}

}  // namespace
