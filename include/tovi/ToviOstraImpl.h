#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tovi/ToviExport.h"
#include "tovi/ToviKVStorageProtocol.h"

namespace ostra {
class Ostra;
}

// The library's default key-value storage: the store of one name under the root given to
// ToviOstraFactoryImpl::initializeKVStorage. The store is always shared between processes. In
// multi-process mode a listener thread watches a change counter that every sync of any process of
// this user account moves, and runs the update callback on that thread about a second later; no call
// ever runs the callback on its caller's thread.
class TOVI_EXPORT ToviOstraImpl : public ToviKVStorageProtocol {
public:
    // Throws std::invalid_argument("Name cannot be empty").
    ToviOstraImpl(const std::string& name, bool multiProcess);
    // Stops the listener; once it returns the update callback does not run again. Safe inside the
    // update callback too (the listener thread then ends on its own).
    ~ToviOstraImpl() override;
    ToviOstraImpl(const ToviOstraImpl&) = delete;
    ToviOstraImpl& operator=(const ToviOstraImpl&) = delete;

    bool containsKey(const std::string& key) override;
    std::vector<std::string> allKeys() override;
    bool setData(const std::vector<uint8_t>& value, const std::string& key) override;
    // Empty when the key is missing.
    std::vector<uint8_t> dataForKey(const std::string& key) override;
    void removeValueForKey(const std::string& key) override;
    void removeValuesForKeys(const std::vector<std::string>& keys) override;
    // Key first, value second (unlike the other setters).
    bool setString(const std::string& key, const std::string& value) override;
    // "" when the key is missing.
    std::string stringForKey(const std::string& key) override;
    bool setDouble(double value, const std::string& key) override;
    // 0.0 when the key is missing.
    double doubleForKey(const std::string& key) override;
    bool setBool(bool value, const std::string& key) override;
    // false when the key is missing.
    bool boolForKey(const std::string& key) override;
    // Stores the item's JSON text.
    bool setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key) override;
    // Never empty: for a missing key, or a text that is no item, an item that is not valid
    // (ToviConfigItem::isVaild() false).
    std::shared_ptr<ToviConfigItem> objectForKey(const std::string& key) override;
    void clearAll() override;
    void trim() override;
    void clearMemoryCache() override;
    // In multi-process mode tells every listener (this object's too) that the store changed;
    // otherwise nothing.
    void sync() override;
    // Once it returns, the previous callback is not running (unless called from inside it) and does
    // not run again. Do not hold a lock here that the running callback may wait for.
    void setUpdateCallback(std::function<void()> callback) override;

private:
    struct Listener;

    // The listener thread's body; it touches only the shared listener state, never this object,
    // so the storage may be released from inside its own callback.
    static void listenForUpdates(std::shared_ptr<Listener> listener);
    // The increment of the change counter.
    void readUpdates();

    ostra::Ostra* store;  // process-wide, never closed; null when the store could not be opened
    std::string name;
    std::thread listenerThread;
    bool multiProcess;
    std::shared_ptr<Listener> listener;
};
