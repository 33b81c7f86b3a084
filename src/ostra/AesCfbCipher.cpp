/*
 * Encrypts and decrypts a byte stream with AES-128 in CFB mode with whole-block feedback, built on
 * OpenSSL's raw block cipher so that the stream can be stopped, saved, skipped or rewound at any
 * byte. The state is m_position and m_vector. At position 0 the vector holds the feedback block,
 * still to be encrypted; at position p > 0 its first p bytes are ciphertext of the current block
 * and the rest is unused keystream. Every method that moves the stream keeps this rule, and a
 * CipherStatus carries the pair between ciphers with the same key. Clones share the key schedules
 * but have their own state.
 */
#include "ostra/AesCfbCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace ostra {

namespace {

constexpr size_t kBlock = kCipherBlockSize;
// Decryption keystream is computed this many blocks per block-cipher call.
constexpr size_t kBatchBlocks = 64;

// ECB gives the bare block function; the chaining is done by the methods below. Padding is
// switched off so that whole blocks in give the same number of bytes out at once. With padding on,
// a decryption update would hold back its last block and decryptBlock would get nothing.
EVP_CIPHER_CTX* makeContext(const uint8_t* key, bool forEncryption) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        return nullptr;
    }
    const int ok = forEncryption ? EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key, nullptr)
                                 : EVP_DecryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key, nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

// A source shorter than a block is filled up with zeros and a longer one is cut, so the
// destination must have room for exactly one block.
void copyPadded(uint8_t* destination, const void* source, size_t length) {
    std::memset(destination, 0, kBlock);
    if (source != nullptr && length > 0) {
        std::memcpy(destination, source, std::min(length, kBlock));
    }
}

}  // namespace

// Shared by a cipher and its clones; the last holder frees the contexts.
struct AesCfbCipher::KeySchedules {
    EVP_CIPHER_CTX* encryption = nullptr;
    EVP_CIPHER_CTX* decryption = nullptr;  // made on first need
    // Kept so that the decryption context can be made later, by whichever cipher or clone first
    // needs it.
    uint8_t key[kKeySize] = {};

    ~KeySchedules() {
        EVP_CIPHER_CTX_free(encryption);
        EVP_CIPHER_CTX_free(decryption);
        OPENSSL_cleanse(key, sizeof(key));
    }
};

// Without a key, or when the context cannot be made, the constructor returns with m_schedules
// unset. It is assigned only after the encryption context exists, so encryptBlocks can use that
// context without a null check.
AesCfbCipher::AesCfbCipher(const void* key, size_t keyLength, const void* vector, size_t vectorLength) {
    if (key == nullptr || keyLength == 0) {
        return;
    }
    copyPadded(m_key, key, keyLength);
    auto schedules = std::make_shared<KeySchedules>();
    std::memcpy(schedules->key, m_key, kKeySize);
    schedules->encryption = makeContext(m_key, true);
    if (schedules->encryption == nullptr) {
        return;
    }
    m_schedules = std::move(schedules);
    resetIV(vector, vectorLength);
}

// Continues from a saved status with the owner's key. Whole-block ECB calls leave no chaining
// state in the shared contexts, so owner and clones can take turns on them. A position outside the
// block is refused because it would index past m_vector.
AesCfbCipher::AesCfbCipher(const AesCfbCipher& owner, const CipherStatus& status) : m_clone(true) {
    if (!owner.isValid() || status.m_position >= kBlock) {
        return;
    }
    m_schedules = owner.m_schedules;
    std::memcpy(m_key, owner.m_key, kKeySize);
    m_position = status.m_position;
    std::memcpy(m_vector, status.m_vector, kBlock);
}

AesCfbCipher::~AesCfbCipher() {
    OPENSSL_cleanse(m_key, sizeof(m_key));
    OPENSSL_cleanse(m_vector, sizeof(m_vector));
}

void AesCfbCipher::resetIV(const void* vector, size_t length) {
    // Position 0 marks the vector as feedback to encrypt; leaving an old position would make the
    // next call use the new vector's bytes as keystream.
    m_position = 0;
    if (vector != nullptr && length > 0) {
        copyPadded(m_vector, vector, length);
    } else {
        std::memcpy(m_vector, m_key, kBlock);
    }
}

bool AesCfbCipher::encryptBlocks(const uint8_t* input, uint8_t* output, size_t blocks) const {
    while (blocks > 0) {
        // EVP takes its length as an int, so longer input is cut into the largest whole-block
        // pieces that fit.
        const size_t batch = std::min(blocks, static_cast<size_t>(INT_MAX / kBlock));
        int produced = 0;
        if (EVP_EncryptUpdate(m_schedules->encryption, output, &produced, input, static_cast<int>(batch * kBlock)) != 1 ||
            produced != static_cast<int>(batch * kBlock)) {
            return false;
        }
        input += batch * kBlock;
        output += batch * kBlock;
        blocks -= batch;
    }
    return true;
}

// CFB needs just the encrypting direction for both encrypt and decrypt. The inverse is used by
// rewindStatus alone, so its context is made on the first call and then kept for all holders of
// the schedules.
bool AesCfbCipher::decryptBlock(const uint8_t* input, uint8_t* output) const {
    if (m_schedules->decryption == nullptr) {
        m_schedules->decryption = makeContext(m_schedules->key, false);
        if (m_schedules->decryption == nullptr) {
            return false;
        }
    }
    int produced = 0;
    return EVP_DecryptUpdate(m_schedules->decryption, output, &produced, input, static_cast<int>(kBlock)) == 1 &&
           produced == static_cast<int>(kBlock);
}

bool AesCfbCipher::encrypt(const void* input, void* output, size_t length) {
    if (!isValid()) {
        return false;
    }
    auto in = static_cast<const uint8_t*>(input);
    auto out = static_cast<uint8_t*>(output);
    size_t position = static_cast<size_t>(m_position);
    while (length > 0) {
        // The keystream is made when a block's first byte arrives, not when the previous block
        // ends. A call that stops on a block boundary thus leaves the finished ciphertext block in
        // the vector, as position 0 requires. Twenty bytes from position 0 take 16, then a new
        // keystream block and 4 more, ending at position 4.
        if (position == 0) {
            uint8_t keystream[kBlock];
            if (!encryptBlocks(m_vector, keystream, 1)) {
                return false;
            }
            std::memcpy(m_vector, keystream, kBlock);
        }
        const size_t take = std::min(length, kBlock - position);
        for (size_t i = 0; i < take; ++i) {
            const uint8_t cipherByte = static_cast<uint8_t>(m_vector[position + i] ^ in[i]);
            // The ciphertext byte replaces the keystream byte it used up, so the vector has become
            // the next feedback block once the position wraps to 0.
            m_vector[position + i] = cipherByte;
            out[i] = cipherByte;
        }
        in += take;
        out += take;
        length -= take;
        position = (position + take) % kBlock;
        // Updated after each piece, so that the state matches the bytes already written if a later
        // block fails.
        m_position = static_cast<int32_t>(position);
    }
    return true;
}

bool AesCfbCipher::decrypt(const void* input, void* output, size_t length) {
    if (!isValid()) {
        return false;
    }
    auto in = static_cast<const uint8_t*>(input);
    auto out = static_cast<uint8_t*>(output);
    size_t position = static_cast<size_t>(m_position);

    // Finish the block under way.
    if (position != 0) {
        const size_t take = std::min(length, kBlock - position);
        for (size_t i = 0; i < take; ++i) {
            // Read before out[i] is written, since input and output may be the same buffer; the
            // vector needs the ciphertext byte, not the plaintext.
            const uint8_t cipherByte = in[i];
            out[i] = static_cast<uint8_t>(m_vector[position + i] ^ cipherByte);
            m_vector[position + i] = cipherByte;
        }
        in += take;
        out += take;
        length -= take;
        position = (position + take) % kBlock;
        m_position = static_cast<int32_t>(position);
    }

    // Whole blocks: every ciphertext block is known in advance, so their keystream is computed in
    // batches (the feedback of block i is ciphertext block i - 1).
    uint8_t feed[kBatchBlocks * kBlock];
    // The position is 0 here whenever bytes remain: the part above either completed its block or
    // used up the input.
    while (length >= kBlock) {
        const size_t blocks = std::min(length / kBlock, kBatchBlocks);
        // For three blocks C0, C1, C2 the feed is the vector, C0, C1. It is encrypted in place
        // into the three keystream blocks, and C2 becomes the new vector.
        std::memcpy(feed, m_vector, kBlock);
        std::memcpy(feed + kBlock, in, (blocks - 1) * kBlock);
        uint8_t lastCipherBlock[kBlock];
        // Saved before the XOR below, which overwrites it when decrypting in place.
        std::memcpy(lastCipherBlock, in + (blocks - 1) * kBlock, kBlock);
        if (!encryptBlocks(feed, feed, blocks)) {
            return false;
        }
        for (size_t i = 0; i < blocks * kBlock; ++i) {
            out[i] = static_cast<uint8_t>(in[i] ^ feed[i]);
        }
        std::memcpy(m_vector, lastCipherBlock, kBlock);
        in += blocks * kBlock;
        out += blocks * kBlock;
        length -= blocks * kBlock;
    }

    // The start of a last, partial block.
    if (length > 0) {
        uint8_t keystream[kBlock];
        if (!encryptBlocks(m_vector, keystream, 1)) {
            return false;
        }
        // The whole keystream block is stored, though only length bytes of it are used now: the
        // next call continues with the rest.
        std::memcpy(m_vector, keystream, kBlock);
        for (size_t i = 0; i < length; ++i) {
            const uint8_t cipherByte = in[i];
            out[i] = static_cast<uint8_t>(m_vector[i] ^ cipherByte);
            m_vector[i] = cipherByte;
        }
        m_position = static_cast<int32_t>(length);
    }
    return true;
}

// Moves the state just as decrypt would, without producing plaintext. This is cheap because the
// state depends on the ciphertext alone: however long the span, at most one block is encrypted.
bool AesCfbCipher::skip(const void* ciphertext, size_t length) {
    if (!isValid()) {
        return false;
    }
    auto in = static_cast<const uint8_t*>(ciphertext);
    size_t position = static_cast<size_t>(m_position);
    if (position != 0) {
        const size_t take = std::min(length, kBlock - position);
        std::memcpy(m_vector + position, in, take);
        in += take;
        length -= take;
        position = (position + take) % kBlock;
        m_position = static_cast<int32_t>(position);
    }
    if (length == 0) {
        return true;
    }
    // Only the last whole ciphertext block feeds what follows.
    const size_t blocks = length / kBlock;
    if (blocks > 0) {
        std::memcpy(m_vector, in + (blocks - 1) * kBlock, kBlock);
        in += blocks * kBlock;
        length -= blocks * kBlock;
    }
    // Ending inside a block needs that block's keystream for the bytes after it. Forty bytes from
    // position 0 copy the second block, encrypt it, lay 8 ciphertext bytes over the result and end
    // at position 8.
    if (length > 0) {
        uint8_t keystream[kBlock];
        if (!encryptBlocks(m_vector, keystream, 1)) {
            return false;
        }
        std::memcpy(m_vector, keystream, kBlock);
        std::memcpy(m_vector, in, length);
        m_position = static_cast<int32_t>(length);
    }
    return true;
}

CipherStatus AesCfbCipher::saveStatus() const {
    CipherStatus status;
    status.m_position = static_cast<uint8_t>(m_position);
    std::memcpy(status.m_vector, m_vector, kBlock);
    return status;
}

// A refused status leaves the cipher's own state unchanged.
bool AesCfbCipher::restoreStatus(const CipherStatus& status) {
    if (!isValid() || status.m_position >= kBlock) {
        return false;
    }
    m_position = status.m_position;
    std::memcpy(m_vector, status.m_vector, kBlock);
    return true;
}

// Computes the state the stream had length bytes ago without changing the cipher. The two buffers
// must hold exactly the last length bytes processed, as ciphertext and plaintext, and must not
// reach back past the stream's start; neither is checked. Going back to the very start yields the
// initial vector. On failure status is not written.
bool AesCfbCipher::rewindStatus(const void* ciphertext, const void* plaintext, size_t length,
                                CipherStatus& status) const {
    if (!isValid()) {
        return false;
    }
    auto cipherBytes = static_cast<const uint8_t*>(ciphertext);
    auto plainBytes = static_cast<const uint8_t*>(plaintext);
    const size_t position = static_cast<size_t>(m_position);

    // Inside the current block: the bytes given back turn from ciphertext into keystream again.
    // (Back to the block's start the vector must become the feedback block itself, below.)
    if (length < position || length == 0) {
        status = saveStatus();
        const size_t target = position - length;
        for (size_t i = 0; i < length; ++i) {
            // Ciphertext XOR plaintext is the keystream byte. From position 10 with length 4 the
            // target is 6, and bytes 6 to 9 become keystream again.
            status.m_vector[target + i] = static_cast<uint8_t>(cipherBytes[i] ^ plainBytes[i]);
        }
        status.m_position = static_cast<uint8_t>(target);
        return true;
    }

    // Span offsets below are relative to the first byte given back. The current block starts at
    // `before`; the target lies `target` bytes into its block.
    const size_t before = length - position;
    // With position 5 and length 25, before is 20 and target is (16 - 4) % 16 = 12: the span opens
    // with the last 4 bytes of one block, and the next block starts at offset fed = 4.
    const size_t target = (kBlock - before % kBlock) % kBlock;
    // The ciphertext block in front of block `fed` is what the target needs: the target's own
    // block when it lies inside one (target > 0), the block before it when it starts one.
    const size_t fed = target == 0 ? 0 : kBlock - target;
    uint8_t feedback[kBlock];
    if (fed == before && position == 0) {
        // The current block has not begun: the vector is that ciphertext block already.
        std::memcpy(feedback, m_vector, kBlock);
    } else {
        uint8_t keystream[kBlock];
        // If block fed is the current, unfinished one, the span covers just its first position
        // bytes; the rest of its keystream is still unused in m_vector.
        const size_t known = fed == before ? position : kBlock;
        for (size_t i = 0; i < known; ++i) {
            keystream[i] = static_cast<uint8_t>(cipherBytes[fed + i] ^ plainBytes[fed + i]);
        }
        for (size_t i = known; i < kBlock; ++i) {
            keystream[i] = m_vector[i];
        }
        // The keystream of block fed is the encryption of the ciphertext block before it, so
        // decrypting it recovers that block, even the bytes that lie ahead of the span.
        if (!decryptBlock(keystream, feedback)) {
            return false;
        }
    }
    if (target == 0) {
        std::memcpy(status.m_vector, feedback, kBlock);
    } else {
        // The bytes before the target stay ciphertext; those from the target on become keystream,
        // taken from the start of the span.
        std::memcpy(status.m_vector, feedback, target);
        for (size_t i = target; i < kBlock; ++i) {
            status.m_vector[i] = static_cast<uint8_t>(cipherBytes[i - target] ^ plainBytes[i - target]);
        }
    }
    status.m_position = static_cast<uint8_t>(target);
    return true;
}

// The buffer must have room for a whole cipher block.
bool fillRandomIV(void* vector) {
    if (vector == nullptr) {
        return false;
    }
    if (RAND_bytes(static_cast<unsigned char*>(vector), static_cast<int>(kCipherBlockSize)) != 1) {
        // After a failure the buffer holds zeros, so the return value is what tells the caller
        // that no vector was drawn.
        std::memset(vector, 0, kCipherBlockSize);
        return false;
    }
    return true;
}

}  // namespace ostra
