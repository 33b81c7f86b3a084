#pragma once

#include <functional>

// Injected thread pool. Held for the host's sake; the library always runs its own pool.
class VELKThreadPoolProtocol {
public:
    virtual ~VELKThreadPoolProtocol() {}

    virtual void dispatchTask(const std::function<void()>& task) = 0;
    virtual void dispatchNetworkTask(const std::function<void()>& task) = 0;
    virtual void dispatchFileTask(const std::function<void()>& task) = 0;
    virtual void shutdown() = 0;
};
