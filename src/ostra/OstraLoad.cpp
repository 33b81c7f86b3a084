// Loading, validity checks and the refresh that picks up other processes' changes.

#include <algorithm>

#include "ostra/Crc32.h"
#include "ostra/MiniPBCoder.h"
#include "ostra/Ostra.h"

namespace ostra {

namespace platform = tovi::platform;

namespace {
constexpr const char* kUnit = "Ostra";
constexpr const char* kUnitIO = "Ostra_IO";
}  // namespace

bool Ostra::prepareFiles() {
    if (metaFileValid()) return true;
    // The byte lock lives on the meta file's descriptor; it can only be replaced while unheld.
    if (m_fileLock->sharedLockCount() > 0 || m_fileLock->exclusiveLockCount() > 0) return false;
    ensureStoreDirectory();
    m_metaFile->reloadFromFile(0);
    const bool valid = metaFileValid();
    m_fileLock->resetHandle(valid ? m_metaFile->getFd() : platform::kInvalidFile);
    if (!valid) {
        // Without its meta file the store can neither be locked nor trusted: this operation fails,
        // the data stays as it is, and the next operation tries again.
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "loadMetaInfoAndCheck", "file [%s] not valid", m_metaPath.c_str());
        return false;
    }
    clearMemoryState(true);
    return true;
}

bool Ostra::checkLoadData() {
    if (m_loadPending) {
        ScopedLock<InterProcessLock> shared(m_sharedLock.get());
        return shared.isLocked() && loadFromFile();
    }
    if (!m_multiProcess) return true;
    if (!metaFileValid()) {
        m_loadPending = true;
        return false;
    }

    ScopedLock<InterProcessLock> shared(m_sharedLock.get());
    if (!shared.isLocked()) return false;
    MetaRecord mapped;
    if (!readMappedMeta(mapped)) return false;
    if (mapped.m_sequence != m_metaInfo.m_sequence) {
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "checkLoadData", "[%s] oldSeq %u, newSeq %u", m_id.c_str(),
                  m_metaInfo.m_sequence, mapped.m_sequence);
        return fullReload();
    }
    if (mapped.m_crcDigest == m_metaInfo.m_crcDigest) {
        // No store changed anything, but the file may still have been cut short behind the mapping;
        // touching the lost part would fault.
        if (dataFileValid() && m_dataFile->sizeOnDisk() < m_dataFile->getFileSize()) {
            dataFileCutShort("checkLoadData");
            return false;
        }
        return true;
    }

    const size_t fileSize = dataFileValid() ? m_dataFile->getFileSize() : 0;
    const size_t onDisk = m_dataFile->sizeOnDisk();
    if (fileSize != onDisk) {
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "checkLoadData", "file size has changed [%s] from %zu to %zu",
                  m_id.c_str(), fileSize, onDisk);
        return fullReload();
    }
    return partialLoadFromFile();
}

bool Ostra::fullReload() {
    OSTRA_LOG(StoreLogLevel::Info, kUnit, "clearMemoryCache", "clearMemoryCache [%s]", m_id.c_str());
    clearMemoryState(false);
    return loadFromFile();
}

bool Ostra::partialLoadFromFile() {
    if (!dataFileValid()) {
        m_loadPending = true;
        return false;
    }
    MetaRecord mapped;
    if (!readMappedMeta(mapped)) return false;
    m_metaInfo = mapped;
    const size_t oldActualSize = m_actualSize;
    const size_t newActualSize = readActualSize();
    const size_t fileSize = m_dataFile->getFileSize();
    if (newActualSize > 0 && newActualSize < fileSize && newActualSize + 4 <= fileSize &&
        newActualSize > oldActualSize) {
        uint32_t crc = 0;
        if (!crcOfPayload(m_crcDigest, oldActualSize, newActualSize, crc)) {
            clearMemoryState(false);
            return false;
        }
        m_crcDigest = crc;
        if (crc == m_metaInfo.m_crcDigest) {
            m_actualSize = newActualSize;
            if (isEncrypted()) {
                // The appended records continue the stream where this process's cipher stands.
                if (!decodeEncrypted(oldActualSize, true)) m_payloadUnreadable = true;
            } else {
                ValueBuffer view(payload(), m_actualSize, ValueBuffer::CopyMode::NoCopy);
                MiniPBCoder::decodeGreedy(m_entries, view, oldActualSize);
            }
            resetWriter(m_actualSize);
            m_compacted = false;
            return true;
        }
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "partialLoadFromFile", "m_crcDigest[%u] != m_metaInfo->m_crcDigest[%u]",
                  crc, m_metaInfo.m_crcDigest);
    }
    return fullReload();
}

bool Ostra::loadFromFile() {
    // Taken only when loading has to write; kept for a second pass when another process moved the
    // store on while this one waited for it.
    std::optional<ScopedLock<InterProcessLock>> exclusive;
    for (int pass = 0; pass < 2; ++pass) {
        // Cleared first, so that nested operations do not load again.
        m_loadPending = false;
        const LoadResult result = loadOnce(exclusive);
        if (result == LoadResult::Loaded) return true;
        // A failed load is tried again by the next operation.
        clearMemoryState(result == LoadResult::Failed);
        if (result == LoadResult::Failed) return false;
    }
    return false;
}

Ostra::LoadResult Ostra::loadOnce(std::optional<ScopedLock<InterProcessLock>>& exclusive) {
    MetaRecord asRead;
    bool storeMeta = false;
    if (!loadMetaInfoAndCheck(asRead, storeMeta)) return LoadResult::Failed;
    m_payloadUnreadable = false;
    restartCipher();

    // Mapped at the size the file has now: a mapping made earlier (when the instance was made, or
    // before another process grew the file) would make every size check and any growth from it
    // wrong, and growing from a stale size would cut the file short.
    if (dataFileValid() && m_dataFile->sizeOnDisk() != m_dataFile->getFileSize()) m_dataFile->unmapAndClose();
    if (!dataFileValid()) {
        ensureStoreDirectory();
        m_dataFile->reloadFromFile(m_capacity);
    }
    if (!dataFileValid()) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "loadFromFile", "file [%s] not valid", m_dataPath.c_str());
        return LoadResult::Failed;
    }

    const LoadDecision decision = checkDataValid();
    if (decision.faulted) {
        // Unreadable is not invalid: map the file afresh next time instead of discarding it.
        m_dataFile->unmapAndClose();
        return LoadResult::Failed;
    }
    const size_t fileSize = m_dataFile->getFileSize();
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "loadFromFile",
              "loading [%s] with %zu actual size, file size %zu, InterProcess %d, meta info version:%u", m_id.c_str(),
              m_actualSize, fileSize, m_multiProcess ? 1 : 0, m_metaInfo.m_version);

    const bool decode = decision.load && m_actualSize > 0;
    const bool discard = !decode && m_actualSize != 0;
    uint32_t header = 0;
    readDataHeader(header);
    // An empty store whose files already say so needs no write.
    const bool emptyIsCurrent = m_metaInfo.m_version >= MetaRecord::kVersionFlags && m_metaInfo.m_crcDigest == 0 &&
                                m_metaInfo.m_actualSize == 0 && header == 0;
    const bool needsWrite = storeMeta || (decode && decision.writeBack) || discard || (!decode && !emptyIsCurrent);

    if (needsWrite && !exclusive) {
        exclusive.emplace(m_exclusiveLock.get());
        if (!exclusive->isLocked()) {
            exclusive.reset();
            return LoadResult::Failed;
        }
        // Upgrading may have let another process write in between: decide again from its state
        // rather than overwrite what it wrote.
        MetaRecord now;
        if (!readMappedMeta(now)) return LoadResult::Failed;
        if (now != asRead) {
            OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "loadFromFile", "[%s] changed by another process while loading",
                      m_id.c_str());
            return LoadResult::Retry;
        }
    }

    if (storeMeta && !storeMetaRecord(m_metaInfo)) return LoadResult::Failed;

    if (decode && isEncrypted()) {
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "loadFromFile", "loading [%s] with crc %u sequence %u version %u",
                  m_id.c_str(), decision.writeBack ? decision.crc : m_metaInfo.m_crcDigest, m_metaInfo.m_sequence,
                  m_metaInfo.m_version);
        m_encryptedEntries.clear();
        // Decoded before anything is written back: a fallback is made current only by a key that
        // can read it, so a process with another key leaves the files as they are.
        const bool readable = decodeEncrypted(0, false);
        resetWriter(m_actualSize);
        if (!readable) {
            m_payloadUnreadable = true;
        } else if (decision.writeBack) {
            if (!writeActualSize(decision.size, decision.crc, nullptr, false)) return LoadResult::Failed;
            if (!rewriteAfterFallback() && m_loadPending) return LoadResult::Failed;
        }
    } else if (decode) {
        if (decision.writeBack && !writeActualSize(decision.size, decision.crc, nullptr, false)) {
            return LoadResult::Failed;
        }
        OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "loadFromFile", "loading [%s] with crc %u sequence %u version %u",
                  m_id.c_str(), m_metaInfo.m_crcDigest, m_metaInfo.m_sequence, m_metaInfo.m_version);
        m_entries.clear();
        // Encrypted mode: the payload is decoded through the decrypting reader here.
        ValueBuffer view(payload(), m_actualSize, ValueBuffer::CopyMode::NoCopy);
        MiniPBCoder::decodeAllOrNothing(m_entries, view);
        resetWriter(m_actualSize);
    } else {
        resetWriter(0);
        if (discard) {
            if (!writeActualSize(0, 0, nullptr, true)) return LoadResult::Failed;
            sync(SyncSynchronous);
        } else if (!emptyIsCurrent) {
            if (!writeActualSize(0, 0, nullptr, false)) return LoadResult::Failed;
        }
    }
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "loadFromFile", "loaded [%s] with %zu key-values", m_id.c_str(),
              dictionarySize());
    return LoadResult::Loaded;
}

bool Ostra::loadMetaInfoAndCheck(MetaRecord& asRead, bool& needsStore) {
    needsStore = false;
    if (!readMappedMeta(asRead)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "loadMetaInfoAndCheck", "file [%s] not valid", m_metaPath.c_str());
        return false;
    }
    m_metaInfo = asRead;
    if (m_metaInfo.m_version >= MetaRecord::kVersionSpecious) {
        OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "loadMetaInfoAndCheck",
                  "meta file [%s] in specious state, version %u, flags 0x%llx", m_id.c_str(), m_metaInfo.m_version,
                  static_cast<unsigned long long>(m_metaInfo.m_flags));
        m_metaInfo.m_version = MetaRecord::kVersionActualSize;
        m_metaInfo.m_flags = 0;
        needsStore = true;
    }
    if (m_metaInfo.m_version < MetaRecord::kVersionFlags) {
        // Such a record carries no flags, so no key expiry either.
        if (m_metaInfo.m_flags != 0) {
            m_metaInfo.m_flags = 0;
            needsStore = true;
        }
        m_keyExpiry = false;
        return true;
    }
    m_keyExpiry = (m_metaInfo.m_flags & MetaRecord::kFlagKeyExpiry) != 0;
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "loadMetaInfoAndCheck", "meta file [%s] has flag [%llu]", m_id.c_str(),
              static_cast<unsigned long long>(m_metaInfo.m_flags));
    return true;
}

size_t Ostra::readActualSize() {
    uint32_t header = 0;
    readDataHeader(header);
    if (m_metaInfo.m_version < MetaRecord::kVersionActualSize) return header;
    if (header != m_metaInfo.m_actualSize) {
        OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "readActualSize", "[%s] actual size %u, meta actual size %u",
                  m_id.c_str(), header, m_metaInfo.m_actualSize);
    }
    return m_metaInfo.m_actualSize;
}

bool Ostra::checkFileCRCValid(size_t actualSize, uint32_t crcDigest, bool& faulted) {
    if (!dataFileValid()) return false;
    uint32_t computed = 0;
    if (!crcOfPayload(0, 0, actualSize, computed)) {
        faulted = true;
        return false;
    }
    m_crcDigest = computed;
    if (m_crcDigest == crcDigest) return true;
    OSTRA_LOG(StoreLogLevel::Error, kUnit, "checkFileCRCValid", "check crc [%s] fail, crc32:%u, m_crcDigest:%u",
              m_id.c_str(), crcDigest, m_crcDigest);
    return false;
}

Ostra::LoadDecision Ostra::checkDataValid() {
    LoadDecision decision;
    const size_t fileSize = m_dataFile->getFileSize();
    m_actualSize = readActualSize();

    // Falls back to the data file's own header, then to the state of the last full rewrite.
    auto lastConfirmed = [&]() -> bool {
        if (m_metaInfo.m_version < MetaRecord::kVersionActualSize) return false;
        uint32_t header = 0;
        readDataHeader(header);
        if (header != m_actualSize) {
            OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "operator ()", "oldStyleActualSize %u not equal to meta actual size %lu",
                      header, static_cast<unsigned long>(m_actualSize));
            if (header < fileSize && static_cast<uint64_t>(header) + 4 <= fileSize) {
                if (checkFileCRCValid(header, m_metaInfo.m_crcDigest, decision.faulted)) {
                    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "operator ()", "looks like [%s] been downgrade & upgrade again",
                              m_id.c_str());
                    decision.load = true;
                    decision.writeBack = true;
                    decision.size = header;
                    decision.crc = m_metaInfo.m_crcDigest;
                    m_actualSize = header;
                    return true;
                }
                if (decision.faulted) return false;
            } else {
                OSTRA_LOG(StoreLogLevel::Warning, kUnitIO, "operator ()", "oldStyleActualSize %u greater than file size %lu",
                          header, static_cast<unsigned long>(fileSize));
            }
        }
        const uint32_t lastActualSize = m_metaInfo.m_lastActualSize;
        const uint32_t lastActualCRC = m_metaInfo.m_lastActualCRC;
        if (lastActualSize < fileSize && static_cast<uint64_t>(lastActualSize) + 4 <= fileSize) {
            if (checkFileCRCValid(lastActualSize, lastActualCRC, decision.faulted)) {
                decision.load = true;
                decision.writeBack = true;
                decision.size = lastActualSize;
                decision.crc = lastActualCRC;
                m_actualSize = lastActualSize;
                return true;
            }
            if (decision.faulted) return false;
            OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "operator ()", "check [%s] error: lastActualSize %u, lastActualCRC %u",
                      m_id.c_str(), lastActualSize, lastActualCRC);
        } else {
            OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "operator ()", "check [%s] error: lastActualSize %u, file size is %u",
                      m_id.c_str(), lastActualSize, static_cast<unsigned>(fileSize));
        }
        return false;
    };

    if (m_actualSize < fileSize && static_cast<uint64_t>(m_actualSize) + 4 <= fileSize) {
        if (checkFileCRCValid(m_actualSize, m_metaInfo.m_crcDigest, decision.faulted)) {
            decision.load = true;
            return decision;
        }
    } else {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "checkDataValid", "check [%s] error: %zu size in total, file size is %zu",
                  m_id.c_str(), m_actualSize, fileSize);
    }
    if (decision.faulted || lastConfirmed() || decision.faulted) return decision;
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "checkDataValid", "recover strategic for [%s] is %d", m_id.c_str(), 0);
    return decision;
}

ValueBuffer Ostra::readValue(const std::string& key) {
    if (!checkLoadData()) return ValueBuffer();
    if (m_keyExpiry) return getDataWithoutMTimeForKey(key);
    return lookupValue(key);
}

ValueBuffer Ostra::lookupValue(const std::string& key) {
    // Both callers have just loaded or refreshed under the shared lock they still hold, so no
    // other process can have written since: no second check.
    if (!dataFileValid()) return ValueBuffer();
    if (isEncrypted()) {
        auto found = m_encryptedEntries.find(key);
        if (found == m_encryptedEntries.end()) return ValueBuffer();
        bool faulted = false;
        ValueBuffer value = found->second.decryptValue(*m_cipher, payload(), m_actualSize, &faulted);
        if (faulted) dataFileCutShort("lookupValue");
        return value;
    }
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return ValueBuffer();
    // Copied under the fault guard, so that decoding never touches the mapping: nothing else checks
    // the file in single-process mode, and in multi-process mode a writer outside the protocol may
    // cut it at any moment.
    const ValueLocator& locator = found->second;
    ValueBuffer value(static_cast<size_t>(locator.m_valueSize));
    if (!memcpyGuarded(value.getPtr(), payload() + locator.valueOffset(), locator.m_valueSize)) {
        dataFileCutShort("lookupValue");
        return ValueBuffer();
    }
    return value;
}

void Ostra::dataFileCutShort(const char* operation) {
    const size_t mapped = m_dataFile->getFileSize();
    const size_t onDisk = m_dataFile->sizeOnDisk();
    OSTRA_LOG(StoreLogLevel::Error, kUnitIO, operation,
              "[%s] mapped memory not accessible, data file of %zu bytes cut to %zu, reloading", m_id.c_str(), mapped,
              onDisk);
    clearMemoryState(false);
}

bool Ostra::crcOfPayload(uint32_t seed, size_t begin, size_t end, uint32_t& crc) const {
    crc = seed;
    if (begin >= end) return true;
    if (!dataFileValid() || end > payloadCapacity()) return false;
    // Through a guarded copy: the mapping may have lost its backing when another process shrank
    // the file, and that must be an error here, not a crash.
    uint8_t chunk[16384];
    const uint8_t* source = payload();
    uint32_t value = seed;
    for (size_t position = begin; position < end;) {
        const size_t length = std::min(sizeof(chunk), end - position);
        if (!memcpyGuarded(chunk, source + position, length)) return false;
        value = crc32Update(value, chunk, length);
        position += length;
    }
    crc = value;
    return true;
}

}  // namespace ostra
