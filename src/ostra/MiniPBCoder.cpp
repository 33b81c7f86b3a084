#include "ostra/MiniPBCoder.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "ostra/AesCfbCipher.h"
#include "ostra/PBDecryptingReader.h"
#include "ostra/PBWriter.h"
#include "ostra/StoreLog.h"

namespace ostra {

namespace {
constexpr const char* kUnit = "MiniPBCoder";
constexpr const char* kSizeTooLarge = "InvalidProtocolBuffer sizeTooLarge";

// The item-size holders a store writes: 0x00FFFFFF in 4 bytes, or, when a rewrite keeps the first
// record where it was, 0xF, 0xFF, 0xFFFF or 0xFFFFFFFF in exactly 1, 2, 3 or 5 bytes.
bool isItemSizeHolder(uint32_t value, size_t width) {
    switch (width) {
        case 1:
            return value == 0xFu;
        case 2:
            return value == 0xFFu;
        case 3:
            return value == 0xFFFFu;
        case 4:
            return value == kItemSizeHolder;
        case 5:
            return value == 0xFFFFFFFFu;
        default:
            return false;
    }
}

// A varint32 at data[position], without throwing: false when it does not end within size bytes.
bool skimVarint(const uint8_t* data, size_t size, size_t& position, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 35 && position < size; shift += 7) {
        const uint8_t byte = data[position++];
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (byte < 0x80) return true;
    }
    return false;
}

// How many records follow position, counting overwritten and removed ones; stops quietly at
// anything malformed, which the decoder itself reports.
size_t countRecords(const uint8_t* data, size_t size, size_t position) {
    size_t records = 0;
    uint64_t length = 0;
    while (position < size) {
        if (!skimVarint(data, size, position, length) || length > size - position) break;
        position += static_cast<size_t>(length);
        if (length == 0) continue;  // an empty key: only its length byte
        if (!skimVarint(data, size, position, length) || length > size - position) break;
        position += static_cast<size_t>(length);
        ++records;
    }
    return records;
}

// Room for the records of a whole payload, made once so that the table does not grow and rehash
// while it fills. Overwritten and removed records count as well; so that a payload of many small
// stale records cannot reserve far more than its keys need, the count is capped at one slot per
// 32 payload bytes (records of 32 bytes or more, the usual ones, are not capped).
void reserveForPayload(KeyValueMap& dictionary, const uint8_t* data, size_t size, size_t position) {
    const size_t records = std::min(countRecords(data, size, position), size / 32);
    if (records > dictionary.size()) dictionary.reserve(records);
}

template <typename Dictionary, typename Decode>
bool decodeLogged(Dictionary& dictionary, bool greedy, Decode&& decode) {
    try {
        if (greedy) {
            decode(dictionary);
        } else {
            Dictionary decoded;
            decode(decoded);
            dictionary.swap(decoded);
        }
        return true;
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "decodeOneMap", "%s", error.what());
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "decodeOneMap", "prepare encode fail");
    }
    return false;
}

}  // namespace

MiniPBCoder::MiniPBCoder(const ValueBuffer* payload, const AesCfbCipher* crypter)
    : m_inputBuffer(payload), m_crypter(crypter) {}

MiniPBCoder::~MiniPBCoder() = default;

bool MiniPBCoder::decodeAllOrNothing(KeyValueMap& dictionary, const ValueBuffer& payload) {
    MiniPBCoder coder(&payload);
    return coder.decodeOneMap(dictionary, 0, false);
}

bool MiniPBCoder::decodeGreedy(KeyValueMap& dictionary, const ValueBuffer& payload, size_t position) {
    MiniPBCoder coder(&payload);
    return coder.decodeOneMap(dictionary, position, true);
}

bool MiniPBCoder::decodeAllOrNothing(EncryptedKeyValueMap& dictionary, const ValueBuffer& payload,
                                     const AesCfbCipher& cipher, const CipherStatus& status) {
    MiniPBCoder coder(&payload, &cipher);
    return coder.decodeOneMap(dictionary, 0, false, status);
}

bool MiniPBCoder::decodeGreedy(EncryptedKeyValueMap& dictionary, const ValueBuffer& payload, const AesCfbCipher& cipher,
                               const CipherStatus& status, size_t position) {
    MiniPBCoder coder(&payload, &cipher);
    return coder.decodeOneMap(dictionary, position, true, status);
}

bool MiniPBCoder::decodeOneMap(KeyValueMap& dictionary, size_t position, bool greedy) {
    return decodeLogged(dictionary, greedy, [&](KeyValueMap& target) { decodeOneMapInto(target, position); });
}

bool MiniPBCoder::decodeOneMap(EncryptedKeyValueMap& dictionary, size_t position, bool greedy,
                               const CipherStatus& status) {
    return decodeLogged(dictionary, greedy,
                        [&](EncryptedKeyValueMap& target) { decodeOneMapInto(target, position, status); });
}

void MiniPBCoder::decodeOneMapInto(KeyValueMap& dictionary, size_t position) {
    if (m_inputBuffer == nullptr) return;
    m_inputData = std::make_unique<PBReader>(*m_inputBuffer);
    PBReader& reader = *m_inputData;
    // An empty payload is a valid empty store: it has no item-size holder to read.
    if (reader.size() == 0 && position == 0) return;
    if (position > 0) {
        reader.seek(position);
    } else {
        reader.readVarint32();  // the item-size holder; its value means nothing
        reserveForPayload(dictionary, reader.data(), reader.size(), reader.position());
    }
    while (!reader.isAtEnd()) {
        ValueLocator locator;
        // A view into the payload: a std::string is made only for a key new to the dictionary.
        const std::string_view key = reader.readKeyViewInto(locator);
        if (key.empty()) continue;
        reader.readValueInto(locator);
        if (locator.m_valueSize > 0) {
            dictionary.insert_or_assign(key, locator);
        } else {
            dictionary.erase(key);
        }
    }
    // Many keys overwritten or removed: give back what the reservation left unused.
    if (position == 0 && dictionary.size() < dictionary.capacity() / 4) dictionary.rehash(0);
}

void MiniPBCoder::decodeOneMapInto(EncryptedKeyValueMap& dictionary, size_t position, const CipherStatus& status) {
    if (m_inputBuffer == nullptr) return;
    if (m_crypter == nullptr || !m_crypter->isValid()) throw std::invalid_argument("no cipher for an encrypted payload");
    const size_t size = m_inputBuffer->length();
    if (size == 0 && position == 0) return;
    if (position > size) throw std::out_of_range("OutOfSpace");
    PBDecryptingReader reader(m_inputBuffer->getPtr(), size, *m_crypter, status, position);
    if (position == 0) {
        const uint32_t holder = static_cast<uint32_t>(reader.readVarint32());
        if (!isItemSizeHolder(holder, reader.position())) {
            throw std::invalid_argument("InvalidProtocolBuffer unexpected item-size holder");
        }
    }
    while (!reader.isAtEnd()) {
        size_t offset = 0;
        std::string key = reader.readKey(offset);
        if (key.empty()) continue;
        const size_t length = reader.readValueLength();
        if (!EncryptedValueLocator::fitsReference(key.size(), length, offset)) throw std::length_error(kSizeTooLarge);
        if (length == 0) {
            dictionary.erase(key);
        } else if (length < EncryptedValueLocator::kReferenceThreshold) {
            const ValueBuffer value = reader.readRawData(length);
            dictionary.insert_or_assign(std::move(key),
                                        EncryptedValueLocator(value.getPtr(), static_cast<uint32_t>(length)));
        } else {
            CipherStatus recordStatus;
            if (!reader.statusAt(offset, recordStatus)) throw std::runtime_error("fail to decrypt");
            reader.seek(length);
            const uint32_t keySize = static_cast<uint32_t>(key.size());
            dictionary.insert_or_assign(std::move(key),
                                        EncryptedValueLocator(keySize, static_cast<uint32_t>(length),
                                                              static_cast<uint32_t>(offset), recordStatus));
        }
    }
}

ValueBuffer MiniPBCoder::encodeDataWithObject(const ValueBuffer& buffer) {
    try {
        const size_t length = buffer.length();
        if (length > static_cast<size_t>(INT32_MAX)) throw std::length_error("value too large for a varint32 length");
        ValueBuffer output(length + varint32Size(static_cast<uint32_t>(length)));
        PBWriter writer(output);
        writer.writeData(buffer);
        return output;
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "encodeDataWithObject", "%s", error.what());
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "encodeDataWithObject", "prepare encode fail");
    }
    return ValueBuffer();
}

uint64_t MiniPBCoder::prepareEncodeItems(const EncryptedKeyValueMap& dictionary) {
    uint64_t total = 0;
    for (const auto& entry : dictionary) {
        if (entry.second.isReference()) continue;
        const uint64_t keySize = entry.first.size();
        const uint64_t valueSize = entry.second.valueSize();
        if (keySize > INT32_MAX) throw std::length_error("key too large for a varint32 length");
        total += varint32Size(static_cast<uint32_t>(keySize)) + keySize + varint32Size(static_cast<uint32_t>(valueSize)) +
                 valueSize;
    }
    return total;
}

void MiniPBCoder::writeRootObject(PBWriter& writer, const EncryptedKeyValueMap& dictionary, uint64_t itemsSize) {
    writer.writeUInt32(static_cast<uint32_t>(itemsSize));
    for (const auto& entry : dictionary) {
        switch (entry.second.kind()) {
            case EncryptedValueLocator::kInlineValue:
            case EncryptedValueLocator::kHeapValue:
                writer.writeString(entry.first);
                writer.writeData(ValueBuffer(entry.second.plainValue(), entry.second.valueSize(),
                                             ValueBuffer::CopyMode::NoCopy));
                break;
            case EncryptedValueLocator::kFileReference:
                break;  // kept in the file, moved by the rewrite itself
            default:
                OSTRA_LOG(StoreLogLevel::Error, kUnit, "writeRootObject", "%d", static_cast<int>(entry.second.kind()));
                break;
        }
    }
}

bool MiniPBCoder::encodeDataWithObject(const EncryptedKeyValueMap& dictionary, ValueBuffer& output,
                                       size_t& itemsOffset) {
    try {
        const uint64_t itemsSize = prepareEncodeItems(dictionary);
        if (itemsSize > static_cast<uint64_t>(INT32_MAX)) throw std::length_error("items too large for a varint32 length");
        itemsOffset = varint32Size(static_cast<uint32_t>(itemsSize));
        ValueBuffer encoded(static_cast<size_t>(itemsOffset + itemsSize));
        PBWriter writer(encoded);
        writeRootObject(writer, dictionary, itemsSize);
        if (writer.position() != encoded.length()) throw std::logic_error("encoded size differs from the prepared size");
        output = std::move(encoded);
        return true;
    } catch (const std::exception& error) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "encodeDataWithObject", "%s", error.what());
    } catch (...) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "encodeDataWithObject", "encode fail");
    }
    return false;
}

}  // namespace ostra
