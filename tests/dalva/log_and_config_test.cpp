#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dalva/DalvaConfig.h"
#include "dalva/LogImpl.h"

namespace {

TEST(DalvaConfig, StartsEmpty) {
    dalva::DalvaConfig config;
    EXPECT_EQ(config.appKey, "");
    EXPECT_EQ(config.presetNumber, 0);
    EXPECT_EQ(config.targetFlag, 0);
    EXPECT_EQ(config.appId, "");
    EXPECT_EQ(config.environment, "");
    EXPECT_EQ(config.configNumber, 0);
    EXPECT_EQ(config.primaryDeviceId, "");
    EXPECT_EQ(config.secondaryDeviceId, "");
    EXPECT_EQ(config.appVersion, "");
    EXPECT_EQ(config.systemVersion, "");
    EXPECT_EQ(config.configMode, 0);
    EXPECT_FALSE(config.configFlag);
}

TEST(LogImpl, ForwardsEachLineToTheCurrentSink) {
    dalva::LogImpl log;
    log.Log(2, "dropped: no sink yet");
    std::vector<std::pair<int32_t, std::string>> first;
    std::vector<std::pair<int32_t, std::string>> second;
    log.SetLevelLogSink([&](int32_t level, const std::string& text) { first.emplace_back(level, text); });
    log.Log(0, "a");
    log.Log(5, "b");
    log.SetLevelLogSink([&](int32_t level, const std::string& text) { second.emplace_back(level, text); });
    log.Log(3, "c");
    log.SetLevelLogSink(nullptr);
    log.Log(4, "dropped again");
    EXPECT_EQ(first, (std::vector<std::pair<int32_t, std::string>>{{0, "a"}, {5, "b"}}));
    EXPECT_EQ(second, (std::vector<std::pair<int32_t, std::string>>{{3, "c"}}));
}

// A sink may replace the sink: the line under way finishes with the old one.
TEST(LogImpl, ASinkMayReplaceItself) {
    dalva::LogImpl log;
    std::vector<std::string> lines;
    log.SetLevelLogSink([&](int32_t, const std::string& text) {
        lines.push_back("old " + text);
        log.SetLevelLogSink([&](int32_t, const std::string& next) { lines.push_back("new " + next); });
        lines.push_back("old still here");
    });
    log.Log(2, "a");
    log.Log(2, "b");
    EXPECT_EQ(lines, (std::vector<std::string>{"old a", "old still here", "new b"}));
}

}  // namespace
