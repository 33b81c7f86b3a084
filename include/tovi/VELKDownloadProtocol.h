#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tovi/ToviError.h"
#include "tovi/VELKDownloadTaskProtocol.h"

// Plain 32-bit values without named members.
enum VELKDownloadPriority : int32_t {};
enum VELKNetworkStatus : int32_t {};

// Injected downloader.
//  - the completion runs at most once per call, on any thread, possibly before downloadWithUrl returns;
//  - (200, no error) means the complete file is at the save path; an error with code 200 is a failure
//    without an HTTP status, any other code an HTTP status, or -1 when no response came;
//  - progress (current, total bytes) may run any number of times before the completion.
class VELKDownloadProtocol {
public:
    virtual ~VELKDownloadProtocol() {}

    virtual VELKNetworkStatus networkStatus() = 0;
    virtual std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(
        const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
        std::function<void(int current, int total)> progress,
        std::function<void(int code, std::shared_ptr<ToviError> error)> completion) = 0;
};
