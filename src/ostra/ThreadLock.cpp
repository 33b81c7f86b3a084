#include "ostra/ThreadLock.h"

#include <chrono>
#include <thread>

#include "ostra/StoreLog.h"

namespace ostra {

namespace {
constexpr const char* kUnit = "ThreadLock_Win32";
constexpr int32_t kNotRun = 0;
constexpr int32_t kRunning = 1;
constexpr int32_t kDone = 2;
}  // namespace

void ThreadOnce(std::atomic<int32_t>* onceFlag, const std::function<void()>& function) {
    if (onceFlag == nullptr || !function) return;
    while (true) {
        int32_t expected = kNotRun;
        if (onceFlag->compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
            try {
                function();
            } catch (...) {
                // Let a later call try again instead of leaving every waiter spinning.
                onceFlag->store(kNotRun, std::memory_order_release);
                throw;
            }
            onceFlag->store(kDone, std::memory_order_release);
            return;
        }
        if (expected == kRunning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (expected == kDone) return;
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "ThreadOnce", "should never happen:%d", expected);
        return;
    }
}

}  // namespace ostra
