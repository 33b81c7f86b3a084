#pragma once

#include <memory>

class ToviAppInfo;
class ToviConfigItem;

// Decides whether a downloaded file is unzipped.
class ToviAutoUnzipProtocol {
public:
    virtual ~ToviAutoUnzipProtocol() {}

    // True to unzip the item's download. Asked only when the item does not say noNeedUnZip; a URL ending in
    // .zip or .7z is unzipped whatever the answer, so the delegate can only add archives.
    virtual bool needUnzip(const std::shared_ptr<ToviAppInfo>& appInfo,
                           const std::shared_ptr<ToviConfigItem>& item) = 0;
};
