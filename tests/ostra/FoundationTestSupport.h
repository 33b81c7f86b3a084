#pragma once

// Fixtures shared by the tests of the store's foundation: a recording store-log handler and a look
// at who holds byte 0 of a file, taken through an open of its own.

#include <mutex>
#include <string>
#include <vector>

#include "ostra/StoreLog.h"
#include "platform/Platform.h"
#include "support/TestEnvironment.h"

namespace ostra::test {

struct StoreLogEntry {
    StoreLogLevel level;
    std::string unit;
    int line;
    std::string operation;
    std::string message;
};

// Installs a recording handler and a level for the scope; restores the defaults (Info, no handler).
class ScopedStoreLog {
public:
    explicit ScopedStoreLog(StoreLogLevel level = StoreLogLevel::Debug) {
        clear();
        setStoreLogLevel(level);
        setStoreLogHandler(&record);
    }
    ~ScopedStoreLog() {
        setStoreLogHandler(nullptr);
        setStoreLogLevel(StoreLogLevel::Info);
    }
    ScopedStoreLog(const ScopedStoreLog&) = delete;
    ScopedStoreLog& operator=(const ScopedStoreLog&) = delete;

    std::vector<StoreLogEntry> entries() const {
        std::lock_guard<std::mutex> guard(mutex());
        return storage();
    }
    // Messages logged under the operation (all when empty).
    std::vector<std::string> messages(const std::string& operation = "") const {
        std::vector<std::string> result;
        for (const auto& entry : entries()) {
            if (operation.empty() || entry.operation == operation) result.push_back(entry.message);
        }
        return result;
    }
    bool hasMessage(StoreLogLevel level, const std::string& unit, const std::string& message) const {
        for (const auto& entry : entries()) {
            if (entry.level == level && entry.unit == unit && entry.message == message) return true;
        }
        return false;
    }
    bool hasMessageContaining(const std::string& text) const {
        for (const auto& entry : entries()) {
            if (entry.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex());
        storage().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<StoreLogEntry>& storage() {
        static std::vector<StoreLogEntry> instance;
        return instance;
    }
    static void record(StoreLogLevel level, const char* unit, int line, const char* operation,
                       const std::string& message) {
        std::lock_guard<std::mutex> guard(mutex());
        storage().push_back({level, unit, line, operation, message});
    }
};

// "none", "shared" or "exclusive": what the holders of byte 0 of the file allow a new open to take.
inline std::string probeLock(const std::string& path) {
    namespace platform = tovi::platform;
    int error = 0;
    platform::FileHandle other = platform::openOrCreateOwnerOnly(path, &error);
    if (other == platform::kInvalidFile) return "fail";
    std::string state;
    if (platform::lockRange(other, platform::RangeLock::Exclusive, 0, 1, false, &error) ==
        platform::LockResult::Locked) {
        state = "none";
    } else if (platform::lockRange(other, platform::RangeLock::Shared, 0, 1, false, &error) ==
               platform::LockResult::Locked) {
        state = "shared";
    } else {
        state = "exclusive";
    }
    platform::closeFile(other, &error);
    return state;
}

// A peer process (tests/ostra/helpers/ostra_lock_peer) that answers one line per command.
class LockPeer {
public:
    explicit LockPeer(const std::string& path) : m_child({tovi::test::helperPath("ostra_lock_peer")}) {
        m_child.writeLine("open " + path);
        m_opened = nextAnswer() == "ok";
    }
    ~LockPeer() { m_child.writeLine("exit"); }

    bool opened() const { return m_opened; }
    // Sends a command and waits for its answer.
    std::string ask(const std::string& command, int timeoutMs = 10000) {
        m_child.writeLine(command);
        return nextAnswer(timeoutMs);
    }
    void send(const std::string& command) { m_child.writeLine(command); }
    // The next answer line without its newline; "" after the time-out.
    std::string nextAnswer(int timeoutMs = 10000) {
        while (true) {
            std::string line = m_child.readLine(timeoutMs);
            if (line.empty()) return "";
            if (!line.empty() && line.back() == '\n') line.pop_back();
            // Store log lines of the peer start with "[".
            if (!line.empty() && line.front() == '[') continue;
            return line;
        }
    }
    tovi::test::ChildProcess& child() { return m_child; }

private:
    tovi::test::ChildProcess m_child;
    bool m_opened = false;
};

}  // namespace ostra::test
