#pragma once

#include <cstdint>
#include <memory>

#include "core/processor/core/ToviBaseProcessor.h"

// Checks the unzipped folder (unzipFolderPath, else downloadFilePath) against the item's innerMd5
// (relative path to digest; a key that is absolute or has a ".." segment fails). Nothing to check
// (no such path, or not a folder: a resource that was not unzipped) succeeds at once without a
// stage. Otherwise stage 11, and a mismatch fails with 3002 "解压后文件校验失败"
// ("ToviLocalResErrorDomain", "LocalizedDescription") after the unzip folder, when there is one, is
// removed (inside the app's resource root only, under the cross-process lock of the downloaded
// file), so the next load unzips again instead of reusing a folder that never passes. The
// downloaded file stays: its own digest has passed, so the next load unzips it again without a
// download.
class ToviInnerFileCheckProcessor : public ToviBaseProcessor {
public:
    static constexpr int kInnerDigestErrorCode = 3002;
    static constexpr const char* kInnerDigestErrorText = "解压后文件校验失败";

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 2: file work.
    int32_t threadKind() override;
};
