#include "core/util/WrittenFileDigests.h"

namespace tovi {

WrittenFileDigests& WrittenFileDigests::instance() {
    // Never destroyed: a download thread may still finish while the process exits.
    static WrittenFileDigests* const digests = new WrittenFileDigests();
    return *digests;
}

uint64_t WrittenFileDigests::mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++sequence_;
}

void WrittenFileDigests::forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetLocked(path);
}

void WrittenFileDigests::forgetLocked(const std::string& path) {
    for (auto it = records_.begin(); it != records_.end();) {
        it = it->path == path ? records_.erase(it) : std::next(it);
    }
}

void WrittenFileDigests::remember(const std::string& path, const platform::FileIdentity& identity,
                                  const std::string& digest) {
    if (path.empty() || digest.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    forgetLocked(path);
    records_.push_back({path, identity, digest, ++sequence_});
    while (records_.size() > kMaxRecords) records_.pop_front();
}

std::string WrittenFileDigests::take(const std::string& path, uint64_t since) {
    Record record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = records_.begin();
        while (found != records_.end() && found->path != path) ++found;
        if (found == records_.end()) return std::string();
        record = std::move(*found);
        records_.erase(found);
    }
    if (record.sequence <= since) return std::string();
    platform::FileIdentity now;
    if (!platform::fileIdentityAtPath(path, &now) || now != record.identity) return std::string();
    return record.digest;
}

size_t WrittenFileDigests::sizeForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

}  // namespace tovi
