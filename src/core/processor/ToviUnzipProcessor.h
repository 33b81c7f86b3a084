#pragma once

#include <cstdint>
#include <memory>

#include "core/processor/core/ToviBaseProcessor.h"

// Unzips the downloaded file into the resource's folder (ToviLocalResManager::unzipPath) when the
// auto-unzip decision says so; otherwise succeeds at once with unzipFolderPath left empty.
//  - stage 10, under the cross-process lock of the downloaded file;
//  - a folder that already holds at least one entry is reused without unzipping (its contents are
//    InnerFileCheck's affair); a listing that fails counts as not reusable;
//  - on success unzipFolderPath is the folder;
//  - an unzip error (an empty folder path from the layout included) fails with 3001 "解压失败, " +
//    the error's description ("ToviLocalResErrorDomain", "LocalizedDescription") and stage 11,
//    after the downloaded file and the folder are removed (inside the app's resource root only), so
//    the next load downloads again.
// The lock is released on every path, before the completion is called.
class ToviUnzipProcessor : public ToviBaseProcessor {
public:
    static constexpr int kUnzipErrorCode = 3001;
    static constexpr const char* kUnzipErrorText = "解压失败, ";
    // The description of the unzip error when the layout gives no folder.
    static constexpr const char* kNoFolderText = "unsafe unzip path";

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 2: file work.
    int32_t threadKind() override;
};
