#pragma once

#include <cstddef>
#include <memory>

#include "ostra/PBReader.h"
#include "ostra/ValueBuffer.h"
#include "ostra/ValueLocator.h"

namespace ostra {

class AesCfbCipher;

// Turns a payload (bytes [0, actual size)) into the store's dictionary. Plain mode here; encrypted
// mode adds its own dictionary and a decrypting reader beside these (the cipher is carried, unused in
// plain mode). Nothing is thrown to the caller: a coding error is logged under "decodeOneMap" and
// the result tells whether the whole payload was decoded.
class MiniPBCoder {
public:
    // All or nothing from position 0 (the item-size holder is read and dropped): on success the
    // dictionary takes the decoded content; on error it stays exactly as it was.
    static bool decodeAllOrNothing(KeyValueMap& dictionary, const ValueBuffer& payload);
    // Greedy from a start position (0 = the holder first): records are applied to the dictionary as
    // they are read; on error everything decoded up to it stays.
    static bool decodeGreedy(KeyValueMap& dictionary, const ValueBuffer& payload, size_t position);
    // varint32 n followed by the n bytes; empty (and logged) on error.
    static ValueBuffer encodeDataWithObject(const ValueBuffer& buffer);

    explicit MiniPBCoder(const ValueBuffer* payload, AesCfbCipher* crypter = nullptr);
    ~MiniPBCoder();
    MiniPBCoder(const MiniPBCoder&) = delete;
    MiniPBCoder& operator=(const MiniPBCoder&) = delete;

    bool decodeOneMap(KeyValueMap& dictionary, size_t position, bool greedy);

private:
    void decodeOneMapInto(KeyValueMap& dictionary, size_t position);

    const ValueBuffer* m_inputBuffer;
    AesCfbCipher* m_crypter;
    std::unique_ptr<PBReader> m_inputData;
};

}  // namespace ostra
