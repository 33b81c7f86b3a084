/*
 * Checks the line ToviLoggerImpl builds for a log call, which calls it drops, and how its
 * overloads reach each other. Most tests give the logger a callback that stores each level and
 * line in a Captured, then compare the stored lines as exact text. The other tests call the
 * formatting functions directly or replace the plain overload with one that records its arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tovi/ToviLoggerImpl.h"

namespace {

// Lines in the order they were logged, each with its numeric level.
struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

// The callback keeps a reference to `captured`, so that object must outlive the logger. The tests
// declare it first, which makes it the last to be destroyed.
std::shared_ptr<ToviLoggerImpl> makeLogger(Captured& captured) {
    auto logger = std::make_shared<ToviLoggerImpl>();
    logger->SetLevelLogCallback([&captured](int level, const std::string& line) {
        captured.lines.emplace_back(level, line);
    });
    return logger;
}

TEST(ToviLoggerImpl, LineFormatIsExactBytes) {
    Captured captured;
    auto logger = makeLogger(captured);
    // The file name is passed but does not appear in the expected line, which holds level, tag,
    // function, line number and message, joined by " | ".
    logger->log(VELKLogLevel::Error, "[Tovi]", "file.cpp", "F", 7, "M");
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].first, 4);
    EXPECT_EQ(captured.lines[0].second, "[Error\xE2\x9D\x8C] | [Tovi] | F | 7 | M");
    logger->log(VELKLogLevel::Info, "[Tovi]", "file.cpp", "F", 42, "M");
    EXPECT_EQ(captured.lines[1].second, "[Info] | [Tovi] | F | 42 | M");
}

TEST(ToviLoggerImpl, LevelNames) {
    // Numbers outside 0 to 5 have no name and give an empty string, without brackets.
    const std::pair<int, std::string> names[] = {
        {0, "[Verbose]"}, {1, "[Debug]"},  {2, "[Info]"}, {3, "[Warn]"},
        {4, "[Error\xE2\x9D\x8C]"}, {5, "[Fatal]"}, {6, ""},       {-1, ""},
    };
    for (const auto& [level, name] : names) {
        EXPECT_EQ(ToviLoggerImpl::logLevelToString(static_cast<VELKLogLevel>(level)), name) << level;
    }
}

TEST(ToviLoggerImpl, MinimumLevelFilters) {
    Captured captured;
    auto logger = makeLogger(captured);
    logger->setLogLevel(VELKLogLevel::Warn);
    // The filter compares numbers and has no upper bound: with the minimum at Warn (3), -1 to 2
    // are dropped, while 9 passes although it names no level.
    for (int level : {-1, 0, 1, 2, 3, 4, 5, 9}) {
        logger->log(static_cast<VELKLogLevel>(level), "t", "f", "g", 1, "m");
    }
    std::vector<int> passed;
    for (const auto& line : captured.lines) passed.push_back(line.first);
    EXPECT_EQ(passed, (std::vector<int>{3, 4, 5, 9}));
}

TEST(ToviLoggerImpl, DefaultsPassEverythingAndEmptyMessagesAreDropped) {
    Captured captured;
    auto logger = makeLogger(captured);
    logger->log(VELKLogLevel::Verbose, "t", "f", "g", 1, "m");  // minimum starts at Verbose
    // An empty message is dropped at each level, even Fatal, so the earlier "m" stays the only
    // line.
    for (int level = 0; level <= 5; ++level) {
        logger->log(static_cast<VELKLogLevel>(level), "t", "f", "g", 1, "");
    }
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].second, "[Verbose] | t | g | 1 | m");
}

TEST(ToviLoggerImpl, NullFileAndFunctionPrintEmpty) {
    Captured captured;
    auto logger = makeLogger(captured);
    // A null function leaves its column empty but keeps both separators, hence the two spaces
    // between the bars. The null file has no column to show in.
    logger->log(VELKLogLevel::Info, "t", nullptr, nullptr, 3, "m");
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].second, "[Info] | t |  | 3 | m");
}

// Overriding one log() hides the others of that name, so the using-declaration is needed to keep
// the tag-list overload callable on this type.
class TagRecordingLogger : public ToviLoggerImpl {
public:
    using ToviLoggerImpl::log;
    void log(VELKLogLevel, const std::string& tag, const char*, const char*, int, const std::string& message,
             ...) override {
        received.emplace_back(tag, message);
    }
    std::vector<std::pair<std::string, std::string>> received;
};

TEST(ToviLoggerImpl, TagListJoinsAndGoesThroughOverride) {
    TagRecordingLogger logger;
    // The tags are joined without a separator, "A" and "B" giving "AB", and the result goes to the
    // overridden overload. The empty message below is dropped before it gets there, so only one
    // entry is recorded.
    logger.log(VELKLogLevel::Info, std::vector<std::string>{"A", "B"}, "f", "g", 1, "m");
    logger.log(VELKLogLevel::Info, std::vector<std::string>{"A"}, "f", "g", 1, "");  // dropped
    ASSERT_EQ(logger.received.size(), 1u);
    EXPECT_EQ(logger.received[0], (std::pair<std::string, std::string>{"AB", "m"}));
}

TEST(ToviLoggerImpl, NoCallbackAndFlushChangeNothing) {
    ToviLoggerImpl logger;
    logger.log(VELKLogLevel::Error, "t", "f", "g", 1, "m");
    logger.flushLog();
    // createLogEntry() returns the formatted line itself, so the format can be checked without a
    // callback.
    EXPECT_EQ(logger.createLogEntry(VELKLogLevel::Warn, "t", "f", "g", 2, "m"), "[Warn] | t | g | 2 | m");
}

}  // namespace
