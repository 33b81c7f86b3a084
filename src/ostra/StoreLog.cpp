#include "ostra/StoreLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ostra {

namespace {

std::atomic<int32_t> g_storeLogLevel{static_cast<int32_t>(StoreLogLevel::Info)};
std::atomic<StoreLogHandler> g_storeLogHandler{nullptr};

}  // namespace

void setStoreLogLevel(StoreLogLevel level) {
    g_storeLogLevel.store(static_cast<int32_t>(level), std::memory_order_relaxed);
}

StoreLogLevel storeLogLevel() { return static_cast<StoreLogLevel>(g_storeLogLevel.load(std::memory_order_relaxed)); }

void setStoreLogHandler(StoreLogHandler handler) { g_storeLogHandler.store(handler, std::memory_order_release); }

const char* storeLogLevelLetter(StoreLogLevel level) {
    switch (level) {
        case StoreLogLevel::Debug: return "D";
        case StoreLogLevel::Info: return "I";
        case StoreLogLevel::Warning: return "W";
        case StoreLogLevel::Error: return "E";
        case StoreLogLevel::None: return "N";
    }
    return "N";
}

const char* baseFileName(const char* path) {
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) slash = std::strrchr(path, '\\');
    return slash != nullptr ? slash + 1 : path;
}

void writeStoreLog(StoreLogLevel level, const char* unit, const char* operation, int line, const char* format, ...) {
    if (static_cast<int32_t>(level) < g_storeLogLevel.load(std::memory_order_relaxed)) return;
    if (unit == nullptr) unit = "";
    if (operation == nullptr) operation = "";

    // Short messages are formatted on the stack; longer ones again at their exact length.
    std::string message;
    if (format != nullptr) {
        char small[16];
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        const int needed = std::vsnprintf(small, sizeof(small), format, args);
        va_end(args);
        if (needed >= 0 && static_cast<size_t>(needed) < sizeof(small)) {
            message.assign(small, static_cast<size_t>(needed));
        } else if (needed > 0) {
            message.resize(static_cast<size_t>(needed));
            const int written = std::vsnprintf(message.data(), message.size() + 1, format, again);
            if (written != needed) message.clear();
        }
        va_end(again);
    }

    if (StoreLogHandler handler = g_storeLogHandler.load(std::memory_order_acquire)) {
        handler(level, unit, line, operation, message);
        return;
    }
    // "[%s] <%s:%d::%s> %s\n", written at once so lines of different threads do not mix; the message
    // may hold a NUL (a "%c" of a zero byte) and is written whole.
    std::string text = "[";
    text += storeLogLevelLetter(level);
    text += "] <";
    text += unit;
    text += ':';
    text += std::to_string(line);
    text += "::";
    text += operation;
    text += "> ";
    text += message;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace ostra
