#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tovi::platform {
struct SharedCounter;
}

// The change counter that every default key-value storage of one user account shares, in the shared
// memory "OstraSharedMemory": each sync adds one, and each listener notices the value move. Only a
// change matters, never the value. Increments are atomic across processes, so no lock is taken and a
// process killed at any point leaves nothing held.
class ToviOstraChangeSignal {
public:
    static const char* const kSharedMemoryName;

    // Opens the counter, creating it when missing, and takes the first reading; a counter below 1 is
    // raised to 1 then, which is not a change. Null, after a log line, when it cannot be opened.
    static std::unique_ptr<ToviOstraChangeSignal> openForListening(const std::string& name = kSharedMemoryName);
    // One increment through a counter that must exist already (a listener creates it); a log line
    // and nothing else when there is none.
    static void signalOnce(const std::string& name = kSharedMemoryName);

    ~ToviOstraChangeSignal();
    ToviOstraChangeSignal(const ToviOstraChangeSignal&) = delete;
    ToviOstraChangeSignal& operator=(const ToviOstraChangeSignal&) = delete;

    // Adds one; the new value.
    int32_t signal();
    // Reads the counter: true, with the value, when it differs from the previous reading. Called from
    // one thread at a time.
    bool poll(int32_t* value);
    // The previous reading.
    int32_t lastValue() const { return last_; }

    // How often a listener reads the counter (one second unless changed); taken by each storage
    // when it is made.
    static std::chrono::milliseconds pollInterval();
    static void setPollInterval(std::chrono::milliseconds interval);

private:
    ToviOstraChangeSignal(tovi::platform::SharedCounter* counter, int32_t last);

    tovi::platform::SharedCounter* counter_;
    int32_t last_;
};
