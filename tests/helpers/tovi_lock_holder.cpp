// Holds a cross-process lock for a test running in another process.
//
//   tovi_lock_holder LOCKFILE            locks LOCKFILE itself through the platform layer
//   tovi_lock_holder --object PATH       locks PATH + ".lock" through MultiProcessFileOperateSynchronizer
//                                        (one try per attempt)
//
// It tries once at start and prints "locked", "busy" or "failed", then obeys one command per line
// on standard input:
//   try      tries again unless the lock is held; prints "locked", "busy" or "failed"
//   release  releases a held lock; prints "released"
//   exit     (or the end of input) ends the program, which releases whatever it holds

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "platform/Platform.h"

namespace platform = tovi::platform;

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Holder {
public:
    virtual ~Holder() = default;
    virtual const char* tryLock() = 0;
    virtual void release() = 0;
    virtual bool held() const = 0;
};

class PlatformHolder : public Holder {
public:
    explicit PlatformHolder(const std::string& lockFile) : file_(platform::openLockFile(lockFile, nullptr)) {}
    ~PlatformHolder() override {
        if (file_ != platform::kInvalidFile) platform::closeFile(file_, nullptr);
    }
    const char* tryLock() override {
        if (file_ == platform::kInvalidFile) return "failed";
        switch (platform::tryLockWholeFile(file_, nullptr)) {
            case platform::LockResult::Locked:
                held_ = true;
                return "locked";
            case platform::LockResult::Busy:
                return "busy";
            case platform::LockResult::Failed:
                break;
        }
        return "failed";
    }
    void release() override {
        if (held_) platform::unlockWholeFile(file_, nullptr);
        held_ = false;
    }
    bool held() const override { return held_; }

private:
    platform::FileHandle file_;
    bool held_ = false;
};

class ObjectHolder : public Holder {
public:
    explicit ObjectHolder(const std::string& path) : path_(path) {}
    const char* tryLock() override {
        object_ = std::make_unique<MultiProcessFileOperateSynchronizer>("holder", path_, true);
        object_->lockFileOperate();
        if (object_->holdsLock()) return "locked";
        object_.reset();
        return "busy";
    }
    void release() override { object_.reset(); }
    bool held() const override { return object_ && object_->holdsLock(); }

private:
    std::string path_;
    std::unique_ptr<MultiProcessFileOperateSynchronizer> object_;
};

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<Holder> holder;
    if (argc == 2) {
        holder = std::make_unique<PlatformHolder>(argv[1]);
    } else if (argc == 3 && std::string(argv[1]) == "--object") {
        MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(1, std::chrono::milliseconds(0));
        holder = std::make_unique<ObjectHolder>(argv[2]);
    } else {
        std::fprintf(stderr, "usage: %s LOCKFILE | --object PATH\n", argv[0]);
        return 2;
    }

    say(holder->tryLock());
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "try") {
            say(holder->held() ? "locked" : holder->tryLock());
        } else if (command == "release") {
            holder->release();
            say("released");
        } else if (command == "exit") {
            break;
        } else {
            say("unknown");
        }
    }
    return 0;
}
