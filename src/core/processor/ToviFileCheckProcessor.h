#pragma once

#include <cstdint>
#include <memory>

#include "core/processor/core/ToviBaseProcessor.h"

// Compares the downloaded file (the record's downloadFilePath) strictly with the expected MD5
// (secretMd5 for an encrypted item, else md5), under the cross-process lock of the target path. A
// mismatch, a missing or unreadable file or a folder fails with error 2006 "全量文件MD5校验失败，预期MD5:"
// + the expected digest ("ToviLocalResErrorDomain", "LocalizedDescription"), and the file is
// removed when it lies inside the app's resource root. Stage 7 either way.
class ToviFileCheckProcessor : public ToviBaseProcessor {
public:
    static constexpr int kDigestErrorCode = 2006;
    static constexpr const char* kDigestErrorText = "全量文件MD5校验失败，预期MD5:";

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 0: default work.
    int32_t threadKind() override;
};
