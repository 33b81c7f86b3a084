#include "core/ToviCenterHolder.h"

#include <mutex>
#include <vector>

#include "tovi/ToviCenter.h"

namespace {

struct HolderState {
    std::shared_ptr<ToviLogMediator> logger;
    std::mutex retiredMutex;
    std::vector<std::shared_ptr<ToviLogMediator>> retired;
};

HolderState& state() {
    // Never destroyed: threads still running at exit may log.
    static HolderState* holder = new HolderState();
    return *holder;
}

}  // namespace

std::shared_ptr<ToviLogMediator> ToviCenterHolder::logger() { return std::atomic_load(&state().logger); }

void ToviCenterHolder::setLogger(const std::shared_ptr<ToviLogMediator>& logger) {
    HolderState& holder = state();
    std::lock_guard<std::mutex> lock(holder.retiredMutex);
    std::shared_ptr<ToviLogMediator> previous = std::atomic_exchange(&holder.logger, logger);
    if (previous) {
        holder.retired.push_back(std::move(previous));
    }
}

ToviLogMediator* ToviCenter::logger() { return ToviCenterHolder::logger().get(); }
