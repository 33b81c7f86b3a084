#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ToviConfigItem;

// One key-value store. setString takes the key first; every other setter takes the value first.
// The update callback reports a change by another writer; it must never run inside setObject,
// removeValueForKey or sync on the calling thread.
class ToviKVStorageProtocol {
public:
    virtual ~ToviKVStorageProtocol() {}

    virtual bool containsKey(const std::string& key) = 0;
    virtual std::vector<std::string> allKeys() = 0;
    virtual bool setData(const std::vector<uint8_t>& value, const std::string& key) = 0;
    virtual std::vector<uint8_t> dataForKey(const std::string& key) = 0;
    virtual void removeValueForKey(const std::string& key) = 0;
    virtual void removeValuesForKeys(const std::vector<std::string>& keys) = 0;
    virtual bool setString(const std::string& key, const std::string& value) = 0;
    virtual std::string stringForKey(const std::string& key) = 0;
    virtual bool setDouble(double value, const std::string& key) = 0;
    virtual double doubleForKey(const std::string& key) = 0;
    virtual bool setBool(bool value, const std::string& key) = 0;
    virtual bool boolForKey(const std::string& key) = 0;
    virtual bool setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key) = 0;
    virtual std::shared_ptr<ToviConfigItem> objectForKey(const std::string& key) = 0;
    virtual void clearAll() = 0;
    virtual void trim() = 0;
    virtual void clearMemoryCache() = 0;
    virtual void sync() = 0;
    virtual void setUpdateCallback(std::function<void()> callback) = 0;
};
