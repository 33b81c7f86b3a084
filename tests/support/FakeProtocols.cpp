/*
 * Keeps stored values and recorded calls in memory, so a test can inspect or steer what an
 * injected storage, storage factory or unzipper does. Strings, bytes, numbers, flags and items all
 * end up as optional text in one map, where an entry without text still counts as a key. The typed
 * accessors go through setString and stringForKey, while items take their own path, which counts
 * writes and can refuse them. Each storage and the factory guard their state with a non-recursive
 * mutex, so a method holding it must not call another that locks it.
 */
#include "support/FakeProtocols.h"

#include "tovi/ToviConfigItem.h"

namespace tovi::test {

bool MemoryStorage::containsKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(key) != 0;
}

std::vector<std::string> MemoryStorage::allKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& entry : values_) keys.push_back(entry.first);
    return keys;
}

// The bytes travel as a std::string with its own length, so zero bytes survive the round trip. No
// lock is taken here because setString takes it.
bool MemoryStorage::setData(const std::vector<uint8_t>& value, const std::string& key) {
    return setString(key, std::string(value.begin(), value.end()));
}

std::vector<uint8_t> MemoryStorage::dataForKey(const std::string& key) {
    std::string text = stringForKey(key);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void MemoryStorage::removeValueForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase(key);
}

void MemoryStorage::removeValuesForKeys(const std::vector<std::string>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& key : keys) values_.erase(key);
}

// Ignores refuseWrites_ and leaves setObjectCalls_ alone; only setObject uses them.
bool MemoryStorage::setString(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    return true;
}

std::string MemoryStorage::stringForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    // An absent key, an entry without text and a stored empty string all read as empty;
    // containsKey tells the first from the others.
    return it != values_.end() && it->second ? *it->second : std::string();
}

// std::to_string writes six decimals, so 0.1234567 is stored as "0.123457" and reads back as
// 0.123457.
bool MemoryStorage::setDouble(double value, const std::string& key) { return setString(key, std::to_string(value)); }
double MemoryStorage::doubleForKey(const std::string& key) {
    std::string text = stringForKey(key);
    // Only empty text gives 0.0; std::stod throws on text that does not start with a number.
    return text.empty() ? 0.0 : std::stod(text);
}
bool MemoryStorage::setBool(bool value, const std::string& key) { return setString(key, value ? "1" : "0"); }
bool MemoryStorage::boolForKey(const std::string& key) { return stringForKey(key) == "1"; }

bool MemoryStorage::setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key) {
    if (!item) return false;
    // Serialised before the lock is taken, so the item's code never runs with the mutex held.
    std::string text = item->toJsonString();
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the refusal check, so a refused write still shows in setObjectCalls(); a null
    // item has already returned uncounted.
    ++setObjectCalls_;
    if (refuseWrites_) return false;
    values_[key] = text;
    return true;
}

// Copies the text under the lock and builds the item after releasing it. Each call makes a new
// object, so changing a returned item leaves the store as it was.
std::shared_ptr<ToviConfigItem> MemoryStorage::objectForKey(const std::string& key) {
    std::optional<std::string> text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return nullptr;
        text = it->second;
    }
    if (!text) return nullptr;
    return std::make_shared<ToviConfigItem>(*text);
}

void MemoryStorage::clearAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
}

void MemoryStorage::sync() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++syncCalls_;
}

void MemoryStorage::setUpdateCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

void MemoryStorage::putFromOutside(const std::string& key, std::optional<std::string> json) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = std::move(json);
}

void MemoryStorage::fireUpdate() {
    // The callback is copied under the lock and run outside it, so it may read this storage or
    // replace the callback without deadlocking.
    std::function<void()> callback = updateCallback();
    if (callback) callback();
}

std::function<void()> MemoryStorage::updateCallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
}

std::map<std::string, std::optional<std::string>> MemoryStorage::contents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
}

int MemoryStorage::setObjectCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return setObjectCalls_;
}

void MemoryStorage::refuseWrites(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseWrites_ = refuse;
}

int MemoryStorage::syncCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncCalls_;
}

std::shared_ptr<ToviKVStorageProtocol> MemoryStorageFactory::createKVStorageWithName(const std::string& name,
                                                                                    bool multiProcess) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastMultiProcess_ = multiProcess;
    // A new name first gets a null pointer, filled on the next line. storage() uses the same map,
    // so a test and the code it drives share one object whichever asks first.
    auto& storage = storages_[name];
    if (!storage) storage = std::make_shared<MemoryStorage>();
    return storage;
}

void MemoryStorageFactory::initializeKVStorage(const std::string& root) {
    std::lock_guard<std::mutex> lock(mutex_);
    roots_.push_back(root);
}

std::shared_ptr<MemoryStorage> MemoryStorageFactory::storage(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& storage = storages_[name];
    if (!storage) storage = std::make_shared<MemoryStorage>();
    return storage;
}

std::vector<std::string> MemoryStorageFactory::initializedRoots() {
    std::lock_guard<std::mutex> lock(mutex_);
    return roots_;
}

bool MemoryStorageFactory::lastMultiProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastMultiProcess_;
}

std::shared_ptr<ToviError> NullFileProtocol::unzipFileAtPath(const std::string& archivePath,
                                                             const std::string& destination, bool keepExisting,
                                                             const std::string& text) {
    // Unzips nothing: a call with a.zip, out, true and x is recorded as "a.zip -> out keep=1
    // text=x", and the null result means no error.
    calls.push_back(archivePath + " -> " + destination + " keep=" + (keepExisting ? "1" : "0") + " text=" + text);
    return nullptr;
}

}  // namespace tovi::test
