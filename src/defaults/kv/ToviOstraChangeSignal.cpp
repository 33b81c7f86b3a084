/*
 * Detects changes through a named shared counter: signalling increments it, and polling compares
 * it with the value last seen by this object. A listener keeps the counter open for its lifetime,
 * while a one-time signal opens, increments and closes it. The poll interval is a separate setting
 * shared by the whole process.
 */
#include "defaults/kv/ToviOstraChangeSignal.h"

#include <atomic>

#include "core/mediator/ToviLog.h"
#include "platform/Platform.h"

namespace platform = tovi::platform;

namespace {

constexpr const char* kListenFunction = "ToviOstraImpl::listenForUpdates";
constexpr const char* kUpdateFunction = "ToviOstraImpl::readUpdates";

// Atomic, so one thread may change the interval while another reads it.
std::atomic<int64_t> pollIntervalMs{1000};

}  // namespace

const char* const ToviOstraChangeSignal::kSharedMemoryName = "OstraSharedMemory";

ToviOstraChangeSignal::ToviOstraChangeSignal(platform::SharedCounter* counter, int32_t last)
    : counter_(counter), last_(last) {}

// The object owns the counter it was constructed with.
ToviOstraChangeSignal::~ToviOstraChangeSignal() { platform::closeSharedCounter(counter_); }

std::unique_ptr<ToviOstraChangeSignal> ToviOstraChangeSignal::openForListening(const std::string& name) {
    int errorCode = 0;
    platform::SharedCounter* counter = platform::openSharedCounter(name, true, &errorCode);
    if (!counter) {
        // Opening and mapping are one step here, so every failure is reported as the first.
        TOVI_LOG(VELKLogLevel::Error, kListenFunction, "Could not create file mapping object: {}", errorCode);
        return nullptr;
    }
    // A counter at 0 is raised to 1 and 1 becomes the baseline. If another process moves it to 3
    // first, the exchange fails, the reread gives 3 and the loop ends with that baseline, so no
    // increment is overwritten.
    int32_t value = platform::readSharedCounter(counter);
    // Another listener may raise it, or a sync move it, between the reading and the write.
    while (value < 1) {
        if (platform::compareAndSetSharedCounter(counter, value, 1)) {
            value = 1;
            break;
        }
        value = platform::readSharedCounter(counter);
    }
    return std::unique_ptr<ToviOstraChangeSignal>(new ToviOstraChangeSignal(counter, value));
}

// A failed open is only logged: the caller is not told and no signal is sent.
void ToviOstraChangeSignal::signalOnce(const std::string& name) {
    int errorCode = 0;
    platform::SharedCounter* counter = platform::openSharedCounter(name, false, &errorCode);
    if (!counter) {
        TOVI_LOG(VELKLogLevel::Error, kUpdateFunction, "Could not open file mapping object: {}", errorCode);
        return;
    }
    platform::incrementSharedCounter(counter);
    platform::closeSharedCounter(counter);
}

// Leaves last_ alone, so this object's own next poll reports the signal as a change too.
int32_t ToviOstraChangeSignal::signal() { return platform::incrementSharedCounter(counter_); }

bool ToviOstraChangeSignal::poll(int32_t* value) {
    const int32_t current = platform::readSharedCounter(counter_);
    if (value) *value = current;
    // Increments between two polls merge: going from 3 to 6 returns true once. The value is handed
    // out even when nothing changed.
    if (current == last_) return false;
    last_ = current;
    return true;
}

std::chrono::milliseconds ToviOstraChangeSignal::pollInterval() {
    return std::chrono::milliseconds(pollIntervalMs.load());
}

void ToviOstraChangeSignal::setPollInterval(std::chrono::milliseconds interval) {
    // Zero and negative intervals become 1 ms, so the stored interval is always positive.
    pollIntervalMs.store(interval.count() > 0 ? interval.count() : 1);
}
