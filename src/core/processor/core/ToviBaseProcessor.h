#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/processor/core/ToviProcessorProtocol.h"
#include "tovi/VELKDownloadProtocol.h"

// The common base of the processors: keeps the parameter record and the progress function of the
// step in progress (each processWithParam stores them first) and turns a load stage into the
// overall progress value:
//
//   stage 1: 0.1   2: 0.2   3: 0.2 + 0.2 r   4: 0.4   5: 0.5   6: 0.5 + 0.3 r   7: 0.8   10: 0.9
//   11: 0.95       any other stage: 0.0
//
// where r = current / total when both are above 0, else 0. Computed in single precision and cut
// down to hundredths, not clamped (a ratio above 1 gives more than 0.8).
class ToviBaseProcessor : public ToviProcessorProtocol {
public:
    // 0: default work.
    int32_t threadKind() override;
    // progressWithStage(stage, 0, 0).
    void reportStage(int32_t stage, const std::shared_ptr<ToviError>& error) override;
    // progressWithStage(stage, current, total).
    void reportStageProgress(int32_t stage, int64_t current, int64_t total) override;

    // Calls the stored progress function, when there is one, with the stage's value.
    void progressWithStage(int32_t stage, int64_t current, int64_t total);
    // The stage's value as above.
    static float stageProgress(int32_t stage, int64_t current, int64_t total);

    // -1 for a Preload, otherwise the configuration item's downloadOrder (0 without an item).
    static VELKDownloadPriority downloadPriority(const std::shared_ptr<ToviProcessorParam>& param);

    // The local path the resource file is downloaded to, from the local resource manager: the
    // compressed download path when the item has a compOrigFileDownUrl, else the encrypted one when
    // it is encrypted, else the plain one. Empty without an item or a local resource manager, or when
    // the layout refuses the item.
    static std::string targetFilePath(const std::shared_ptr<ToviProcessorParam>& param);
    // The digest the resource file must have: secretMd5 for an encrypted item, else md5.
    static std::string expectedDigest(const ToviConfigItem& item);
    // Whether the loads take the cross-process file locks.
    static bool isMultiProcess(const ToviProcessorParam& param);
    // Removes the path when it is one the storage layout names for the record's item (under a host
    // delegate, wherever the delegate put it) or lies inside the app's resource root; never through a
    // link on the way into the root, nothing else (ToviResRemoval).
    static void removeResourcePath(const ToviProcessorParam& param, const std::string& path);

    std::shared_ptr<ToviProcessorParam> param;
    Progress progress;
};
