#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ostra/CipherStatus.h"
#include "ostra/EncryptedValueLocator.h"
#include "ostra/PBReader.h"
#include "ostra/ValueBuffer.h"
#include "ostra/ValueLocator.h"

namespace ostra {

class AesCfbCipher;
class PBWriter;

// Turns a payload (bytes [0, actual size)) into the store's dictionary: plain payloads into
// locators, encrypted ones (read through a decrypting reader) into decrypted copies and references.
// Nothing is thrown to the caller: a coding error is logged under "decodeOneMap" and the result
// tells whether the whole payload was decoded.
class MiniPBCoder {
public:
    // All or nothing from position 0 (the item-size holder is read and dropped): on success the
    // dictionary takes the decoded content; on error it stays exactly as it was.
    static bool decodeAllOrNothing(KeyValueMap& dictionary, const ValueBuffer& payload);
    // Greedy from a start position (0 = the holder first): records are applied to the dictionary as
    // they are read; on error everything decoded up to it stays.
    static bool decodeGreedy(KeyValueMap& dictionary, const ValueBuffer& payload, size_t position);

    // The same over an encrypted payload whose stream stands at `status` at the start position.
    // Values below 256 bytes become decrypted copies, longer ones references with the status at
    // their record's start. The holder of an encrypted payload must be one a store writes (a wrong
    // key then rarely gets past it).
    static bool decodeAllOrNothing(EncryptedKeyValueMap& dictionary, const ValueBuffer& payload,
                                   const AesCfbCipher& cipher, const CipherStatus& status);
    static bool decodeGreedy(EncryptedKeyValueMap& dictionary, const ValueBuffer& payload, const AesCfbCipher& cipher,
                             const CipherStatus& status, size_t position);

    // varint32 n followed by the n bytes; empty (and logged) on error.
    static ValueBuffer encodeDataWithObject(const ValueBuffer& buffer);
    // The decrypted copies of an encrypted dictionary (references are left out) as a varint32 total
    // followed by their records (key string, value data); itemsOffset tells where the records
    // start. False (and logged) on error.
    static bool encodeDataWithObject(const EncryptedKeyValueMap& dictionary, ValueBuffer& output, size_t& itemsOffset);

    explicit MiniPBCoder(const ValueBuffer* payload, const AesCfbCipher* crypter = nullptr);
    ~MiniPBCoder();
    MiniPBCoder(const MiniPBCoder&) = delete;
    MiniPBCoder& operator=(const MiniPBCoder&) = delete;

    bool decodeOneMap(KeyValueMap& dictionary, size_t position, bool greedy);
    bool decodeOneMap(EncryptedKeyValueMap& dictionary, size_t position, bool greedy, const CipherStatus& status);

private:
    void decodeOneMapInto(KeyValueMap& dictionary, size_t position);
    void decodeOneMapInto(EncryptedKeyValueMap& dictionary, size_t position, const CipherStatus& status);
    // Bytes of the records of the decrypted copies.
    static uint64_t prepareEncodeItems(const EncryptedKeyValueMap& dictionary);
    static void writeRootObject(PBWriter& writer, const EncryptedKeyValueMap& dictionary, uint64_t itemsSize);

    const ValueBuffer* m_inputBuffer;
    const AesCfbCipher* m_crypter;
    std::unique_ptr<PBReader> m_inputData;
};

}  // namespace ostra
