#pragma once

#include <memory>

#include "tovi/ToviAppInfo.h"
#include "tovi/ToviAutoUnzipProtocol.h"

// Decides whether a download is unzipped. A delegate can only add archives: a URL naming a "zip" or
// "7z" file is always unzipped unless the item says noNeedUnZip.
class ToviAutoUnzipMediator : public ToviAutoUnzipProtocol {
public:
    explicit ToviAutoUnzipMediator(const std::shared_ptr<ToviAutoUnzipProtocol>& delegate);

    bool needUnzip(const std::shared_ptr<ToviAppInfo>& appInfo, const std::shared_ptr<ToviConfigItem>& item) override;

private:
    std::shared_ptr<ToviAutoUnzipProtocol> delegate_;
};
