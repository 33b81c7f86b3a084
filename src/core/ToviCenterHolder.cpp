#include "core/ToviCenterHolder.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/ToviCenterImpl.h"
#include "core/load_manager/ToviFileDownloader.h"
#include "threads/LibraryThreads.h"
#include "tovi/ToviCenter.h"

namespace {

struct HolderState {
    std::shared_ptr<ToviCenterImpl> center;
    std::shared_ptr<ToviFileDownloader> fileDownloader;
    std::shared_ptr<ToviLogMediator> logger;
    std::mutex retiredMutex;
    std::vector<std::shared_ptr<ToviLogMediator>> retired;  // guarded by retiredMutex
};

HolderState& state() {
    // Never destroyed: threads still running at exit may log.
    static HolderState* holder = new HolderState();
    return *holder;
}

std::atomic<bool> gUnloading{false};

// Silences the host's callbacks, then takes down a centre still installed when the library goes
// away, before the transfers and the configuration client it uses are stopped.
void unload() {
    gUnloading.store(true);
    if (std::shared_ptr<ToviCenterImpl> center = ToviCenterHolder::takeCenter()) {
        center->stopAcceptingTasks();
        center->shutdown();
    }
}

// Registered when the library is loaded, so the thread table (and its exit-time teardown) exists
// before anything the host builds afterwards, and goes after it.
const bool gUnloadRegistered = [] {
    tovi::LibraryThreads::instance().addStopper(tovi::LibraryThreads::StopStage::Loads, unload);
    return true;
}();

}  // namespace

bool ToviCenterHolder::unloading() { return gUnloading.load(); }

std::shared_ptr<ToviLogMediator> ToviCenterHolder::logger() { return std::atomic_load(&state().logger); }

void ToviCenterHolder::setLogger(const std::shared_ptr<ToviLogMediator>& logger) {
    HolderState& holder = state();
    std::lock_guard<std::mutex> lock(holder.retiredMutex);
    std::shared_ptr<ToviLogMediator> previous = std::atomic_exchange(&holder.logger, logger);
    if (previous) {
        holder.retired.push_back(std::move(previous));
    }
}

std::shared_ptr<ToviFileDownloader> ToviCenterHolder::fileDownloader() {
    return std::atomic_load(&state().fileDownloader);
}

std::shared_ptr<ToviCenterImpl> ToviCenterHolder::center() { return std::atomic_load(&state().center); }

void ToviCenterHolder::install(const std::shared_ptr<ToviCenterImpl>& center) {
    HolderState& holder = state();
    setLogger(center->logMediator);
    std::atomic_store(&holder.fileDownloader, center->fileDownloader);
    std::atomic_store(&holder.center, center);
}

std::shared_ptr<ToviCenterImpl> ToviCenterHolder::takeCenter() {
    HolderState& holder = state();
    std::shared_ptr<ToviCenterImpl> center = std::atomic_exchange(&holder.center, std::shared_ptr<ToviCenterImpl>());
    std::atomic_store(&holder.fileDownloader, std::shared_ptr<ToviFileDownloader>());
    if (center) setLogger(nullptr);
    return center;
}

ToviLogMediator* ToviCenter::logger() { return ToviCenterHolder::logger().get(); }

ToviCenter* ToviCenter::getInstance() { return ToviCenterHolder::center().get(); }

ToviFileDownloader* ToviCenter::fileDownloader() { return ToviCenterHolder::fileDownloader().get(); }
