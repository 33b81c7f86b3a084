#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ostra/CipherStatus.h"

namespace ostra {

// AES-128 in CFB-128 mode over one continuous stream. The block cipher comes from OpenSSL's EVP
// interface (single-block ECB); the feedback and the position inside a block are kept here, so a
// stream can be saved, cloned at any byte and wound back.
//
// Not for concurrent use: a cipher and its clones share key schedules, and the store serialises
// every use under its instance lock.
class AesCfbCipher {
public:
    static constexpr size_t kKeySize = 16;

    // Only the first 16 key bytes count; a shorter key is zero-padded. No key (null or empty)
    // gives an unusable cipher. The vector (up to 16 bytes, zero-padded) defaults to the key.
    AesCfbCipher(const void* key, size_t keyLength, const void* vector = nullptr, size_t vectorLength = 0);
    // A clone that continues the owner's stream from the given status; it shares the owner's key
    // schedules. A status whose position is not inside a block gives an unusable clone.
    AesCfbCipher(const AesCfbCipher& owner, const CipherStatus& status);
    ~AesCfbCipher();

    AesCfbCipher(const AesCfbCipher&) = delete;
    AesCfbCipher& operator=(const AesCfbCipher&) = delete;

    bool isValid() const { return m_schedules != nullptr; }
    bool isClone() const { return m_clone; }
    int32_t position() const { return m_position; }

    // Restarts the stream at position 0 with the given vector (up to 16 bytes, zero-padded), or
    // with the key when none is given.
    void resetIV(const void* vector = nullptr, size_t length = 0);

    // CFB-128 over the stream, continuing from the current position and vector. Input and output
    // may be the same buffer. False (and the stream unchanged in meaning) only for an unusable
    // cipher or a failing block cipher; empty input does nothing.
    bool encrypt(const void* input, void* output, size_t length);
    bool decrypt(const void* input, void* output, size_t length);
    // Moves the stream over ciphertext without producing plaintext (at most one block operation).
    bool skip(const void* ciphertext, size_t length);

    CipherStatus saveStatus() const;
    // Continues the stream from a status this cipher (or one with the same key) saved.
    bool restoreStatus(const CipherStatus& status);

    // The status the stream had `length` bytes ago. `ciphertext` and `plaintext` are those last
    // `length` bytes of the stream (ending at the current position): a CFB state is not a function
    // of the ciphertext after it alone, but with the keystream of a whole block the decryption
    // schedule recovers the ciphertext block that fed it. Going back past the start of the stream
    // gives a meaningless status.
    bool rewindStatus(const void* ciphertext, const void* plaintext, size_t length, CipherStatus& status) const;

private:
    struct KeySchedules;

    bool encryptBlocks(const uint8_t* input, uint8_t* output, size_t blocks) const;
    bool decryptBlock(const uint8_t* input, uint8_t* output) const;

    bool m_clone = false;
    int32_t m_position = 0;
    std::shared_ptr<KeySchedules> m_schedules;
    uint8_t m_key[kKeySize] = {};
    uint8_t m_vector[kCipherBlockSize] = {};
};

// Fills 16 bytes with a fresh initialisation vector from OpenSSL's random generator. False (and
// the bytes zeroed) when the generator cannot deliver; the caller must then not encrypt with it.
bool fillRandomIV(void* vector);

}  // namespace ostra
