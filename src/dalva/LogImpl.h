#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dalva/ILog.h"

namespace dalva {

// An ILog that hands each line to a sink function. Without a sink lines are dropped.
class LogImpl : public ILog {
public:
    using Sink = std::function<void(int32_t level, const std::string& text)>;

    // Replaces the sink; safe while other threads log (a line under way finishes with the old sink).
    void SetLevelLogSink(Sink sink);
    void Log(int32_t level, const std::string& text) override;

private:
    std::mutex mutex_;
    std::shared_ptr<const Sink> sink_;  // guarded by mutex_
};

}  // namespace dalva
