// Encrypted mode: the payload, from offset 0 to the actual size, is one AES-128-CFB stream that
// starts at the meta record's vector. The cipher always stands at the payload's end, so an append
// continues the stream; every rewrite starts a new stream under a fresh random vector.

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "ostra/AesCfbCipher.h"
#include "ostra/MiniPBCoder.h"
#include "ostra/Ostra.h"
#include "ostra/PBReader.h"
#include "ostra/RecordLayout.h"

namespace ostra {

namespace {

constexpr const char* kUnitIO = "Ostra_IO";
// Plaintext passes through this much stack at a time, never through the mapping.
constexpr size_t kChunk = 8192;
constexpr uint8_t kHolderBytes[kItemSizeHolderSize] = {0xff, 0xff, 0xff, 0x07};

size_t encodeVarint32(uint32_t value, uint8_t* out) {
    size_t count = 0;
    while (value >= 0x80) {
        out[count++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[count++] = static_cast<uint8_t>(value);
    return count;
}

void appendVarint32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[5];
    const size_t count = encodeVarint32(value, bytes);
    out.insert(out.end(), bytes, bytes + count);
}

// The holder value whose varint takes exactly `width` bytes.
uint32_t holderValueFor(size_t width) {
    switch (width) {
        case 1:
            return 0xFu;
        case 2:
            return 0xFFu;
        case 3:
            return 0xFFFFu;
        case 5:
            return 0xFFFFFFFFu;
        default:
            return kItemSizeHolder;
    }
}

// Encrypts plaintext (continuing the cipher's stream) and stores it in the mapping.
bool encryptInto(AesCfbCipher& cipher, uint8_t* destination, const void* plain, size_t length) {
    const uint8_t* source = static_cast<const uint8_t*>(plain);
    uint8_t chunk[kChunk];
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(kChunk, length - done);
        std::memcpy(chunk, source + done, n);
        if (!cipher.encrypt(chunk, chunk, n) || !memcpyGuarded(destination + done, chunk, n)) return false;
        done += n;
    }
    return true;
}

// Moves ciphertext towards lower offsets, decrypting it with `from` and encrypting it with `to`.
// Moving forward chunk by chunk is safe: every byte written lies at or before the bytes read so far.
bool reencryptMove(AesCfbCipher& from, AesCfbCipher& to, uint8_t* base, uint64_t source, uint64_t destination,
                   uint64_t length) {
    uint8_t chunk[kChunk];
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
        if (!memcpyGuarded(chunk, base + source + done, n) || !from.decrypt(chunk, chunk, n) ||
            !to.encrypt(chunk, chunk, n) || !memcpyGuarded(base + destination + done, chunk, n)) {
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

void Ostra::restartCipher() {
    if (!m_cipher) return;
    if (m_metaInfo.m_version >= MetaRecord::kVersionRandomIv) {
        m_cipher->resetIV(m_metaInfo.m_cipherIv, MetaRecord::kIvSize);
    } else {
        m_cipher->resetIV();
    }
}

bool Ostra::decodeEncrypted(size_t start, bool greedy) {
    if (!dataFileValid() || start > m_actualSize || m_actualSize > payloadCapacity()) return false;
    const CipherStatus status = m_cipher->saveStatus();
    const ValueBuffer view(payload(), m_actualSize, ValueBuffer::CopyMode::NoCopy);
    const bool decoded = greedy ? MiniPBCoder::decodeGreedy(m_encryptedEntries, view, *m_cipher, status, start)
                                : MiniPBCoder::decodeAllOrNothing(m_encryptedEntries, view, *m_cipher, status);
    // The stream state at the end depends on the ciphertext only.
    if (!m_cipher->skip(payload() + start, m_actualSize - start)) {
        m_cipher->restoreStatus(status);
        return false;
    }
    return decoded;
}

bool Ostra::writesAllowed(const char* operation) {
    if (!m_payloadUnreadable) return true;
    OSTRA_LOG(StoreLogLevel::Error, kUnitIO, operation, "[%s] content cannot be decrypted with this key, not writing",
              m_id.c_str());
    return false;
}

bool Ostra::setEncryptedDataForKey(const ValueBuffer& value, const std::string& key, bool isDataHolder) {
    const bool rewriteAsOne =
        shouldOverride(m_encryptedEntries.count(key) != 0, m_encryptedEntries.size(), key, value, isDataHolder);
    std::optional<EncryptedValueLocator> written = rewriteAsOne ? doOverrideEncrypted(value, key, isDataHolder)
                                                            : doAppendEncrypted(value, key, isDataHolder);
    if (!written) return false;
    // Room-making may have moved or (expired) dropped the entry: set it by key.
    m_encryptedEntries.insert_or_assign(key, std::move(*written));
    m_compacted = false;
    return true;
}

bool Ostra::writeEncryptedRecord(size_t offset, const ValueBuffer& value, const std::string& key, bool isDataHolder,
                                 uint64_t valueLength, EncryptedValueLocator& entry) {
    const size_t rawLength = value.length();
    std::vector<uint8_t> head;
    head.reserve(key.size() + 15);
    appendVarint32(head, static_cast<uint32_t>(key.size()));
    head.insert(head.end(), key.begin(), key.end());
    appendVarint32(head, static_cast<uint32_t>(valueLength));
    if (isDataHolder) appendVarint32(head, static_cast<uint32_t>(rawLength));

    const CipherStatus start = m_cipher->saveStatus();
    if (valueLength == 0) {
        entry = EncryptedValueLocator();
    } else if (valueLength < EncryptedValueLocator::kReferenceThreshold) {
        // Held decrypted: the value bytes as stored, with a data holder's own length prefix.
        uint8_t stored[EncryptedValueLocator::kReferenceThreshold];
        size_t length = isDataHolder ? encodeVarint32(static_cast<uint32_t>(rawLength), stored) : 0;
        if (rawLength > 0) std::memcpy(stored + length, value.getPtr(), rawLength);
        length += rawLength;
        entry = EncryptedValueLocator(stored, static_cast<uint32_t>(length));
    } else {
        entry = EncryptedValueLocator(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(valueLength),
                                      static_cast<uint32_t>(offset), start);
    }

    uint8_t* target = payload() + offset;
    if (!encryptInto(*m_cipher, target, head.data(), head.size()) ||
        !encryptInto(*m_cipher, target + head.size(), value.getPtr(), rawLength)) {
        m_cipher->restoreStatus(start);
        // Some of the stream from here may be on disk past the end now.
        m_needsFreshVector = true;
        return false;
    }
    return true;
}

std::optional<EncryptedValueLocator> Ostra::doAppendEncrypted(const ValueBuffer& value, const std::string& key,
                                                              bool isDataHolder) {
    if (!recordFits(key.size(), value.length(), isDataHolder, 0)) return std::nullopt;
    const uint64_t valueLength = valueLengthFor(value.length(), isDataHolder);
    const uint64_t size = recordSizeFor(key.size(), valueLength);

    ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
    if (!exclusive.isLocked()) return std::nullopt;
    const std::optional<size_t> room = roomForAppend(value, key, isDataHolder, size);
    if (!room) return std::nullopt;
    const size_t offset = *room;

    // Saved only now: making room may have rewritten the payload under a new stream.
    const CipherStatus before = m_cipher->saveStatus();
    EncryptedValueLocator entry;
    try {
        if (!writeEncryptedRecord(offset, value, key, isDataHolder, valueLength, entry)) {
            OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doAppendDataWithKey", "[%s] fail to write encrypted record",
                      m_id.c_str());
            return std::nullopt;
        }
    } catch (const std::exception& error) {
        m_cipher->restoreStatus(before);
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doAppendDataWithKey", "%s", error.what());
        return std::nullopt;
    } catch (...) {
        m_cipher->restoreStatus(before);
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doAppendDataWithKey", "append fail");
        return std::nullopt;
    }
    m_writer->setPosition(static_cast<size_t>(offset + size));
    if (!extendCrc(offset, static_cast<size_t>(size))) {
        // Not published: the stream goes back to the end that is, and must not run there again.
        m_cipher->restoreStatus(before);
        m_writer->setPosition(offset);
        m_needsFreshVector = true;
        return std::nullopt;
    }
    return entry;
}

std::optional<EncryptedValueLocator> Ostra::doOverrideEncrypted(const ValueBuffer& value, const std::string& key,
                                                                bool isDataHolder) {
    if (!recordFits(key.size(), value.length(), isDataHolder, kItemSizeHolderSize)) return std::nullopt;
    const uint64_t valueLength = valueLengthFor(value.length(), isDataHolder);
    const uint64_t size = recordSizeFor(key.size(), valueLength);
    if (!checkSizeForOverride(size)) return doAppendEncrypted(value, key, isDataHolder);

    ScopedLock<InterProcessLock> exclusive(m_exclusiveLock.get());
    if (!exclusive.isLocked()) return std::nullopt;
    if (!mappingBacked(kItemSizeHolderSize + size)) return std::nullopt;
    // Restarting the old stream over new plaintext would repeat its keystream: a fresh vector.
    uint8_t iv[MetaRecord::kIvSize];
    if (!fillRandomIV(iv)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doOverrideDataWithKey", "[%s] no random vector, not rewriting",
                  m_id.c_str());
        return std::nullopt;
    }
    resetWriter(0);
    if (!m_writer) return std::nullopt;
    m_cipher->resetIV(iv, sizeof(iv));
    EncryptedValueLocator entry;
    bool written = false;
    try {
        written = encryptInto(*m_cipher, payload(), kHolderBytes, sizeof(kHolderBytes)) &&
                  writeEncryptedRecord(kItemSizeHolderSize, value, key, isDataHolder, valueLength, entry);
        if (!written) {
            OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doOverrideDataWithKey", "[%s] fault while rewriting", m_id.c_str());
        }
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doOverrideDataWithKey", "%s", error.what());
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "doOverrideDataWithKey", "append fail");
    }
    if (!written) {
        clearMemoryState(true);
        return std::nullopt;
    }
    const size_t end = static_cast<size_t>(kItemSizeHolderSize + size);
    m_writer->setPosition(end);
    // A new stream is a new state for the fallback too: sequence and last-confirmed pair move on.
    if (!recomputeCrc(end, true, iv)) {
        clearMemoryState(true);
        return std::nullopt;
    }
    m_needsFreshVector = false;
    return entry;
}

bool Ostra::prepareEncryptedRewrite(RewritePlan& plan) {
    if (!dataFileValid()) return false;
    if (!fillRandomIV(plan.iv)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "prepareEncryptedRewrite", "[%s] no random vector, not rewriting",
                  m_id.c_str());
        return false;
    }
    uint64_t referenced = 0;
    uint64_t smallestOffset = UINT64_MAX;
    for (const auto& entry : m_encryptedEntries) {
        const EncryptedValueLocator& value = entry.second;
        if (!value.isReference()) continue;
        // Checked before anything moves: a rewrite must not carry bytes it cannot read.
        if (!value.matchesRecord(*m_cipher, payload(), m_actualSize)) {
            OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "prepareEncryptedRewrite",
                      "[%s] record of [%s] does not decrypt as recorded", m_id.c_str(), entry.first.c_str());
            return false;
        }
        referenced += value.recordSize();
        smallestOffset = std::min<uint64_t>(smallestOffset, value.offset());
    }
    // A record at the very front keeps its place behind a holder of its width, so nothing moves up.
    plan.holderSize = (smallestOffset == 1 || smallestOffset == 2 || smallestOffset == 3 || smallestOffset == 5)
                          ? static_cast<size_t>(smallestOffset)
                          : kItemSizeHolderSize;
    if (!MiniPBCoder::encodeDataWithObject(m_encryptedEntries, plan.prepared, plan.preparedOffset)) {
        plan.total = 0;
        return false;
    }
    const uint64_t items = plan.prepared.length() - plan.preparedOffset;
    plan.total = plan.holderSize + referenced + items;
    if (plan.total > UINT32_MAX) {
        OSTRA_LOG(StoreLogLevel::Error, kUnitIO, "prepareEncryptedRewrite", "[%s] %llu bytes do not fit a payload",
                  m_id.c_str(), static_cast<unsigned long long>(plan.total));
        plan.total = 0;
        return false;
    }
    return true;
}

bool Ostra::compactInPlaceEncrypted(const RewritePlan& plan) {
    uint8_t* base = payload();
    AesCfbCipher& stream = *m_cipher;

    std::vector<EncryptedValueLocator*> references;
    for (auto& entry : m_encryptedEntries) {
        if (entry.second.isReference()) references.push_back(&entry.second);
    }
    std::sort(references.begin(), references.end(),
              [](const EncryptedValueLocator* a, const EncryptedValueLocator* b) { return a->offset() < b->offset(); });

    uint8_t holder[5];
    const size_t width = encodeVarint32(holderValueFor(plan.holderSize), holder);
    if (width != plan.holderSize || !encryptInto(stream, base, holder, width)) return false;
    uint64_t position = width;

    // Each long record is decrypted with the stream it was written in and encrypted with the new one.
    for (EncryptedValueLocator* reference : references) {
        const uint64_t size = reference->recordSize();
        if (reference->offset() < position) return false;
        AesCfbCipher old(stream, reference->status());
        const CipherStatus status = stream.saveStatus();
        if (!old.isValid() || !reencryptMove(old, stream, base, reference->offset(), position, size) ||
            !reference->relocate(static_cast<uint32_t>(position), status)) {
            return false;
        }
        position += size;
    }

    // Then the values held decrypted, encoded anew.
    const uint8_t* items = static_cast<const uint8_t*>(plan.prepared.getPtr()) + plan.preparedOffset;
    const size_t itemsSize = plan.prepared.length() - plan.preparedOffset;
    if (!encryptInto(stream, base + position, items, itemsSize)) return false;
    position += itemsSize;
    if (position != plan.total) return false;
    m_writer->setPosition(static_cast<size_t>(position));
    return true;
}

bool Ostra::rewriteAfterFallback() {
    m_needsFreshVector = true;
    // An empty dictionary is rewritten by the next write anyway.
    if (m_encryptedEntries.empty()) return true;
    OSTRA_LOG(StoreLogLevel::Info, kUnitIO, "loadFromFile", "[%s] rewriting under a fresh vector after the fallback",
              m_id.c_str());
    RewritePlan plan;
    return prepareRewrite(plan) && compactWriteBack(plan, true);
}

ValueBuffer Ostra::dueTimeSource(const EncryptedValueLocator& entry) const {
    return entry.decryptValue(*m_cipher, payload(), m_actualSize);
}

}  // namespace ostra
