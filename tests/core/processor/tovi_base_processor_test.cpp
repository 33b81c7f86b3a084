/*
 * Checks the helpers that ToviBaseProcessor gives its steps: turning a stage and a byte count into
 * one progress value, and choosing a download priority from the load's record. The helpers are
 * called directly, without running a step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/processor/core/ToviBaseProcessor.h"

namespace {

// The empty override only makes the base class instantiable; the rest of its behaviour is the
// base's own.
class Probe : public ToviBaseProcessor {
public:
    void processWithParam(const std::shared_ptr<ToviProcessorParam>&, ToviProcessorRunMode, Progress,
                          Completion) override {}
};

TEST(ToviBaseProcessor, StagesGiveTheirSinglePrecisionProgressCutToHundredths) {
    struct Case {
        int32_t stage;
        int64_t current;
        int64_t total;
        float expected;
    };
    // Stage 6 starts at 0.5 and adds 0.3 times current/total, then drops digits after the second:
    // 1 of 7 gives 0.5428 and so 0.54. With 1 of 10 single precision lands just under 0.53 and
    // yields 0.52. A zero total or negative count leaves 0.5, and 2 of 1 passes 1.0 uncapped. The
    // last row needs 64-bit counts.
    const std::vector<Case> cases = {
        {0, 0, 0, 0.0f},     {1, 0, 0, 0.1f},       {2, 5, 10, 0.2f},     {3, 0, 0, 0.2f},
        {3, 1, 2, 0.3f},     {4, 0, 0, 0.4f},       {5, 0, 0, 0.5f},      {6, 0, 0, 0.5f},
        {6, 0, 10, 0.5f},    {6, 5, 0, 0.5f},       {6, -3, 10, 0.5f},    {6, 10, 10, 0.8f},
        {6, 1, 3, 0.6f},     {6, 1, 2, 0.65f},      {6, 1, 10, 0.52f},    {6, 999, 1000, 0.79f},
        {6, 1, 7, 0.54f},    {6, 2, 1, 1.1f},       {7, 0, 0, 0.8f},      {8, 0, 0, 0.0f},
        {9, 0, 0, 0.0f},     {10, 0, 0, 0.9f},      {11, 0, 0, 0.95f},    {12, 0, 0, 0.0f},
        {-1, 0, 0, 0.0f},    {6, 3000000000LL, 6000000000LL, 0.65f},
    };
    Probe probe;
    std::vector<float> reported;
    probe.progress = [&](float value) { reported.push_back(value); };
    for (const Case& c : cases) {
        reported.clear();
        probe.reportStageProgress(c.stage, c.current, c.total);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], c.expected) << "stage " << c.stage << ", " << c.current << " of " << c.total;
    }
    // reportStage is the stage with no ratio.
    reported.clear();
    // The error has no influence on the value: stage 6 without counts gives its starting 0.5.
    probe.reportStage(6, ToviError::errorWithCode(1, "ignored"));
    probe.reportStage(11, nullptr);
    EXPECT_EQ(reported, (std::vector<float>{0.5f, 0.95f}));
}

TEST(ToviBaseProcessor, WithoutAProgressFunctionNothingIsReported) {
    Probe probe;
    probe.reportStage(5, nullptr);  // must not call an empty function
    EXPECT_EQ(probe.threadKind(), 0);
}

TEST(ToviBaseProcessor, DownloadPriorityIsMinusOneForAPreloadElseTheItemsOrder) {
    struct Case {
        ToviLoadMode mode;
        bool item;
        int downloadOrder;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {ToviLoadMode::Preload, true, 7, -1},   {ToviLoadMode::Preload, false, 0, -1},
        {ToviLoadMode::Lock, true, 7, 7},       {ToviLoadMode::Update, true, -3, -3},
        {ToviLoadMode::Task, true, 0, 0},       {ToviLoadMode::RealTimeUpdate, true, 12, 12},
        {ToviLoadMode(9), true, 4, 4},          {ToviLoadMode::Update, false, 0, 0},
    };
    for (const Case& c : cases) {
        auto param = std::make_shared<ToviProcessorParam>();
        param->loadMode = c.mode;
        // Without an item the record's configItem stays null, and the priority falls back to 0.
        // Preload is decided first, so an order of 7 still gives -1.
        if (c.item) {
            param->configItem = std::make_shared<ToviConfigItem>("{}");
            param->configItem->downloadOrder = c.downloadOrder;
        }
        EXPECT_EQ(static_cast<int32_t>(ToviBaseProcessor::downloadPriority(param)), c.expected)
            << "mode " << static_cast<int32_t>(c.mode) << ", order " << c.downloadOrder;
    }
}

}  // namespace
