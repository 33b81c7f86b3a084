// The write path: appends, in-place rewrites, expansion, the meta record, clearing, trimming and
// key expiry.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "ostra/AesCfbCipher.h"
#include "ostra/Crc32.h"
#include "ostra/Ostra.h"
#include "ostra/PBUtility.h"
#include "ostra/RecordLayout.h"

namespace ostra {

namespace {

constexpr const char* kUnitIO = "Ostra_IO";
constexpr uint8_t kHolderBytes[kItemSizeHolderSize] = {0xff, 0xff, 0xff, 0x07};

uint32_t nowInSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void writeRecord(PBWriter& writer, const ValueBuffer& value, const std::string& key, bool isDataHolder,
                 uint64_t valueLength) {
    writer.writeString(key);
    if (isDataHolder) writer.writeUInt32(static_cast<uint32_t>(valueLength));
    writer.writeData(value);
}

// Moves the live records, in offset order, to consecutive places after the item-size holder and
// gives them their new offsets; the writer ends after the last one. Records only move towards lower
// offsets, so one pass of overlap-safe moves over runs of adjacent records does it. False when
// touching the mapping faulted.
bool compactInPlace(KeyValueMap& dictionary, PBWriter& writer, uint8_t* payload) {
    if (dictionary.empty()) {
        if (!memcpyGuarded(payload, kHolderBytes, sizeof(kHolderBytes))) return false;
        writer.setPosition(kItemSizeHolderSize);
        return true;
    }
    std::vector<KeyValueMap::value_type*> entries;
    entries.reserve(dictionary.size());
    for (auto& entry : dictionary) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const KeyValueMap::value_type* a, const KeyValueMap::value_type* b) {
                  return a->second.m_offset < b->second.m_offset;
              });
    auto recordSize = [](const ValueLocator& locator) {
        return static_cast<uint64_t>(locator.m_headerSize) + locator.m_valueSize;
    };

    uint64_t total = 0;
    for (const auto* entry : entries) total += recordSize(entry->second);

    if (entries.front()->second.m_offset < kItemSizeHolderSize) {
        // A payload written with a shorter holder: its records would have to move up, which one
        // forward pass cannot do safely, so they go through a copy.
        std::vector<uint8_t> copy(static_cast<size_t>(total));
        size_t position = 0;
        for (const auto* entry : entries) {
            const size_t size = static_cast<size_t>(recordSize(entry->second));
            if (!memcpyGuarded(copy.data() + position, payload + entry->second.m_offset, size)) return false;
            position += size;
        }
        if (!memcpyGuarded(payload + kItemSizeHolderSize, copy.data(), copy.size())) return false;
    } else {
        uint64_t destination = kItemSizeHolderSize;
        uint64_t runStart = entries.front()->second.m_offset;
        uint64_t runSize = 0;
        auto moveRun = [&]() -> bool {
            if (runSize > 0 && runStart != destination &&
                !memcpyGuarded(payload + destination, payload + runStart, static_cast<size_t>(runSize))) {
                return false;
            }
            destination += runSize;
            return true;
        };
        for (const auto* entry : entries) {
            const uint64_t offset = entry->second.m_offset;
            if (offset != runStart + runSize) {
                if (!moveRun()) return false;
                runStart = offset;
                runSize = 0;
            }
            runSize += recordSize(entry->second);
        }
        if (!moveRun()) return false;
    }

    uint64_t offset = kItemSizeHolderSize;
    for (auto* entry : entries) {
        entry->second.m_offset = static_cast<uint32_t>(offset);
        offset += recordSize(entry->second);
    }
    if (!memcpyGuarded(payload, kHolderBytes, sizeof(kHolderBytes))) return false;
    writer.setPosition(static_cast<size_t>(kItemSizeHolderSize + total));
    return true;
}

}  // namespace

// ---- Setting and removing ----

bool Ostra::setDataForKey(const ValueBuffer& value, const std::string& key, bool isDataHolder) {
    if ((value.empty() && !isDataHolder) || key.empty()) return false;
    if (!recordFits(key.size(), value.length(), isDataHolder, 0)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "setDataForKey", "[%s] key of %zu bytes with value of %zu bytes does not fit",
                  m_id.c_str(), key.size(), value.length());
        return false;
    }
    ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
    if (!exclusive.isLocked() || !checkLoadData()) return false;
    if (isEncrypted()) return writesAllowed("setDataForKey") && setEncryptedDataForKey(value, key, isDataHolder);

    const bool rewriteAsOne = shouldOverride(m_entries.count(key) != 0, m_entries.size(), key, value, isDataHolder);
    std::optional<ValueLocator> written =
        rewriteAsOne ? overrideRecord(value, key, isDataHolder) : appendRecord(value, key, isDataHolder);
    if (!written) return false;
    // Room-making may have moved or (expired) dropped the entry: set it by key.
    m_entries[key] = *written;
    m_compacted = false;
    return true;
}

bool Ostra::shouldOverride(bool keyKnown, size_t entryCount, const std::string& key, const ValueBuffer& value,
                           bool isDataHolder) {
    // Only a single-process store rewrites its payload as the one record being set: when the key is
    // its only key, or when it has no keys but stale bytes.
    if (m_multiProcess) return false;
    if (!keyKnown) return entryCount == 0 && m_actualSize > 0;
    if (entryCount != 1) return false;
    if (m_keyExpiry) return true;
    return checkSizeForOverride(recordSizeFor(key.size(), valueLengthFor(value.length(), isDataHolder)));
}

std::optional<ValueLocator> Ostra::appendRecord(const ValueBuffer& value, const std::string& key, bool isDataHolder) {
    return doAppendDataWithKey(value, key, isDataHolder);
}

std::optional<ValueLocator> Ostra::overrideRecord(const ValueBuffer& value, const std::string& key, bool isDataHolder) {
    return doOverrideDataWithKey(value, key, isDataHolder);
}

std::optional<size_t> Ostra::roomForAppend(const ValueBuffer& value, const std::string& key, bool isDataHolder,
                                           uint64_t size) {
    if (!ensureMemorySize(size) || !dataFileValid() || !m_writer) return std::nullopt;
    const size_t offset = m_actualSize;
    if (!recordFits(key.size(), value.length(), isDataHolder, offset) || offset + size > payloadCapacity()) {
        return std::nullopt;
    }
    if (!mappingBacked(offset + size)) return std::nullopt;
    return offset;
}

std::optional<ValueLocator> Ostra::doAppendDataWithKey(const ValueBuffer& value, const std::string& key,
                                                       bool isDataHolder) {
    if (!recordFits(key.size(), value.length(), isDataHolder, 0)) return std::nullopt;
    const uint64_t valueLength = valueLengthFor(value.length(), isDataHolder);
    const uint64_t size = recordSizeFor(key.size(), valueLength);

    ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
    if (!exclusive.isLocked()) return std::nullopt;
    const std::optional<size_t> room = roomForAppend(value, key, isDataHolder, size);
    if (!room) return std::nullopt;
    const size_t offset = *room;
    try {
        m_writer->setPosition(offset);
        writeRecord(*m_writer, value, key, isDataHolder, valueLength);
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doAppendDataWithKey", "%s", error.what());
        return std::nullopt;
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doAppendDataWithKey", "append fail");
        return std::nullopt;
    }
    // Encrypted mode: the record's bytes are encrypted in place here, before the CRC covers them.
    if (!extendCrc(offset, static_cast<size_t>(size))) return std::nullopt;
    return ValueLocator(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(valueLength),
                        static_cast<uint32_t>(offset));
}

std::optional<ValueLocator> Ostra::doOverrideDataWithKey(const ValueBuffer& value, const std::string& key,
                                                         bool isDataHolder) {
    if (!recordFits(key.size(), value.length(), isDataHolder, kItemSizeHolderSize)) return std::nullopt;
    const uint64_t valueLength = valueLengthFor(value.length(), isDataHolder);
    const uint64_t size = recordSizeFor(key.size(), valueLength);
    if (!checkSizeForOverride(size)) return doAppendDataWithKey(value, key, isDataHolder);

    ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
    if (!exclusive.isLocked()) return std::nullopt;
    if (!mappingBacked(kItemSizeHolderSize + size)) return std::nullopt;
    // The key is written from the caller's string, so nothing read from the mapping can overlap it.
    try {
        resetWriter(0);
        if (!m_writer) return std::nullopt;
        m_writer->writeUInt32(kItemSizeHolder);
        writeRecord(*m_writer, value, key, isDataHolder, valueLength);
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doOverrideDataWithKey", "%s", error.what());
        clearMemoryState(true);
        return std::nullopt;
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doOverrideDataWithKey", "append fail");
        clearMemoryState(true);
        return std::nullopt;
    }
    // Encrypted mode: the cipher restarts with m_cipherIv and the payload is re-encrypted here.
    if (!recomputeCrc(static_cast<size_t>(kItemSizeHolderSize + size), false)) {
        clearMemoryState(true);
        return std::nullopt;
    }
    return ValueLocator(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(valueLength),
                        static_cast<uint32_t>(kItemSizeHolderSize));
}

bool Ostra::checkSizeForOverride(uint64_t size) {
    if (!dataFileValid()) {
        OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "checkSizeForOverride", "[%s] file not valid", m_id.c_str());
        return false;
    }
    const uint64_t fileSize = m_dataFile->getFileSize();
    return size <= fileSize && size + 8 <= fileSize;
}

bool Ostra::removeRecord(const std::string& key) {
    if (key.empty()) return false;
    if (isEncrypted()) {
        if (m_encryptedEntries.find(key) == m_encryptedEntries.end() || !writesAllowed("removeValueForKey")) {
            return false;
        }
        m_compacted = false;
        if (!doAppendEncrypted(ValueBuffer(), key, false)) return false;
        m_encryptedEntries.erase(key);
        return true;
    }
    if (m_entries.find(key) == m_entries.end()) return false;
    m_compacted = false;
    // A removal record: the key with an empty value, never a due time.
    if (!doAppendDataWithKey(ValueBuffer(), key, false)) return false;
    m_entries.erase(key);
    return true;
}

// ---- Room, rewrites and expansion ----

uint64_t Ostra::rewritePlanSize() const {
    uint64_t total = kItemSizeHolderSize;
    for (const auto& entry : m_entries) total += static_cast<uint64_t>(entry.second.m_headerSize) + entry.second.m_valueSize;
    return total;
}

bool Ostra::prepareRewrite(RewritePlan& plan) {
    if (isEncrypted()) return prepareEncryptedRewrite(plan);
    plan.total = rewritePlanSize();
    plan.holderSize = kItemSizeHolderSize;
    return true;
}

bool Ostra::ensureMemorySize(uint64_t newSize) {
    if (!dataFileValid()) {
        OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "ensureMemorySize", "[%s] file not valid", m_id.c_str());
        return false;
    }
    const uint64_t capacity = payloadCapacity();
    const uint64_t spaceLeft = capacity > m_actualSize ? capacity - m_actualSize : 0;
    if (newSize < spaceLeft && !dictionaryEmpty() && !(isEncrypted() && m_needsFreshVector)) return true;
    if (m_keyExpiry) filterExpiredKeys();
    RewritePlan plan;
    if (!prepareRewrite(plan)) return false;
    return expandAndWriteBack(newSize, plan, !dictionaryEmpty());
}

bool Ostra::expandAndWriteBack(uint64_t newSize, const RewritePlan& plan, bool needSync) {
    const uint64_t planSize = plan.total;
    const uint64_t fileSize = m_dataFile->getFileSize();
    const uint64_t itemCount = std::max<uint64_t>(1, dictionarySize() + 1);
    const uint64_t needed = planSize + sizeof(uint32_t) + newSize;
    const uint64_t future = std::max<uint64_t>(8, itemCount / 2) * ((needed + itemCount - 1) / itemCount);
    if (needed >= fileSize || (needSync && needed + future >= fileSize)) {
        const uint64_t oldSize = fileSize;
        uint64_t newFileSize = fileSize;
        do {
            if (newFileSize > SIZE_MAX / 4) return false;
            newFileSize *= 2;
        } while (needed + future >= newFileSize);
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "expandAndWriteBack",
                  "extending [%s] file size from %zu to %zu, incoming size:%zu, future usage:%zu", m_id.c_str(),
                  static_cast<size_t>(oldSize), static_cast<size_t>(newFileSize), static_cast<size_t>(newSize),
                  static_cast<size_t>(future));
        const bool resized = m_dataFile->truncate(static_cast<size_t>(newFileSize));
        // Whatever the resize did, the writer addresses the mapping that exists now.
        resetWriter(m_actualSize);
        if (!resized || !dataFileValid()) {
            if (!dataFileValid()) {
                OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "expandAndWriteBack", "[%s] file not valid", m_id.c_str());
                // Nothing is mapped any more: the next operation loads the files afresh.
                clearMemoryState(false);
            }
            return false;
        }
    }
    return compactWriteBack(plan, needSync);
}

bool Ostra::compactWriteBack(const RewritePlan& plan, bool needSync) {
    const uint64_t planSize = plan.total;
    if (!dataFileValid() || planSize > payloadCapacity()) return false;
    if (isEncrypted()) {
        // Never the old keystream over new plaintext: every rewrite starts a stream of its own.
        const uint8_t* iv = plan.iv;
        resetWriter(0);
        m_cipher->resetIV(iv, MetaRecord::kIvSize);
        if (!m_writer || !compactInPlaceEncrypted(plan)) {
            OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "compactWriteBack", "[%s] fault while rewriting", m_id.c_str());
            clearMemoryState(false);
            return false;
        }
        if (!recomputeCrc(static_cast<size_t>(planSize), true, iv)) {
            clearMemoryState(false);
            return false;
        }
        m_needsFreshVector = false;
        m_compacted = true;
        if (needSync) sync(SyncSynchronous);
        return true;
    }
    if (payloadTilesInPlace(planSize)) {
        // Nothing would move and the bytes keep their CRC: only the new sequence is published.
        resetWriter(m_actualSize);
        if (!m_writer || !writeActualSize(m_actualSize, m_crcDigest, nullptr, true)) {
            clearMemoryState(false);
            return false;
        }
        m_compacted = true;
        if (needSync) sync(SyncSynchronous);
        return true;
    }
    resetWriter(0);
    if (!m_writer || !compactInPlace(m_entries, *m_writer, payload())) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "compactWriteBack", "[%s] fault while rewriting", m_id.c_str());
        clearMemoryState(false);
        return false;
    }
    if (!recomputeCrc(static_cast<size_t>(planSize), true)) {
        clearMemoryState(false);
        return false;
    }
    m_compacted = true;
    if (needSync) sync(SyncSynchronous);
    return true;
}

bool Ostra::payloadTilesInPlace(uint64_t planSize) const {
    // The live records cover exactly [holder, end): they are disjoint, so with the first right
    // after a holder of the rewrite's own bytes and sizes adding up, none has a gap before it.
    if (m_entries.empty() || planSize != m_actualSize || m_crcDigest != m_metaInfo.m_crcDigest) return false;
    uint64_t first = UINT64_MAX;
    for (const auto& entry : m_entries) first = std::min<uint64_t>(first, entry.second.m_offset);
    if (first != kItemSizeHolderSize) return false;
    uint8_t holder[kItemSizeHolderSize];
    uint8_t last = 0;
    // The last byte too: a payload whose tail lost its backing takes the full path, which fails.
    return memcpyGuarded(holder, payload(), sizeof(holder)) &&
           std::memcmp(holder, kHolderBytes, sizeof(holder)) == 0 &&
           memcpyGuarded(&last, payload() + m_actualSize - 1, 1);
}

bool Ostra::fullWriteback(bool onlyWhileExpire) {
    if (m_compacted || m_loadPending) return true;
    if (!dataFileValid()) {
        OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "fullWriteback", "[%s] file not valid", m_id.c_str());
        return false;
    }
    if (m_keyExpiry) {
        const size_t expired = filterExpiredKeys();
        if (onlyWhileExpire && expired == 0) return true;
    }
    // An empty dictionary would clear the store: not while its content cannot be read.
    if (!writesAllowed("fullWriteback")) return false;
    if (dictionaryEmpty()) {
        clearAll(false);
        return true;
    }
    ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
    if (!exclusive.isLocked()) return false;
    RewritePlan plan;
    if (!prepareRewrite(plan)) return false;
    const uint64_t planSize = plan.total;
    if (planSize == 0) return false;
    const uint64_t fileSize = m_dataFile->getFileSize();
    if (planSize + 4 > fileSize) return expandAndWriteBack(planSize + 4 - fileSize, plan, true);
    return compactWriteBack(plan, true);
}

// ---- Publishing sizes and CRCs ----

bool Ostra::writeActualSize(size_t size, uint32_t crcDigest, const uint8_t* iv, bool increaseSequence) {
    if (size > UINT32_MAX || !metaFileValid()) return false;
    const uint32_t size32 = static_cast<uint32_t>(size);

    // The data file's header first, then the record (see storeMetaRecord for its own order). The
    // header lies in the first page, which no process ever cuts off: a plain store.
    if (dataFileValid()) {
        uint8_t header[4];
        MetaRecord::put32(header, size32);
        std::memcpy(m_dataFile->getMemory(), header, sizeof(header));
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);

    MetaRecord next = m_metaInfo;
    next.m_actualSize = size32;
    next.m_crcDigest = crcDigest;
    bool whole = false;
    if (next.m_version == 0) {
        next.m_version = MetaRecord::kVersionSequence;
        whole = true;
    }
    if (iv != nullptr) {
        std::memcpy(next.m_cipherIv, iv, MetaRecord::kIvSize);
        next.m_version = std::max(next.m_version, MetaRecord::kVersionRandomIv);
        whole = true;
    }
    if (increaseSequence) {
        next.m_sequence++;
        next.m_lastActualSize = size32;
        next.m_lastActualCRC = crcDigest;
        next.m_version = std::max(next.m_version, MetaRecord::kVersionActualSize);
        whole = true;
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "writeActualSize", "[%s] increase sequence to %u, crc %u, actualSize %u",
                  m_id.c_str(), next.m_sequence, crcDigest, size32);
    }

    if (next.m_version >= MetaRecord::kVersionFlags && !whole) {
        uint8_t* target = static_cast<uint8_t*>(m_metaFile->getMemory());
        uint8_t crc[4];
        uint8_t actual[4];
        MetaRecord::put32(crc, crcDigest);
        MetaRecord::put32(actual, size32);
        std::memcpy(target + MetaRecord::kCrcDigestOffset, crc, sizeof(crc));
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(target + MetaRecord::kActualSizeOffset, actual, sizeof(actual));
    } else {
        if (next.m_version < MetaRecord::kVersionFlags) {
            next.m_flags = 0;
            next.m_version = MetaRecord::kVersionFlags;
        }
        storeMetaRecord(next);
    }
    m_metaInfo = next;
    m_actualSize = size;
    m_crcDigest = crcDigest;
    return true;
}

bool Ostra::extendCrc(size_t offset, size_t length) {
    // The bytes were just written, so the mapping holds them.
    const uint32_t crc = crc32Update(m_crcDigest, payload() + offset, length);
    return writeActualSize(offset + length, crc, nullptr, false);
}

bool Ostra::mappingBacked(uint64_t end) {
    // The file may have been cut short behind this mapping (not by a store, which publishes a new
    // sequence first). The varints are stored directly, so the last byte is probed under the guard;
    // the file only ever loses its tail, so the bytes before it are backed too.
    uint8_t probe = 0;
    if (end > 0 && end <= payloadCapacity() && memcpyGuarded(&probe, payload() + end - 1, 1)) return true;
    OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doAppendDataWithKey", "[%s] mapped memory not accessible, %llu bytes",
              m_id.c_str(), static_cast<unsigned long long>(end));
    // Nothing was written or published; the next operation maps the file as it is now.
    clearMemoryState(false);
    return false;
}

bool Ostra::recomputeCrc(size_t size, bool increaseSequence, const uint8_t* iv) {
    uint32_t crc = 0;
    if (!crcOfPayload(0, 0, size, crc)) return false;
    return writeActualSize(size, crc, iv, increaseSequence);
}

// ---- Clearing and trimming ----

void Ostra::clearAll(bool keepSpace) {
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "clearAll", "cleaning all key-values from [%s]", m_id.c_str());
    runOperation("clearAll", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        if (!dataFileValid()) {
            OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "clearAll", "[%s] file not valid", m_id.c_str());
            return false;
        }
        if (m_dataFile->getFileSize() == m_capacity && m_actualSize == 0) {
            OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "clearAll", "nothing to clear for [%s]", m_id.c_str());
            return true;
        }
        uint8_t iv[MetaRecord::kIvSize];
        if (!fillRandomIV(iv)) {
            OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "clearAll", "[%s] no random vector", m_id.c_str());
            // An encrypted store's next stream would repeat an old one: nothing is cleared. A plain
            // store never uses the vector; it keeps the old one rather than store zeros as new.
            if (isEncrypted()) return false;
            std::memcpy(iv, m_metaInfo.m_cipherIv, sizeof(iv));
        }
        // The new sequence is published before the file shrinks, so a process that still maps the
        // larger file reloads before it touches the mapping.
        if (!writeActualSize(0, 0, iv, true)) return false;
        if (isEncrypted()) {
            m_cipher->resetIV(iv, sizeof(iv));
            m_needsFreshVector = false;
        }
        m_metaFile->msync(SyncSynchronous);
        if (!keepSpace) m_dataFile->truncate(m_capacity);
        resetWriter(0);
        clearMemoryCache(keepSpace);
        return loadFromFile();
    });
}

void Ostra::trim() {
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "trim", "prepare to trim %s", m_id.c_str());
    runOperation("trim", false, [&]() -> bool {
        ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
        if (!exclusive.isLocked() || !checkLoadData()) return false;
        if (!dataFileValid()) {
            OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "trim", "[%s] file not valid", m_id.c_str());
            return false;
        }
        if (m_actualSize == 0) {
            clearAll(false);
            return true;
        }
        if (m_dataFile->getFileSize() <= m_capacity) return true;
        const uint32_t sequenceBefore = m_metaInfo.m_sequence;
        if (!fullWriteback(false) || !dataFileValid()) return false;

        const size_t oldSize = m_dataFile->getFileSize();
        size_t newSize = oldSize;
        while (newSize > m_actualSize * 2 + 8) newSize /= 2;
        newSize = std::max(newSize, m_capacity);
        if (newSize == oldSize) {
            OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "trim", "there's no need to trim %s with size %zu, actualSize %zu",
                      m_id.c_str(), oldSize, m_actualSize);
            return true;
        }
        // A process that still maps the larger file must see a new sequence before the file
        // shrinks under it; the rewrite above published one unless the store was compact already.
        if (m_metaInfo.m_sequence == sequenceBefore && !recomputeCrc(m_actualSize, true)) return false;
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "trim", "trimming %s from %zu to %zu, actualSize %zu", m_id.c_str(), oldSize,
                  newSize, m_actualSize);
        const bool resized = m_dataFile->truncate(newSize);
        resetWriter(m_actualSize);
        if (!resized) {
            if (!dataFileValid()) clearMemoryState(false);
            return false;
        }
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "trim", "finish trim %s from %zu to %zu", m_id.c_str(), oldSize,
                  m_dataFile->getFileSize());
        return true;
    });
}

// ---- Key expiry ----

uint32_t Ostra::dueTime() const {
    if (m_expiredInSeconds == 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(nowInSeconds()) + m_expiredInSeconds);
}

ValueBuffer Ostra::getDataWithoutMTimeForKey(const std::string& key) {
    ScopedLock<InterProcessLock> shared(m_sharedLock.get());
    if (!shared.isLocked() || !checkLoadData()) return ValueBuffer();
    ValueBuffer raw = lookupValue(key);
    if (raw.length() < 4) return raw;
    uint8_t dueBytes[4];
    if (!memcpyGuarded(dueBytes, static_cast<const uint8_t*>(raw.getPtr()) + raw.length() - 4, 4)) return ValueBuffer();
    const uint32_t due = MetaRecord::get32(dueBytes);
    if (m_keyExpiry && due != 0 && due <= nowInSeconds()) {
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "getDataWithoutMTimeForKey",
                  "deleting expired key [%s] in ostra [%s], due date %u", key.c_str(), m_id.c_str(), due);
        removeValueForKey(key);
        return ValueBuffer();
    }
    const size_t length = raw.length() - 4;
    return ValueBuffer(std::move(raw), length);
}

size_t Ostra::filterExpiredKeys() {
    if (!m_keyExpiry || dictionaryEmpty() || !dataFileValid()) return 0;
    ScopedLock<InterProcessLock> shared(m_sharedLock.get());
    if (!shared.isLocked()) return 0;
    const uint32_t now = nowInSeconds();
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "filterExpiredKeys", "filtering expired keys inside [%s] now: %u, m_expiredInSeconds: %u",
              m_id.c_str(), now, m_expiredInSeconds);
    size_t count = 0;
    if (isEncrypted()) {
        for (auto entry = m_encryptedEntries.begin(); entry != m_encryptedEntries.end();) {
            const ValueBuffer value = dueTimeSource(entry->second);
            uint32_t due = 0;
            if (value.length() >= 4) {
                due = MetaRecord::get32(static_cast<const uint8_t*>(value.getPtr()) + value.length() - 4);
            }
            if (due != 0 && due <= now) {
                OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "filterExpiredKeys", "deleting expired key [%s], due date %u",
                          entry->first.c_str(), due);
                entry = m_encryptedEntries.erase(entry);
                ++count;
            } else {
                ++entry;
            }
        }
    }
    const uint8_t* base = payload();
    for (auto entry = m_entries.begin(); entry != m_entries.end();) {
        const ValueLocator& locator = entry->second;
        uint32_t due = 0;
        if (locator.m_valueSize >= 4) {
            uint8_t dueBytes[4];
            if (memcpyGuarded(dueBytes, base + locator.endOffset() - 4, 4)) due = MetaRecord::get32(dueBytes);
        }
        if (due != 0 && due <= now) {
            OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "filterExpiredKeys", "deleting expired key [%s], due date %u",
                      entry->first.c_str(), due);
            // The table's erase returns nothing; the other iterators stay valid.
            m_entries.erase(entry++);
            ++count;
        } else {
            ++entry;
        }
    }
    if (count > 0) {
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "filterExpiredKeys", "deleted %zu expired keys inside [%s]", count,
                  m_id.c_str());
    }
    return count;
}

}  // namespace ostra
