#pragma once

#include <cstdint>
#include <memory>

#include "core/processor/core/ToviBaseProcessor.h"
#include "tovi/ToviConfigItem.h"

// Judges the fetched item against the valid local copy and decides whether the load downloads:
//  - no item: error 1004, stage 1, failure; an invalid item or one the version rules refuse: 1005;
//  - a local copy of the same version takes the fetched item's extra text, app version range and
//    close flag, also a copy the local lookup refused only for those (so a closed copy opens again).
//    The cached item is never changed in place: a changed copy is recorded in its place (memory and
//    store, the pin too when the copy's original is pinned), so other threads never see a
//    half-changed item and the change survives a restart;
//  - forceUpdate drops the pin;
//  - a closed item then fails the step with the closed copy's error (code 1 of
//    "ToviLocalResErrorDomain", text under "message"), stage 1: it is never downloaded or recorded;
//  - otherwise stage 1, and a download (success) when no valid local copy is left or the fetched
//    version is higher, else the chain ends early as a success.
// Task loads compare with their task's item, every other mode with the latest item.
class ToviConfigAnalyzeProcessor : public ToviBaseProcessor {
public:
    // Errors in "ToviErrorDomain", the text under "message".
    static constexpr int kEmptyConfigCode = 1004;
    static constexpr const char* kEmptyConfigText = "接口返回数据为空";
    static constexpr int kInvalidConfigCode = 1005;
    static constexpr const char* kInvalidConfigText = "接口返回数据校验失败";
    // Warn lines, written after the completion call.
    static constexpr const char* kEmptyConfigLog = "ToviConfigAnalyzeProcessor: 配置为空";
    static constexpr const char* kInvalidConfigLog = "ToviConfigAnalyzeProcessor: 接口返回数据校验失败";
    static constexpr const char* kNoUpdateLog = "ToviConfigAnalyzeProcessor: 资源无更新";
    static constexpr const char* kClosedLog = "ToviConfigAnalyzeProcessor: the resource is closed";

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 0: default work.
    int32_t threadKind() override;

    // The valid local item of the stored record's resource (its task's in Task mode, else the
    // latest), MD5 check on; empty when there is none.
    std::shared_ptr<ToviConfigItem> localConfigItem();
    // Copies fileExtra, app_min_ver, app_max_ver and close from item into local where they differ;
    // true when at least one changed. Callers pass a copy, never a cached object.
    static bool updateLocalConfigItem(const std::shared_ptr<ToviConfigItem>& local,
                                      const std::shared_ptr<ToviConfigItem>& item);
};
