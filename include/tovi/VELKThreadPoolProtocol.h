#pragma once

#include <functional>

// Injected thread pool. Held for the host's sake; the library always runs its own pool.
//
// No virtual destructor: an object of it is made as a shared object of its concrete class and
// released through that shared pointer, whose deleter knows the class. The destructor is protected,
// so a release through the interface alone (delete, or a unique_ptr of the interface), which would
// skip the concrete class's destructor, does not compile. Declare an implementation final: a class
// that could still be derived from, with this non-virtual destructor, makes some compilers warn
// where it is destroyed (clang's -Wdelete-non-abstract-non-virtual-dtor, part of -Wall).
class VELKThreadPoolProtocol {
public:
    virtual void dispatchTask(const std::function<void()>& task) = 0;
    virtual void dispatchNetworkTask(const std::function<void()>& task) = 0;
    virtual void dispatchFileTask(const std::function<void()>& task) = 0;
    virtual void shutdown() = 0;

protected:
    VELKThreadPoolProtocol() = default;
    VELKThreadPoolProtocol(const VELKThreadPoolProtocol&) = default;
    VELKThreadPoolProtocol& operator=(const VELKThreadPoolProtocol&) = default;
    ~VELKThreadPoolProtocol() = default;
};
