#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostra/CipherStatus.h"
#include "ostra/EncryptedValueLocator.h"
#include "ostra/InterProcessLock.h"
#include "ostra/MemoryFile.h"
#include "ostra/MetaRecord.h"
#include "ostra/PBWriter.h"
#include "ostra/ProcessFileLock.h"
#include "ostra/ScopedLock.h"
#include "ostra/StoreLog.h"
#include "ostra/ThreadLock.h"
#include "ostra/ValueBuffer.h"
#include "ostra/ValueLocator.h"

namespace ostra {

class AesCfbCipher;

// Mode bits of a store; bit value 2 shares the store between processes, other bits are ignored.
enum class StoreProcessMode : int32_t { SingleProcess = 1, MultiProcess = 2 };

// A memory-mapped key-value store: one instance per store id (and root) per process, kept in a
// process-wide registry until the process ends. Every operation serialises on the instance's
// thread lock and, in multi-process mode, on a shared/exclusive byte lock of the meta file.
// Nothing throws to the caller: failures give defaults, false or nothing.
class Ostra {
public:
    // Sets the store log level and handler (every call), creates the registry (once) and sets and
    // creates the root directory of all stores (every call).
    static void initializeOstra(const std::string& rootDir, StoreLogLevel logLevel = StoreLogLevel::Info,
                                StoreLogHandler handler = nullptr);

    // The instance for the id, made on first request; null for an empty id, before
    // initializeOstra, or when the cipher for a key cannot be made. A non-empty key opens the
    // store encrypted (AES-128-CFB; only its first 16 bytes count, a shorter one is zero-padded).
    // The mode, key and capacity of later calls for the same id are ignored.
    static Ostra* ostraWithID(const std::string& ostraID, StoreProcessMode mode = StoreProcessMode::SingleProcess,
                              const std::string* cryptKey = nullptr, const std::string* rootPath = nullptr,
                              size_t expectedCapacity = 0);

    bool getBool(const std::string& key, bool defaultValue = false, bool* hasValue = nullptr);
    int32_t getInt32(const std::string& key, int32_t defaultValue = 0, bool* hasValue = nullptr);
    double getDouble(const std::string& key, double defaultValue = 0.0, bool* hasValue = nullptr);
    // An owned copy; empty when the key is missing or its value does not decode.
    ValueBuffer getBytes(const std::string& key);
    // True when found and decoded; the output is left unchanged otherwise.
    bool getString(const std::string& key, std::string& result, bool inplaceModification = true);

    // Value first, key second. False for an empty key, a key or value too large for the store's
    // fields, or when the write could not be completed (nothing is published then).
    bool setBool(bool value, const std::string& key);
    bool setInt32(int32_t value, const std::string& key);
    // 8 bytes, little-endian binary64 (read back by getDouble).
    bool setDouble(double value, const std::string& key);
    bool setString(const std::string& value, const std::string& key);
    // varint32 n and the n bytes (read back by getBytes).
    bool setBytes(const ValueBuffer& value, const std::string& key);

    bool containsKey(const std::string& key);
    std::vector<std::string> allKeys(bool filterExpire = false);
    // Number of keys, payload bytes in use and data file size (after loading or refreshing).
    size_t count();
    size_t actualSize();
    size_t totalSize();

    void removeValueForKey(const std::string& key);
    void removeValuesForKeys(const std::vector<std::string>& keys);

    void clearAll(bool keepSpace = false);
    void trim();
    void clearMemoryCache(bool keepSpace = false);
    void sync(SyncFlag flag = SyncSynchronous);

    const std::string& ostraID() const { return m_id; }
    const std::string& dataPath() const { return m_dataPath; }
    const std::string& metaPath() const { return m_metaPath; }

private:
    Ostra(const std::string& ostraID, StoreProcessMode mode, const std::string* cryptKey,
          const std::string* rootPath, size_t expectedCapacity);
    // Instances live until the process ends.
    ~Ostra();
    Ostra(const Ostra&) = delete;
    Ostra& operator=(const Ostra&) = delete;

    // What the validity checks decided about the payload.
    struct LoadDecision {
        bool load = false;       // the payload [0, m_actualSize) is to be decoded
        bool writeBack = false;  // a fallback size and CRC must become current
        uint32_t size = 0;
        uint32_t crc = 0;
        bool faulted = false;    // the mapping could not be read: neither load nor discard
    };
    enum class LoadResult { Loaded, Failed, Retry };

    // What a full rewrite will write: the payload's total size and, for an encrypted store, the
    // re-encoded decrypted copies (a varint32 total, then their records), the holder's width and
    // the fresh vector of the new stream (drawn before anything is touched).
    struct RewritePlan {
        uint64_t total = 0;
        ValueBuffer prepared;
        size_t preparedOffset = 0;  // where the records start, after the varint32 total
        size_t holderSize = 4;
        uint8_t iv[MetaRecord::kIvSize] = {};
    };

    // ---- Guards of every public operation ----
    // Runs body under the thread lock; an exception is logged and forces a full reload later.
    template <typename Result, typename Body>
    Result runOperation(const char* operation, Result fallback, Body&& body);
    // The getters' one scheme: look the key up under the shared lock and decode its value; a missing
    // key or a value that does not decode (logged) gives fallback().
    template <typename Fallback, typename Decode>
    auto readDecoded(const char* operation, const std::string& key, bool* hasValue, Fallback&& fallback,
                     Decode&& decode) -> decltype(fallback());
    // Reopens a meta file that could not be opened or mapped (no byte lock may be held).
    bool prepareFiles();
    bool ensureStoreDirectory();

    // ---- Loading and refresh ----
    bool checkLoadData();
    bool loadFromFile();
    LoadResult loadOnce(std::optional<ScopedLock<InterProcessLock>>& exclusive);
    bool fullReload();
    bool partialLoadFromFile();
    // Reads the mapped record (asRead) into m_metaInfo and repairs its version; needsStore tells
    // whether the repaired record must be written back.
    bool loadMetaInfoAndCheck(MetaRecord& asRead, bool& needsStore);
    size_t readActualSize();
    bool checkFileCRCValid(size_t actualSize, uint32_t crcDigest, bool& faulted);
    LoadDecision checkDataValid();
    ValueBuffer readValue(const std::string& key);
    // An owned copy of the value bytes (kinds 0 and 1 of an encrypted store: a view of the entry's
    // bytes), read out of the mapping under the fault guard; empty when missing or unreadable. The
    // caller has just run checkLoadData (a second check per read would cost another system call in
    // multi-process mode).
    ValueBuffer lookupValue(const std::string& key);
    // The data file lost bytes behind the mapping, cut by a writer outside the store's protocol
    // (a store publishes a new sequence before it shrinks a file): logs one line and leaves
    // everything to be taken from the files again by the next operation.
    void dataFileCutShort(const char* operation);

    // ---- Writing ----
    bool setDataForKey(const ValueBuffer& value, const std::string& key, bool isDataHolder);
    // Whether a set takes the override path (payload rewritten as this one record) over an append.
    bool shouldOverride(bool keyKnown, size_t entryCount, const std::string& key, const ValueBuffer& value,
                        bool isDataHolder);
    std::optional<ValueLocator> appendRecord(const ValueBuffer& value, const std::string& key, bool isDataHolder);
    // Makes room for one appended record of size bytes (growing or rewriting first) and returns where
    // it goes; nothing when it cannot be placed. Caller holds the exclusive lock.
    std::optional<size_t> roomForAppend(const ValueBuffer& value, const std::string& key, bool isDataHolder,
                                        uint64_t size);
    std::optional<ValueLocator> doAppendDataWithKey(const ValueBuffer& value, const std::string& key,
                                                    bool isDataHolder);
    std::optional<ValueLocator> overrideRecord(const ValueBuffer& value, const std::string& key, bool isDataHolder);
    std::optional<ValueLocator> doOverrideDataWithKey(const ValueBuffer& value, const std::string& key,
                                                      bool isDataHolder);
    bool checkSizeForOverride(uint64_t size);
    bool removeRecord(const std::string& key);
    bool ensureMemorySize(uint64_t newSize);
    bool expandAndWriteBack(uint64_t newSize, const RewritePlan& plan, bool needSync);
    bool compactWriteBack(const RewritePlan& plan, bool needSync);
    // Plain mode: whether a rewrite to planSize bytes would leave every byte where it is (the
    // payload holds its live records only, packed after the rewrite's own holder).
    bool payloadTilesInPlace(uint64_t planSize) const;
    bool fullWriteback(bool onlyWhileExpire);
    uint64_t rewritePlanSize() const;
    // False (logged) when no rewrite can be planned.
    bool prepareRewrite(RewritePlan& plan);
    bool writeActualSize(size_t size, uint32_t crcDigest, const uint8_t* iv, bool increaseSequence);
    bool extendCrc(size_t offset, size_t length);
    // Whether payload bytes [0, end) are still backed by the file.
    bool mappingBacked(uint64_t end);
    bool recomputeCrc(size_t size, bool increaseSequence, const uint8_t* iv = nullptr);
    ValueBuffer getDataWithoutMTimeForKey(const std::string& key);
    size_t filterExpiredKeys();
    uint32_t dueTime() const;

    // ---- Encrypted mode ----
    bool isEncrypted() const { return m_cipher != nullptr; }
    // Restarts the stream at the payload's start: with m_cipherIv from version 2 on, else the key.
    void restartCipher();
    // Decodes payload [start, m_actualSize) into m_encryptedEntries (the cipher standing at start),
    // then sets the cipher to the payload's end whatever the records held.
    bool decodeEncrypted(size_t start, bool greedy);
    // False (logged) while this store's payload could not be decrypted and decoded: nothing it
    // writes would keep what another key wrote.
    bool writesAllowed(const char* operation);
    bool setEncryptedDataForKey(const ValueBuffer& value, const std::string& key, bool isDataHolder);
    std::optional<EncryptedValueLocator> doAppendEncrypted(const ValueBuffer& value, const std::string& key,
                                                           bool isDataHolder);
    std::optional<EncryptedValueLocator> doOverrideEncrypted(const ValueBuffer& value, const std::string& key,
                                                             bool isDataHolder);
    // Encrypts a record into the payload at `offset`, continuing the cipher's stream (restored,
    // and a fresh vector required, when it fails); the entry it becomes is made first. No
    // plaintext reaches the mapping.
    bool writeEncryptedRecord(size_t offset, const ValueBuffer& value, const std::string& key, bool isDataHolder,
                              uint64_t valueLength, EncryptedValueLocator& entry);
    bool prepareEncryptedRewrite(RewritePlan& plan);
    bool compactInPlaceEncrypted(const RewritePlan& plan);
    // After a fallback to an older payload end: the records after it were written with the stream
    // that would continue there, so the payload is rewritten under a fresh vector.
    bool rewriteAfterFallback();
    ValueBuffer dueTimeSource(const EncryptedValueLocator& entry) const;

    // ---- The dictionary of either mode ----
    size_t dictionarySize() const { return isEncrypted() ? m_encryptedEntries.size() : m_entries.size(); }
    bool dictionaryEmpty() const { return dictionarySize() == 0; }
    bool dictionaryContains(const std::string& key) const {
        return isEncrypted() ? m_encryptedEntries.count(key) != 0 : m_entries.count(key) != 0;
    }

    // ---- Mapped memory ----
    bool dataFileValid() const;
    bool metaFileValid() const;
    uint8_t* payload() const;
    size_t payloadCapacity() const;
    // Rebuilds the writer over the current mapping (or drops it when there is none).
    void resetWriter(size_t position);
    bool readMappedMeta(MetaRecord& record) const;
    bool storeMetaRecord(const MetaRecord& record);
    bool readDataHeader(uint32_t& header) const;
    bool crcOfPayload(uint32_t seed, size_t begin, size_t end, uint32_t& crc) const;
    void syncFiles(SyncFlag flag);
    void clearMemoryState(bool keepSpace);

    std::string m_registryKey;
    std::string m_id;
    std::string m_dataPath;
    std::string m_metaPath;
    KeyValueMap m_entries;
    EncryptedKeyValueMap m_encryptedEntries;
    size_t m_capacity = 0;
    std::unique_ptr<MemoryFile> m_dataFile;
    size_t m_actualSize = 0;
    std::unique_ptr<PBWriter> m_writer;
    bool m_loadPending = true;
    bool m_compacted = false;
    uint32_t m_crcDigest = 0;
    std::unique_ptr<MemoryFile> m_metaFile;
    MetaRecord m_metaInfo;
    // Encrypted mode only (a plain store has none); stands at the payload's end (m_actualSize).
    std::unique_ptr<AesCfbCipher> m_cipher;
    std::unique_ptr<ThreadLock> m_threadLock;
    std::unique_ptr<ProcessFileLock> m_fileLock;
    std::unique_ptr<InterProcessLock> m_sharedLock;
    std::unique_ptr<InterProcessLock> m_exclusiveLock;
    bool m_keyExpiry = false;
    uint32_t m_expiredInSeconds = 0;
    bool m_multiProcess = false;
    // Encrypted mode: the loaded payload could not be decrypted and decoded (another key).
    bool m_payloadUnreadable = false;
    // Encrypted mode: bytes past the payload's end may hold ciphertext of the stream that would
    // continue there (a fallback, a failed append): the next write rewrites under a fresh vector.
    bool m_needsFreshVector = false;
};

template <typename Result, typename Body>
Result Ostra::runOperation(const char* operation, Result fallback, Body&& body) {
    ScopedLock<ThreadLock> threadGuard(m_threadLock.get());
    try {
        if (!prepareFiles()) return fallback;
        return body();
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, "Ostra", operation, "%s", error.what());
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, "Ostra", operation, "unknown failure");
    }
    // The dictionary may no longer match the files: take everything from them again next time.
    clearMemoryState(true);
    return fallback;
}

}  // namespace ostra
