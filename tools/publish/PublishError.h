#pragma once

// The one way the publishing tool reports a failure: an exception whose text is the line the program
// prints after "tovi-publish: ". Every class of the tool throws it (never anything else on purpose)
// and leaves the output folder as it found it.

#include <stdexcept>
#include <string>

namespace tovi::publish {

class PublishError : public std::runtime_error {
public:
    explicit PublishError(const std::string& what) : std::runtime_error(what) {}
};

// A command line the program cannot run; the program exits with 2 instead of 1.
class UsageError : public PublishError {
public:
    explicit UsageError(const std::string& what) : PublishError(what) {}
};

}  // namespace tovi::publish
