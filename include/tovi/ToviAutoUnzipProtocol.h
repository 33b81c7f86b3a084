#pragma once

#include <memory>

class ToviAppInfo;
class ToviConfigItem;

// Decides whether a downloaded file is unzipped.
class ToviAutoUnzipProtocol {
public:
    virtual ~ToviAutoUnzipProtocol() {}

    virtual bool needUnzip(const std::shared_ptr<ToviAppInfo>& appInfo,
                           const std::shared_ptr<ToviConfigItem>& item) = 0;
};
