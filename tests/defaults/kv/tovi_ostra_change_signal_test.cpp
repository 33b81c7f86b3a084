/*
 * Checks the shared counter through which one storage tells listeners of a sync, comparing what
 * ToviOstraChangeSignal reports with the raw platform counter. A listener starts from a first
 * reading, signal or signalOnce moves the counter, and poll tells whether the value differs from
 * the reading before. The fixture unlinks the counter around each of its tests, so they begin with
 * none. The poll interval test uses no counter, but it changes a process-wide setting and puts it
 * back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "defaults/kv/ToviOstraChangeSignal.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace platform = tovi::platform;

namespace {

using tovi::test::ScopedLogger;

// A counter of its own per test, so the tests neither disturb nor depend on the storages' one.
class ChangeSignalTest : public ::testing::Test {
protected:
    // The process id keeps simultaneous runs apart, the test name keeps the tests of one run
    // apart.
    std::string name = "ToviKvSignalTest" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();

    // A counter left behind under this name would shift every expected value.
    void SetUp() override { platform::unlinkSharedCounter(name, nullptr); }
    void TearDown() override { platform::unlinkSharedCounter(name, nullptr); }

    // Opens the raw counter beside the signal under test.
    platform::SharedCounter* raw() {
        // Passing true creates a missing counter; the caller has to close what it gets.
        platform::SharedCounter* counter = platform::openSharedCounter(name, true, nullptr);
        EXPECT_NE(counter, nullptr);
        return counter;
    }
};

TEST_F(ChangeSignalTest, FirstListenerRaisesACounterBelowOneToOneWithoutReportingAChange) {
    struct Case {
        int32_t start;
        int32_t firstReading;
    };
    // Zero and -7 are raised to 1, while 1 and 41 are already high enough and stay.
    for (const Case& c : {Case{0, 1}, Case{-7, 1}, Case{1, 1}, Case{41, 41}}) {
        platform::unlinkSharedCounter(name, nullptr);
        platform::SharedCounter* counter = raw();
        // The swap expects the 0 of a fresh counter; a start of 0 needs no swap, so its result is
        // ignored.
        ASSERT_TRUE(platform::compareAndSetSharedCounter(counter, 0, c.start) || c.start == 0);
        auto signal = ToviOstraChangeSignal::openForListening(name);
        ASSERT_TRUE(signal);
        EXPECT_EQ(signal->lastValue(), c.firstReading) << c.start;
        EXPECT_EQ(platform::readSharedCounter(counter), c.firstReading) << c.start;
        int32_t value = 0;
        // The raised value is already the listener's last reading, so poll returns false, yet it
        // still fills in the value.
        EXPECT_FALSE(signal->poll(&value)) << c.start;
        EXPECT_EQ(value, c.firstReading);
        platform::closeSharedCounter(counter);
    }
}

TEST_F(ChangeSignalTest, EverySignalMovesTheCounterAndTwoBetweenReadingsCountAsOneChange) {
    auto listener = ToviOstraChangeSignal::openForListening(name);
    auto other = ToviOstraChangeSignal::openForListening(name);
    ASSERT_TRUE(listener && other);
    int32_t value = 0;

    // The first listener raised 0 to 1 and the second left it there, so this signal gives 2.
    EXPECT_EQ(other->signal(), 2);
    EXPECT_TRUE(listener->poll(&value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(listener->poll(&value));

    // The counter goes from 2 over 3 to 4 before the next poll, which sees a single difference.
    ToviOstraChangeSignal::signalOnce(name);
    ToviOstraChangeSignal::signalOnce(name);
    EXPECT_TRUE(listener->poll(&value));
    EXPECT_EQ(value, 4);
    EXPECT_FALSE(listener->poll(&value));
    EXPECT_EQ(listener->lastValue(), 4);
}

TEST_F(ChangeSignalTest, ACounterThatWrapsIsStillAChange) {
    platform::SharedCounter* counter = raw();
    ASSERT_TRUE(platform::compareAndSetSharedCounter(counter, 0, INT32_MAX));
    auto listener = ToviOstraChangeSignal::openForListening(name);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->lastValue(), INT32_MAX);
    listener->signal();
    int32_t value = 0;
    EXPECT_TRUE(listener->poll(&value));
    // One past INT32_MAX is INT32_MIN here, so a check for a larger value instead of a different
    // one would miss this change.
    EXPECT_EQ(value, INT32_MIN);
    platform::closeSharedCounter(counter);
}

TEST_F(ChangeSignalTest, FailuresAreLoggedWithTheErrorNumberAndChangeNothing) {
    ScopedLogger logger;
    // No listener has created it: the increment has nothing to open.
    ToviOstraChangeSignal::signalOnce(name);
    // A name the system refuses.
    EXPECT_EQ(ToviOstraChangeSignal::openForListening("bad/name"), nullptr);

    auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, VELKLogLevel::Error);
    EXPECT_EQ(lines[0].function, "ToviOstraImpl::readUpdates");
    EXPECT_EQ(lines[0].message, "Could not open file mapping object: " + std::to_string(ENOENT));
    EXPECT_EQ(lines[1].level, VELKLogLevel::Error);
    EXPECT_EQ(lines[1].function, "ToviOstraImpl::listenForUpdates");
    EXPECT_EQ(lines[1].message, "Could not create file mapping object: " + std::to_string(EINVAL));
    // The failed increment created nothing.
    EXPECT_EQ(platform::openSharedCounter(name, false, nullptr), nullptr);
}

TEST(ChangeSignalSettings, PollIntervalDefaultsToOneSecondAndStaysPositive) {
    EXPECT_EQ(ToviOstraChangeSignal::pollInterval(), std::chrono::milliseconds(1000));
    ToviOstraChangeSignal::setPollInterval(std::chrono::milliseconds(0));
    EXPECT_EQ(ToviOstraChangeSignal::pollInterval(), std::chrono::milliseconds(1));
    // Later tests in the process share this setting.
    ToviOstraChangeSignal::setPollInterval(std::chrono::milliseconds(1000));
}

}  // namespace
