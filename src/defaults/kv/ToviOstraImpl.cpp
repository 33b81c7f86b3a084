#include "tovi/ToviOstraImpl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/mediator/ToviLog.h"
#include "defaults/kv/ToviOstraChangeSignal.h"
#include "ostra/Ostra.h"
#include "tovi/ToviConfigItem.h"

namespace {
constexpr const char* kListenFunction = "ToviOstraImpl::listenForUpdates";
}

// What the listener thread shares with its storage. It lives as long as either of them, so a
// storage destroyed on the listener thread (from inside its callback) leaves the thread a valid
// state to finish with.
struct ToviOstraImpl::Listener {
    std::mutex mutex;                      // guards everything below except signal
    std::condition_variable condition;     // wakes the listener to stop
    std::condition_variable callbackDone;  // wakes an owner waiting for a running callback
    std::atomic<bool> stopListening{false};
    std::function<void()> updateCallback;
    bool callbackRunning = false;
    uint64_t callbackRuns = 0;  // calls started, so a waiter tells its call from a later one
    std::thread::id threadId;
    std::chrono::milliseconds interval{1000};
    std::unique_ptr<ToviOstraChangeSignal> signal;  // set before the thread starts, then read only
};

ToviOstraImpl::ToviOstraImpl(const std::string& name, bool multiProcess)
    : store(nullptr), name(name), multiProcess(multiProcess), listener(std::make_shared<Listener>()) {
    if (name.empty()) {
        throw std::invalid_argument("Name cannot be empty");
    }
    // Shared between processes even when this process does not listen: another one may.
    store = ostra::Ostra::ostraWithID(name, ostra::StoreProcessMode::MultiProcess, nullptr, nullptr, 0);
    if (!multiProcess) return;

    // The first reading is taken here, so a change made right after construction is not missed
    // while the thread is still starting.
    listener->interval = ToviOstraChangeSignal::pollInterval();
    listener->signal = ToviOstraChangeSignal::openForListening();
    if (!listener->signal) return;
    try {
        listenerThread = std::thread(&ToviOstraImpl::listenForUpdates, listener);
    } catch (const std::system_error& error) {
        TOVI_LOG(VELKLogLevel::Error, kListenFunction, "Could not start the listener thread: {}", error.what());
    }
}

ToviOstraImpl::~ToviOstraImpl() {
    std::function<void()> released;
    {
        std::lock_guard<std::mutex> lock(listener->mutex);
        listener->stopListening = true;
        released = std::move(listener->updateCallback);
        listener->updateCallback = nullptr;
    }
    listener->condition.notify_all();
    if (listenerThread.joinable()) {
        if (listenerThread.get_id() == std::this_thread::get_id()) {
            // Released from inside the callback: the thread cannot wait for itself. It sees the
            // flag as soon as the callback returns and ends, holding only the shared state.
            listenerThread.detach();
        } else {
            listenerThread.join();
        }
    }
}

void ToviOstraImpl::listenForUpdates(std::shared_ptr<Listener> listener) {
    std::unique_lock<std::mutex> lock(listener->mutex);
    listener->threadId = std::this_thread::get_id();
    for (;;) {
        listener->condition.wait_for(lock, listener->interval, [&listener] { return listener->stopListening.load(); });
        if (listener->stopListening) break;
        int32_t value = 0;
        if (!listener->signal->poll(&value)) continue;
        // Taken under the mutex with the running mark, so a callback that is replaced or cleared
        // after this point is waited for, and one replaced before it is not called.
        std::function<void()> callback = listener->updateCallback;
        if (callback) {
            listener->callbackRunning = true;
            ++listener->callbackRuns;
        }
        lock.unlock();
        TOVI_LOG(VELKLogLevel::Warn, kListenFunction, "++++++++ ostra shared version update to {}", value);
        if (callback) {
            try {
                callback();
            } catch (const std::exception& error) {
                TOVI_LOG(VELKLogLevel::Error, kListenFunction, "update callback failed: {}", error.what());
            } catch (...) {
                TOVI_LOG(VELKLogLevel::Error, kListenFunction, "update callback failed: {}", "unknown exception");
            }
            // Released before the mark is dropped: whatever the callback holds goes before its owner
            // is told that the callback has finished.
            callback = nullptr;
        }
        lock.lock();
        if (listener->callbackRunning) {
            listener->callbackRunning = false;
            listener->callbackDone.notify_all();
        }
    }
}

void ToviOstraImpl::readUpdates() {
    if (listener->signal) {
        listener->signal->signal();
    } else {
        ToviOstraChangeSignal::signalOnce();
    }
}

bool ToviOstraImpl::containsKey(const std::string& key) { return store && store->containsKey(key); }

std::vector<std::string> ToviOstraImpl::allKeys() {
    if (!store) return {};
    return store->allKeys(false);
}

bool ToviOstraImpl::setData(const std::vector<uint8_t>& value, const std::string& key) {
    if (!store) return false;
    // A view of the caller's bytes: the store copies them into its file.
    const ostra::ValueBuffer bytes =
        value.empty() ? ostra::ValueBuffer()
                      : ostra::ValueBuffer(value.data(), value.size(), ostra::ValueBuffer::CopyMode::NoCopy);
    return store->setBytes(bytes, key);
}

std::vector<uint8_t> ToviOstraImpl::dataForKey(const std::string& key) {
    if (!store) return {};
    const ostra::ValueBuffer bytes = store->getBytes(key);
    const uint8_t* begin = static_cast<const uint8_t*>(bytes.getPtr());
    return bytes.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(begin, begin + bytes.length());
}

void ToviOstraImpl::removeValueForKey(const std::string& key) {
    if (store) store->removeValueForKey(key);
}

void ToviOstraImpl::removeValuesForKeys(const std::vector<std::string>& keys) {
    if (store) store->removeValuesForKeys(keys);
}

bool ToviOstraImpl::setString(const std::string& key, const std::string& value) {
    // The store takes the value first.
    return store && store->setString(value, key);
}

std::string ToviOstraImpl::stringForKey(const std::string& key) {
    std::string value;
    if (store && !store->getString(key, value, true)) value.clear();
    return value;
}

bool ToviOstraImpl::setDouble(double value, const std::string& key) { return store && store->setDouble(value, key); }

double ToviOstraImpl::doubleForKey(const std::string& key) { return store ? store->getDouble(key, 0.0) : 0.0; }

bool ToviOstraImpl::setBool(bool value, const std::string& key) { return store && store->setBool(value, key); }

bool ToviOstraImpl::boolForKey(const std::string& key) { return store ? store->getBool(key, false) : false; }

bool ToviOstraImpl::setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key) {
    if (!item || !store) return false;
    return store->setString(item->toJsonString(), key);
}

std::shared_ptr<ToviConfigItem> ToviOstraImpl::objectForKey(const std::string& key) {
    // A missing key reads as "", whose item is not valid, so no caller takes it for a hit.
    return std::make_shared<ToviConfigItem>(stringForKey(key));
}

void ToviOstraImpl::clearAll() {
    if (store) store->clearAll(false);
}

void ToviOstraImpl::trim() {
    if (store) store->trim();
}

void ToviOstraImpl::clearMemoryCache() {
    if (store) store->clearMemoryCache(false);
}

void ToviOstraImpl::sync() {
    if (multiProcess) readUpdates();
}

void ToviOstraImpl::setUpdateCallback(std::function<void()> callback) {
    std::function<void()> previous;
    {
        std::unique_lock<std::mutex> lock(listener->mutex);
        previous = std::move(listener->updateCallback);
        listener->updateCallback = std::move(callback);
        // From inside the callback the running call is this caller's own: nothing to wait for.
        if (listener->callbackRunning && listener->threadId != std::this_thread::get_id()) {
            const uint64_t running = listener->callbackRuns;
            listener->callbackDone.wait(lock, [this, running] {
                return !listener->callbackRunning || listener->callbackRuns != running;
            });
        }
    }
    // Destroyed outside the lock: what it captured may take locks of its own.
    previous = nullptr;
}
