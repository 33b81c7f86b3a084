#include "ostra/MiniPBCoder.h"

#include <exception>
#include <stdexcept>

#include "ostra/PBWriter.h"
#include "ostra/StoreLog.h"

namespace ostra {

namespace {
constexpr const char* kUnit = "MiniPBCoder";
}  // namespace

MiniPBCoder::MiniPBCoder(const ValueBuffer* payload, AesCfbCipher* crypter)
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

bool MiniPBCoder::decodeOneMap(KeyValueMap& dictionary, size_t position, bool greedy) {
    try {
        if (greedy) {
            decodeOneMapInto(dictionary, position);
        } else {
            KeyValueMap decoded;
            decodeOneMapInto(decoded, position);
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
    }
    while (!reader.isAtEnd()) {
        ValueLocator locator;
        std::string key = reader.readKeyInto(locator);
        if (key.empty()) continue;
        reader.readValueInto(locator);
        if (locator.m_valueSize > 0) {
            dictionary.insert_or_assign(std::move(key), locator);
        } else {
            dictionary.erase(key);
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

}  // namespace ostra
