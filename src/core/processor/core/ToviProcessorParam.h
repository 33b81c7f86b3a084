#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/load_manager/ToviLoadMode.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviParam.h"

class ToviLocalResManager;
class ToviConfigFetchManager;
class ToviResLoadTask;
class ToviBatchLoadContext;

// The state of one load, shared by every step of its chain and of its download sub-chain. It has no
// lock: steps never overlap, and only the step in progress reads or writes it. Always made with
// std::make_shared and held by shared pointer.
struct ToviProcessorParam : public std::enable_shared_from_this<ToviProcessorParam> {
    std::shared_ptr<ToviParam> param;                        // the SDK parameters
    std::shared_ptr<ToviAppInfo> appInfo;                    // the loading facade's identity
    std::shared_ptr<ToviLocalResManager> localResManager;    // local lookups, paths and saving
    std::shared_ptr<ToviConfigFetchManager> configFetchManager;  // configuration requests
    ToviLoadMode loadMode;                                   // the request's load mode (Lock)
    std::string resId;
    std::string taskId;                                      // empty except in Task mode
    std::shared_ptr<ToviResLoadTask> loadTask;               // keeps the download's handle
    std::shared_ptr<ToviBatchLoadContext> batchLoadContext;  // set for a batch that orders its downloads
    std::shared_ptr<ToviConfigItem> configItem;              // empty until fetched
    std::string downloadFilePath;                            // empty until downloaded or reused
    // WrittenFileDigests::mark() taken just before the download was handed to the downloader; 0
    // while nothing was downloaded (a reused file), when no digest written for the path is taken.
    uint64_t downloadMark = 0;
    std::string unzipFolderPath;                             // stays empty when nothing is unzipped
};
