#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/processor/core/ToviBaseProcessor.h"
#include "tovi/ToviError.h"

// Puts the resource file in place at the target path (ToviBaseProcessor::targetFilePath):
//  - a file already there whose MD5 is the expected one (secretMd5 for an encrypted item, else md5;
//    checked strictly) is reused: success at once, no stage, no download;
//  - otherwise stage 5, then the item's downloadUrl is downloaded through the file download
//    scheduler to that path with the load's priority (-1 for a Preload, else downloadOrder); in a
//    batch that orders its downloads, only when the batch context runs the start block. Progress is
//    stage 6; (200, no error) is success, anything else stage 7 and error 2001 or 2002.
// The download's token sits in the load task from downloadWithUrl's return until the download's
// completion, which clears exactly that token; a token whose download already ended is never
// stored.
//
// The step always ends, exactly once:
//  - an item id that is not one safe path component, an empty target path, or (with the built-in
//    layout) a path outside the app's resource root fails with 2002 "..., unsafe download path";
//  - no file download scheduler (the SDK was shut down) fails with 2002 "..., library is shutting
//    down", and so does a download the scheduler drops without a completion (it is shutting down);
//  - a start block the batch context lets go without running fails with 2002 "..., batch download
//    never started".
// Each failure reports stage 7 first. The cross-process lock of the target path is taken while the
// existing file is compared and for the whole download, and is released on every path, before the
// step's completion is called.
class ToviResDownloadProcessor : public ToviBaseProcessor,
                                 public std::enable_shared_from_this<ToviResDownloadProcessor> {
public:
    // Errors in "ToviLocalResErrorDomain", the text under "LocalizedDescription".
    static constexpr int kHttpErrorCode = 2001;
    // + the completion code in decimal + ", " + the downloader error's description.
    static constexpr const char* kHttpErrorText = "全量文件下载HTTP错误, 错误码:";
    static constexpr int kTransferErrorCode = 2002;
    // + the downloader error's description, or one of the three texts below.
    static constexpr const char* kTransferErrorText = "全量文件下载其他传输错误, ";
    static constexpr const char* kUnsafePathText = "unsafe download path";
    static constexpr const char* kShuttingDownText = "library is shutting down";
    static constexpr const char* kBatchDroppedText = "batch download never started";

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& param, ToviProcessorRunMode runMode,
                          Progress progress, Completion completion) override;
    // 1: network work.
    int32_t threadKind() override;

    // 2002 with the text kTransferErrorText + description.
    static std::shared_ptr<ToviError> transferError(const std::string& description);
    // 2001 with the text kHttpErrorText + code + ", " + description.
    static std::shared_ptr<ToviError> httpError(int code, const std::string& description);

private:
    // Starts the download of the item's downloadUrl to the target path, computed anew.
    void downloadWithParam(const std::shared_ptr<ToviProcessorParam>& param, Completion completion);
    // Stage 7, then completion (false, error).
    void fail(const Completion& completion, const std::shared_ptr<ToviProcessorParam>& param,
              const std::shared_ptr<ToviError>& error);
};
