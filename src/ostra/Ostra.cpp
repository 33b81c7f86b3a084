/*
 * Opens named key-value stores over a pair of mapped files, hands out one instance per registry
 * key, and implements the typed getters, setters and key queries. initializeOstra has to run
 * first, since it creates the registry and sets the root from which ostraWithID builds paths.
 * After that, the operations on an instance go through runOperation, which takes the thread lock,
 * prepares the files and turns exceptions into a fallback plus a later reload. Getters decode a
 * value under the shared process lock; setters take the exclusive lock, refresh the in-memory
 * dictionary, encode and pass the bytes to setDataForKey. The last part holds the accessors
 * through which the mapped data and meta files are reached.
 */
#include "ostra/Ostra.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "ostra/AesCfbCipher.h"
#include "ostra/PBReader.h"
#include "ostra/PBUtility.h"
#include "ostra/ScopedLock.h"
#include "platform/Platform.h"

namespace ostra {

namespace platform = tovi::platform;

namespace {

constexpr const char* kUnit = "Ostra";
constexpr const char* kSpecialCharacterDirectory = "specialCharacter";
// The value of g_initializeFlag that isInitialized() accepts as finished; any other value keeps
// ostraWithID from touching the globals.
constexpr int32_t kOnceDone = 2;

// Process-wide state, made once by initialize(); the registry and the root are guarded by
// g_storeRegistryLock.
std::atomic<int32_t> g_initializeFlag{0};
std::unordered_map<std::string, Ostra*>* g_storeRegistry = nullptr;
ThreadLock* g_storeRegistryLock = nullptr;
std::string* g_storeRootDirectory = nullptr;
size_t g_storePageSize = 0;

// Runs through ThreadOnce, so it needs no lock of its own. The objects sit behind raw pointers and
// are therefore not destroyed with the static objects at process exit, when another static
// destructor might still use a store.
void initialize() {
    g_storeRegistry = new std::unordered_map<std::string, Ostra*>();
    g_storeRegistryLock = new ThreadLock();
    g_storeRegistryLock->initialize();
    g_storeRootDirectory = new std::string();
    g_storePageSize = systemPageSize();
    OSTRA_LOG(StoreLogLevel::Info, kUnit, "initialize", "version %s, page size %d, arch %s", "v1.3.4",
              static_cast<int>(g_storePageSize), "x86_64");
}

// The acquire load matters because the registry, lock and root pointers are plain variables: a
// thread that sees the finished value goes on to read them without further synchronisation.
bool isInitialized() { return g_initializeFlag.load(std::memory_order_acquire) == kOnceDone; }

// Gives 32 lowercase hex digits for the 16 digest bytes, or an empty string when the digest fails.
// The precision in the format pads with a zero, so byte 0x0a becomes "0a" and the length stays
// fixed; hex has room for two digits and the terminator.
std::string md5Hex(const void* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr) != 1) return std::string();
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < digestLength; ++i) {
        std::snprintf(hex, sizeof(hex), "%2.2x", digest[i]);
        text += hex;
    }
    return text;
}

// Ids that cannot be one file name are stored under their MD5 in a directory of their own. Beside
// the reserved characters, a NUL (it would cut the path short) and the names "." and ".." (they
// name directories) are taken the same way.
bool needsSpecialCharacterName(const std::string& id) {
    if (id == "." || id == "..") return true;
    // The explicit length of 10 keeps the NUL in the set: nine visible characters plus the
    // terminator-like byte. Built from the bare literal, the string would end before it.
    return id.find_first_of(std::string("\\/:*?\"<>|\0", 10)) != std::string::npos;
}

// An id such as "user/1" contains a separator and becomes the special directory, a separator and
// 32 hex digits; an id without reserved characters keeps its own name, passed through
// utf8ToWidePath. Stored files are found again by this mapping, so a change to it would orphan
// them.
std::string encodeIdForPath(const std::string& id) {
    if (needsSpecialCharacterName(id)) {
        return std::string(kSpecialCharacterDirectory) + platform::kPathSeparator + md5Hex(id.data(), id.size());
    }
    return utf8ToWidePath(id);
}

std::string dataPathForId(const std::string& id, const std::string& root) {
    return root + platform::kPathSeparator + encodeIdForPath(id);
}

// Naming the default root explicitly must reach the same instance as passing no root, hence the
// plain id in both cases. With another root, say "/data" and id "x" with "/" as separator, the key
// is the MD5 of "/data/x", which keeps equal ids under different roots apart.
std::string registryKeyForId(const std::string& id, const std::string* rootPath, const std::string& storeRoot) {
    if (rootPath == nullptr || *rootPath == storeRoot) return id;
    const std::string joined = *rootPath + platform::kPathSeparator + id;
    return md5Hex(joined.data(), joined.size());
}

}  // namespace

// ---- Process-wide set-up and the registry ----

void Ostra::initializeOstra(const std::string& rootDir, StoreLogLevel logLevel, StoreLogHandler handler) {
    // Level and handler are set before the one-time set-up so that the line initialize() logs
    // already goes to the caller's handler.
    setStoreLogLevel(logLevel);
    setStoreLogHandler(handler);
    try {
        ThreadOnce(&g_initializeFlag, initialize);
        // Without this check the next block could dereference a lock and a root string that were
        // never created.
        if (!isInitialized()) return;
        {
            // The lock covers just the assignment, because ostraWithID reads the root under it;
            // creating the directory happens outside. Paths are built from the root in the
            // constructor, so a later call with another root bears on stores created after it.
            ScopedLock<ThreadLock> registryGuard(g_storeRegistryLock);
            *g_storeRootDirectory = rootDir;
        }
        mkPath(rootDir);
        OSTRA_LOG(StoreLogLevel::Info, kUnit, "initializeOstra", "root dir: %s", rootDir.c_str());
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "initializeOstra", "%s", error.what());
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "initializeOstra", "fail to initialize");
    }
}

Ostra* Ostra::ostraWithID(const std::string& ostraID, StoreProcessMode mode, const std::string* cryptKey,
                          const std::string* rootPath, size_t expectedCapacity) {
    if (ostraID.empty()) return nullptr;
    if (!isInitialized()) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "ostraWithID", "[%s] requested before initializeOstra", ostraID.c_str());
        return nullptr;
    }
    try {
        // Held across lookup, construction and insertion. If it were released in between, two
        // threads asking for the same id could each build an instance, with two dictionaries and
        // two thread locks over one pair of files.
        ScopedLock<ThreadLock> registryGuard(g_storeRegistryLock);
        const std::string registryKey = registryKeyForId(ostraID, rootPath, *g_storeRootDirectory);
        auto found = g_storeRegistry->find(registryKey);
        if (found != g_storeRegistry->end()) return found->second;

        // An explicit root wins over the process-wide one; either way the constructor receives a
        // non-null path.
        const std::string root = rootPath != nullptr ? *rootPath : *g_storeRootDirectory;
        Ostra* store = new Ostra(ostraID, mode, cryptKey, &root, expectedCapacity);
        if (cryptKey != nullptr && !cryptKey->empty() && (!store->m_cipher || !store->m_cipher->isValid())) {
            // Without its cipher the store could neither read nor write what the key protects.
            OSTRA_LOG(StoreLogLevel::Error, kUnit, "ostraWithID", "[%s] fail to set up the cipher", ostraID.c_str());
            // The failed store was not registered yet, so deleting it leaves no dangling entry and
            // a later call with the same id starts afresh.
            delete store;
            return nullptr;
        }
        store->m_registryKey = registryKey;
        (*g_storeRegistry)[registryKey] = store;
        return store;
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "ostraWithID", "%s", error.what());
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "ostraWithID", "fail to create [%s]", ostraID.c_str());
    }
    return nullptr;
}

Ostra::Ostra(const std::string& ostraID, StoreProcessMode mode, const std::string* cryptKey,
             const std::string* rootPath, size_t expectedCapacity)
    : m_id(ostraID) {
    m_dataPath = dataPathForId(ostraID, rootPath != nullptr ? *rootPath : std::string());
    m_metaPath = m_dataPath + ".crc";

    // Rounds the capacity up to whole pages, with one page as the minimum. With 4096-byte pages,
    // 5000 gives 1 + 1 = 2 pages, or 8192 bytes, and 0 gives 4096. For a 64-bit SIZE_MAX the count
    // is 2^52 pages, whose product would wrap to 0; comparing page counts before multiplying
    // selects maxCapacity instead.
    const size_t page = systemPageSize();
    const size_t maxCapacity = SIZE_MAX / page * page;
    size_t pages = expectedCapacity / page + (expectedCapacity % page != 0 ? 1 : 0);
    m_capacity = pages > maxCapacity / page ? maxCapacity : std::max(page, pages * page);

    // Tests the bit rather than comparing for equality, so 2 and 3 both give a shared store while
    // 1 does not.
    m_multiProcess = (static_cast<int32_t>(mode) & static_cast<int32_t>(StoreProcessMode::MultiProcess)) != 0;
    m_threadLock = std::make_unique<ThreadLock>();
    m_threadLock->initialize();

    // Has to come before the files are opened: for an id stored under its MD5 the parent directory
    // may not exist yet.
    ensureStoreDirectory();
    m_dataFile = std::make_unique<MemoryFile>(m_dataPath, m_capacity);
    m_metaFile = std::make_unique<MemoryFile>(m_metaPath, 0);

    m_metaInfo = MetaRecord();
    m_metaInfo.m_version = MetaRecord::kVersionSequence;
    // A null or empty key leaves m_cipher null, and that alone is what isEncrypted() tests to
    // choose between the two dictionaries.
    if (cryptKey != nullptr && !cryptKey->empty()) {
        m_cipher = std::make_unique<AesCfbCipher>(cryptKey->data(), cryptKey->size());
    }

    // The process locks work on the meta file's descriptor, so that file must be opened first.
    // Both InterProcessLock objects keep a raw pointer to m_fileLock; it is declared before them
    // in the class and thus destroyed after them.
    m_fileLock = std::make_unique<ProcessFileLock>(metaFileValid() ? m_metaFile->getFd() : platform::kInvalidFile);
    m_sharedLock = std::make_unique<InterProcessLock>(m_fileLock.get(), LockKind::Shared);
    m_exclusiveLock = std::make_unique<InterProcessLock>(m_fileLock.get(), LockKind::Exclusive);
    m_sharedLock->setEnable(m_multiProcess);
    m_exclusiveLock->setEnable(m_multiProcess);

    m_keyExpiry = false;
    m_expiredInSeconds = 0;
    m_actualSize = 0;
    m_crcDigest = 0;
    m_compacted = false;
    // The constructor decodes nothing. This flag leaves the loading to the first operation that
    // calls checkLoadData.
    m_loadPending = true;
}

// Defined here rather than in the header because the unique_ptr to AesCfbCipher needs the complete
// type to delete it, and the header only forward-declares that class.
Ostra::~Ostra() = default;

// Creates the parent of the data path, which is also the parent of the meta path. A path without a
// separator, or with its only one at the front, has no directory to create and counts as success.
bool Ostra::ensureStoreDirectory() {
    const size_t separator = m_dataPath.rfind(platform::kPathSeparator);
    if (separator == std::string::npos || separator == 0) return true;
    const std::string directory = m_dataPath.substr(0, separator);
    if (pathExists(directory)) return true;
    return mkPath(directory);
}

// ---- Getters ----

template <typename Fallback, typename Decode>
auto Ostra::readDecoded(const char* operation, const std::string& key, bool* hasValue, Fallback&& fallback,
                        Decode&& decode) -> decltype(fallback()) {
    using Result = decltype(fallback());
    // Cleared before any early return and set again only after decode has returned, so a caller's
    // flag is never left stale by a missing key, a failed lock or a value that does not decode.
    if (hasValue != nullptr) *hasValue = false;
    if (key.empty()) return fallback();
    // fallback() is evaluated here as well, for runOperation to return when the files cannot be
    // prepared or an exception escapes. It may therefore run more than once per call and should
    // stay cheap and free of side effects.
    return runOperation(operation, fallback(), [&]() -> Result {
        ScopedLock<InterProcessLock> shared(m_sharedLock.get());
        if (!shared.isLocked()) return fallback();
        ValueBuffer value = readValue(key);
        if (value.empty()) return fallback();
        // Decode errors are caught here and not left to runOperation, whose handler drops the
        // whole dictionary and forces a reload. Reading a key with the wrong getter says nothing
        // about the files, so it should only cost this one call its value.
        try {
            PBReader reader(value);
            Result result = decode(reader);
            if (hasValue != nullptr) *hasValue = true;
            return result;
        } catch (const std::exception& error) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, operation, "%s", error.what());
        } catch (...) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, operation, "decode fail");
        }
        return fallback();
    });
}

bool Ostra::getBool(const std::string& key, bool defaultValue, bool* hasValue) {
    return readDecoded("getBool", key, hasValue, [defaultValue] { return defaultValue; },
                       [](PBReader& reader) { return reader.readBool(); });
}

int32_t Ostra::getInt32(const std::string& key, int32_t defaultValue, bool* hasValue) {
    return readDecoded("getInt32", key, hasValue, [defaultValue] { return defaultValue; },
                       [](PBReader& reader) { return reader.readInt32(); });
}

double Ostra::getDouble(const std::string& key, double defaultValue, bool* hasValue) {
    return readDecoded("getDouble", key, hasValue, [defaultValue] { return defaultValue; },
                       [](PBReader& reader) { return reader.readDouble(); });
}

// The buffer being decoded is local to readDecoded and gone when it returns, so the result has to
// own its bytes.
ValueBuffer Ostra::getBytes(const std::string& key) {
    return readDecoded("getBytes", key, nullptr, [] { return ValueBuffer(); },
                       [](PBReader& reader) { return reader.readData(true); });
}

bool Ostra::getString(const std::string& key, std::string& result, bool inplaceModification) {
    return readDecoded("getString", key, nullptr, [] { return false; }, [&](PBReader& reader) {
        if (inplaceModification) {
            // Assigned only once the length checked out, so a failure leaves the output as it was.
            reader.readString(result);
        } else {
            // readString() finishes before the assignment begins, so a decode that throws leaves
            // the output unchanged on this path too.
            result = reader.readString();
        }
        return true;
    });
}

// ---- Setters ----
// Each builds its value bytes only after the store is loaded: whether a due time follows every
// value (key expiry) comes from the meta record.

namespace {

// The due time as the 4 trailing bytes of a value.
void appendDueTime(PBWriter& writer, uint32_t due) { writer.writeFixed32(due); }

}  // namespace

// The setters share one order: exclusive lock, then checkLoadData, then encoding and writing.
// Refreshing before the lock was held would let another process write in between, and the new
// record would be placed by an outdated payload end.
bool Ostra::setBool(bool value, const std::string& key) {
    if (key.empty()) return false;
    return runOperation("setBool", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        // One byte for the bool and four for the due time.
        uint8_t bytes[5];
        PBWriter writer(bytes, sizeof(bytes));
        writer.writeBool(value);
        if (m_keyExpiry) appendDueTime(writer, dueTime());
        // The buffer only borrows the stack array, so setDataForKey must have written or copied
        // the bytes by the time it returns. The final false marks them as complete value bytes
        // that need no length prefix.
        return setDataForKey(ValueBuffer(bytes, writer.position(), ValueBuffer::CopyMode::NoCopy), key, false);
    });
}

bool Ostra::setInt32(int32_t value, const std::string& key) {
    if (key.empty()) return false;
    return runOperation("setInt32", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        // Up to ten bytes for the varint, which is what a negative number takes when sign-extended
        // to 64 bits, and four for the due time.
        uint8_t bytes[14];
        PBWriter writer(bytes, sizeof(bytes));
        writer.writeInt32(value);
        if (m_keyExpiry) appendDueTime(writer, dueTime());
        return setDataForKey(ValueBuffer(bytes, writer.position(), ValueBuffer::CopyMode::NoCopy), key, false);
    });
}

bool Ostra::setDouble(double value, const std::string& key) {
    if (key.empty()) return false;
    return runOperation("setDouble", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        // Eight bytes for the double and four for the due time.
        uint8_t bytes[12];
        PBWriter writer(bytes, sizeof(bytes));
        writer.writeDouble(value);
        if (m_keyExpiry) appendDueTime(writer, dueTime());
        return setDataForKey(ValueBuffer(bytes, writer.position(), ValueBuffer::CopyMode::NoCopy), key, false);
    });
}

// Strings and byte buffers share one stored form, so the write is left to setBytes. The value is
// borrowed without a copy, which is fine because the caller's string outlives the call.
bool Ostra::setString(const std::string& value, const std::string& key) {
    if (key.empty()) return false;
    return setBytes(ValueBuffer(value.data(), value.size(), ValueBuffer::CopyMode::NoCopy), key);
}

bool Ostra::setBytes(const ValueBuffer& value, const std::string& key) {
    if (key.empty()) return false;
    return runOperation("setDataForKey", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        // Here the raw bytes go down with isDataHolder set, which leaves the length prefix to the
        // write path. With key expiry the prefix is written below instead, because the due time
        // must follow the prefixed bytes within the same value.
        if (!m_keyExpiry) return setDataForKey(value, key, true);
        // With key expiry the value is one length prefix, the bytes and the due time; an empty
        // one would be a removal and is refused.
        if (value.empty()) return false;
        const uint64_t length = value.length();
        // The 9 is the largest overhead, five bytes of varint32 prefix and four of due time, so
        // the encoded size stays within INT32_MAX. The check also makes the narrowing to uint32_t
        // below lossless.
        if (length > static_cast<uint64_t>(INT32_MAX) - 9) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, "setDataForKey", "[%s] value of %llu bytes is too large for [%s]",
                      m_id.c_str(), static_cast<unsigned long long>(length), key.c_str());
            return false;
        }
        // Sized exactly: 300 bytes need a two-byte prefix, giving 2 + 300 + 4 = 306.
        ValueBuffer encoded(static_cast<size_t>(varint32Size(static_cast<uint32_t>(length)) + length + 4));
        PBWriter writer(encoded);
        writer.writeData(value);
        appendDueTime(writer, dueTime());
        return setDataForKey(encoded, key, false);
    });
}

// ---- Keys ----

bool Ostra::containsKey(const std::string& key) {
    return runOperation("containsKey", false, [&]() -> bool {
        if (!checkLoadData() || key.empty()) return false;
        // With key expiry, presence in the dictionary is not enough, since an entry can outlive
        // its due time there; the value is looked up and an empty result counts as absent.
        if (m_keyExpiry) return !getDataWithoutMTimeForKey(key).empty();
        return dictionaryContains(key);
    });
}

std::vector<std::string> Ostra::allKeys(bool filterExpire) {
    return runOperation("allKeys", std::vector<std::string>(), [&]() -> std::vector<std::string> {
        if (!checkLoadData()) return {};
        if (filterExpire && m_keyExpiry) {
            ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
            // The store is checked again because another process may have written between the
            // first check and the lock. If the lock is not obtained, the keys are still listed,
            // just without the filtering.
            if (exclusive.isLocked() && checkLoadData()) fullWriteback(true);
        }
        std::vector<std::string> keys;
        keys.reserve(dictionarySize());
        if (isEncrypted()) {
            for (const auto& entry : m_encryptedEntries) keys.push_back(entry.first);
        } else {
            for (const auto& entry : m_entries) keys.push_back(entry.first);
        }
        return keys;
    });
}

// Takes the dictionary's size as it stands, with no expiry filtering of its own, unlike
// allKeys(true).
size_t Ostra::count() {
    return runOperation("count", size_t(0), [&]() -> size_t { return checkLoadData() ? dictionarySize() : 0; });
}

size_t Ostra::actualSize() {
    return runOperation("actualSize", size_t(0), [&]() -> size_t { return checkLoadData() ? m_actualSize : 0; });
}

size_t Ostra::totalSize() {
    return runOperation("totalSize", size_t(0), [&]() -> size_t {
        return checkLoadData() && dataFileValid() ? m_dataFile->getFileSize() : 0;
    });
}

void Ostra::removeValueForKey(const std::string& key) {
    if (key.empty()) return;
    runOperation("removeValueForKey", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        return removeRecord(key);
    });
}

// A single key goes through removeRecord. Several are erased from the dictionary first and
// followed by one full rewrite, so the cost of writing does not grow with the number of keys
// removed.
void Ostra::removeValuesForKeys(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    if (keys.size() == 1) {
        removeValueForKey(keys[0]);
        return;
    }
    runOperation("removeValuesForKeys", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        size_t deleted = 0;
        // erase returns 0 for an unknown or repeated key, so deleted counts real removals: for
        // "a", "a", "b" with only "a" stored it ends at 1.
        for (const auto& key : keys) deleted += isEncrypted() ? m_encryptedEntries.erase(key) : m_entries.erase(key);
        // Nothing was erased, so the files already match and the rewrite is skipped.
        if (deleted == 0) return true;
        // The payload still carries the records of the erased keys, so it no longer counts as
        // compact.
        m_compacted = false;
        if (fullWriteback(false)) return true;
        // The dictionary lost keys the files still hold: take both from the files next time.
        clearMemoryState(true);
        return false;
    });
}

// ---- Memory cache and flushing ----

void Ostra::clearMemoryCache(bool keepSpace) {
    runOperation("clearMemoryCache", false, [&]() -> bool {
        // A pending load means there is no cached content worth dropping.
        if (m_loadPending) return true;
        OSTRA_LOG(StoreLogLevel::Info, kUnit, "clearMemoryCache", "clearMemoryCache [%s]", m_id.c_str());
        clearMemoryState(keepSpace);
        return true;
    });
}

// Returns the instance to its state before loading without changing file contents. It takes no
// lock itself: clearMemoryCache, removeValuesForKeys and runOperation's failure path call it with
// the thread lock held.
void Ostra::clearMemoryState(bool keepSpace) {
    m_loadPending = true;
    m_compacted = false;
    m_entries.clear();
    m_encryptedEntries.clear();
    // The cipher has to stand at the payload's end; as m_actualSize drops to 0 below, the stream
    // goes back to the start with it.
    restartCipher();
    // The writer holds a raw pointer into the mapping, so it goes before the file may be unmapped.
    m_writer.reset();
    if (!keepSpace && m_dataFile) m_dataFile->unmapAndClose();
    m_actualSize = 0;
    // Changes the in-memory record only; the mapped meta file keeps its CRC for the next load.
    m_metaInfo.m_crcDigest = 0;
}

void Ostra::sync(SyncFlag flag) {
    OSTRA_LOG(StoreLogLevel::Info, kUnit, "sync", "Ostra::sync, SyncFlag = %d", static_cast<int>(flag));
    runOperation("sync", false, [&]() -> bool {
        // Flushing does not trigger a load: a store that is not loaded, or has no usable data
        // mapping, is left alone.
        if (m_loadPending || !dataFileValid()) return false;
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked()) return false;
        syncFiles(flag);
        return true;
    });
}

// Data goes before meta, so that with a synchronous flag the meta record is not flushed ahead of
// the payload it describes.
void Ostra::syncFiles(SyncFlag flag) {
    if (dataFileValid()) m_dataFile->msync(flag);
    if (metaFileValid()) m_metaFile->msync(flag);
}

// ---- Mapped memory ----

bool Ostra::dataFileValid() const {
    return m_dataFile && m_dataFile->isFileValid() && m_dataFile->getFileSize() >= systemPageSize();
}

// Requires room for a whole record, since readMappedMeta and storeMetaRecord access up to kSize
// bytes without further checks.
bool Ostra::metaFileValid() const {
    return m_metaFile && m_metaFile->isFileValid() && m_metaFile->getFileSize() >= MetaRecord::kSize;
}

// Skips the four-byte header that readDataHeader reads. Callers must have checked dataFileValid(),
// as the file pointer is dereferenced unconditionally.
uint8_t* Ostra::payload() const {
    return static_cast<uint8_t*>(m_dataFile->getMemory()) + sizeof(uint32_t);
}

// A 4096-byte file offers 4092 payload bytes; without a valid mapping the answer is 0.
size_t Ostra::payloadCapacity() const { return dataFileValid() ? m_dataFile->getFileSize() - sizeof(uint32_t) : 0; }

// Must run again whenever the data file is remapped or resized, because the writer keeps the old
// address and length. The position is an offset into the payload, not into the file.
void Ostra::resetWriter(size_t position) {
    if (!dataFileValid()) {
        m_writer.reset();
        return;
    }
    m_writer = std::make_unique<PBWriter>(payload(), payloadCapacity());
    m_writer->setPosition(position);
}

bool Ostra::readMappedMeta(MetaRecord& record) const {
    if (!metaFileValid()) return false;
    uint8_t bytes[MetaRecord::kSize];
    // Copies the record out under the guard before decoding, so a mapping that cannot be read
    // gives false and leaves the output untouched, and the decoder works on bytes that no other
    // process can change meanwhile.
    if (!memcpyGuarded(bytes, m_metaFile->getMemory(), sizeof(bytes))) return false;
    record = MetaRecord::decode(bytes);
    return true;
}

bool Ostra::storeMetaRecord(const MetaRecord& record) {
    if (!metaFileValid()) return false;
    uint8_t bytes[MetaRecord::kSize];
    record.encode(bytes);
    uint8_t* target = static_cast<uint8_t*>(m_metaFile->getMemory());
    // A crash at any point must leave a record that loads: everything but the CRC and the size
    // first, then the CRC, then the size (the data file's header is already written). Plain
    // stores: no process ever shrinks the one-page meta file.
    const size_t headEnd = MetaRecord::kActualSizeOffset;
    const size_t tailStart = MetaRecord::kLastActualSizeOffset;
    std::memcpy(target + MetaRecord::kVersionOffset, bytes + MetaRecord::kVersionOffset,
                headEnd - MetaRecord::kVersionOffset);
    std::memcpy(target + tailStart, bytes + tailStart, MetaRecord::kSize - tailStart);
    // A barrier for the compiler alone: it emits no processor fence but keeps the copies from
    // being merged or moved across one another, which the crash order described above depends on.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(target + MetaRecord::kCrcDigestOffset, bytes + MetaRecord::kCrcDigestOffset, 4);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(target + MetaRecord::kActualSizeOffset, bytes + MetaRecord::kActualSizeOffset, 4);
    // True means the record is in the mapping; getting it to disk is the job of syncFiles.
    return true;
}

// Like readMappedMeta, reads through the guarded copy and sets the output only on success.
bool Ostra::readDataHeader(uint32_t& header) const {
    if (!dataFileValid()) return false;
    uint8_t bytes[4];
    if (!memcpyGuarded(bytes, m_dataFile->getMemory(), sizeof(bytes))) return false;
    header = MetaRecord::get32(bytes);
    return true;
}

}  // namespace ostra
