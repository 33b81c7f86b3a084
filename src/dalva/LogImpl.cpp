#include "dalva/LogImpl.h"

#include <utility>

namespace dalva {

void LogImpl::SetLevelLogSink(Sink sink) {
    std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::shared_ptr<const Sink> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(sink_);
        sink_ = std::move(next);
    }
    // The old sink goes here, outside the lock: its captures may do anything when released.
}

void LogImpl::Log(int32_t level, const std::string& text) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    if (sink) (*sink)(level, text);
}

}  // namespace dalva
