#pragma once

// In-memory stand-ins for the injected objects, for tests that need an object of each kind.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovi/ToviKVStorageFactoryProtocol.h"
#include "tovi/ToviKVStorageProtocol.h"
#include "tovi/VELKDownloadProtocol.h"
#include "tovi/VELKFileProtocol.h"
#include "tovi/VELKThreadPoolProtocol.h"

namespace tovi::test {

// Keeps each item as its JSON text, as a persistent store would, and reads it back on every lookup.
class MemoryStorage : public ToviKVStorageProtocol {
public:
    bool containsKey(const std::string& key) override;
    std::vector<std::string> allKeys() override;
    bool setData(const std::vector<uint8_t>& value, const std::string& key) override;
    std::vector<uint8_t> dataForKey(const std::string& key) override;
    void removeValueForKey(const std::string& key) override;
    void removeValuesForKeys(const std::vector<std::string>& keys) override;
    bool setString(const std::string& key, const std::string& value) override;
    std::string stringForKey(const std::string& key) override;
    bool setDouble(double value, const std::string& key) override;
    double doubleForKey(const std::string& key) override;
    bool setBool(bool value, const std::string& key) override;
    bool boolForKey(const std::string& key) override;
    bool setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key) override;
    std::shared_ptr<ToviConfigItem> objectForKey(const std::string& key) override;
    void clearAll() override;
    void trim() override {}
    void clearMemoryCache() override {}
    void sync() override;
    void setUpdateCallback(std::function<void()> callback) override;

    // Another writer's change: stores the text (nullopt: a key listed without a readable value).
    void putFromOutside(const std::string& key, std::optional<std::string> json);
    // Runs the update callback as a storage's listener thread would.
    void fireUpdate();
    std::function<void()> updateCallback();
    std::map<std::string, std::optional<std::string>> contents();
    int setObjectCalls();
    int syncCalls();
    // As a store that could not be opened or written: setObject stores nothing and returns false.
    void refuseWrites(bool refuse);

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> values_;
    std::function<void()> callback_;
    int setObjectCalls_ = 0;
    int syncCalls_ = 0;
    bool refuseWrites_ = false;
};

// Returns one MemoryStorage per name, the same one for every request of that name.
class MemoryStorageFactory : public ToviKVStorageFactoryProtocol {
public:
    std::shared_ptr<ToviKVStorageProtocol> createKVStorageWithName(const std::string& name, bool multiProcess) override;
    void initializeKVStorage(const std::string& root) override;

    std::shared_ptr<MemoryStorage> storage(const std::string& name);
    std::vector<std::string> initializedRoots();
    bool lastMultiProcess();

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MemoryStorage>> storages_;
    std::vector<std::string> roots_;
    bool lastMultiProcess_ = false;
};

class NullFileProtocol : public VELKFileProtocol {
public:
    std::shared_ptr<ToviError> unzipFileAtPath(const std::string& archivePath, const std::string& destination,
                                               bool keepExisting, const std::string& text) override;
    std::vector<std::string> calls;
};

class NullDownloadProtocol : public VELKDownloadProtocol {
public:
    VELKNetworkStatus networkStatus() override { return static_cast<VELKNetworkStatus>(10); }
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(
        const std::string&, const std::string&, VELKDownloadPriority, std::function<void(int, int)>,
        std::function<void(int, std::shared_ptr<ToviError>)>) override {
        return nullptr;
    }
};

class NullThreadPool final : public VELKThreadPoolProtocol {
public:
    void dispatchTask(const std::function<void()>&) override { ++calls; }
    void dispatchNetworkTask(const std::function<void()>&) override { ++calls; }
    void dispatchFileTask(const std::function<void()>&) override { ++calls; }
    void shutdown() override { ++calls; }
    int calls = 0;
};

}  // namespace tovi::test
