#pragma once

// The key-value stores the store benchmark compares, behind one small interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrabench {

// One store in a folder of its own. Every call is one operation as an application issues it:
// each put is its own transaction (made visible before it returns), each get copies the value out.
class KvEngine {
public:
    virtual ~KvEngine() = default;
    // Process-wide set-up that is not part of opening a store.
    virtual void prepareProcess() {}
    // Opens the store, creating it when the folder holds none.
    virtual bool open() = 0;
    virtual bool put(const std::string& key, std::string_view value) = 0;
    virtual bool get(const std::string& key, std::string& value) = 0;
    // The first full load after opening: every key and value read once. Returns the number of keys.
    virtual size_t loadAll() = 0;
    // Problems the store reported on its own channel (log lines at warning level or above).
    virtual uint64_t problems() const { return 0; }
};

// "ostra" and "ostra-mp" (the store in single- and multi-process mode), "lmdb", "leveldb",
// "sqlite" (exclusive locking, one process) and "sqlite-mp" (normal locking, shared).
const std::vector<std::string>& engineNames();
// valueSize is the size of the values the store will hold: SQLite gets the table layout that suits it.
std::unique_ptr<KvEngine> makeEngine(const std::string& name, const std::string& folder, size_t valueSize);

}  // namespace ostrabench
