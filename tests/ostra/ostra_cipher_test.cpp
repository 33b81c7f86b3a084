/*
 * Checks a 128-bit AES-CFB stream cipher and the classes that read and reference encrypted records
 * on top of it. The cipher tests compare it with a published example and with OpenSSL, then cover
 * saving, cloning, rewinding and skipping its state. The record tests write a plain payload with
 * PBWriter, encrypt it as one continuous stream in buildPayload and decode it again through
 * decodeAll. Short values come back decrypted, long ones as an offset plus the cipher status at
 * the record's start, which decryptValue resolves later. A cipher moves along with each call, so a
 * test that encrypts and then reads with the same object has to reset it to the starting vector,
 * or start from a saved status.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ostra/AesCfbCipher.h"
#include "ostra/CipherStatus.h"
#include "ostra/EncryptedValueLocator.h"
#include "ostra/PBDecryptingReader.h"
#include "ostra/PBUtility.h"
#include "ostra/PBWriter.h"
#include "ostra/ValueBuffer.h"

namespace {

using ostra::AesCfbCipher;
using ostra::CipherStatus;
using ostra::EncryptedKeyValueMap;
using ostra::EncryptedValueLocator;
using ostra::PBDecryptingReader;
using ostra::ValueBuffer;
using Bytes = std::vector<uint8_t>;

// Takes two digits per byte; a single digit left over at the end is dropped, so the literals need
// an even length.
Bytes fromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The output of std::mt19937 for a given seed is fixed by the C++ standard, so a failing case
// repeats with the same bytes. Callers use different seeds to keep keys, vectors and texts
// unrelated.
Bytes randomBytes(size_t length, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(length);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

const Bytes kNistKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistIv = fromHex("000102030405060708090a0b0c0d0e0f");

// The stream OpenSSL's own CFB-128 gives, as an independent reference.
Bytes referenceCfb(const Bytes& key16, const Bytes& iv16, const Bytes& input, bool encrypt) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // EVP asks for up to one spare block of room in the output. CFB adds no padding, so the final
    // call yields nothing and the resize below brings the result back to the input's length.
    Bytes output(input.size() + 16);
    int produced = 0;
    int finalBytes = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(context, EVP_aes_128_cfb128(), nullptr, key16.data(), iv16.data(), encrypt ? 1 : 0));
    EXPECT_EQ(1, EVP_CipherUpdate(context, output.data(), &produced, input.data(), static_cast<int>(input.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(context, output.data() + produced, &finalBytes));
    EVP_CIPHER_CTX_free(context);
    output.resize(static_cast<size_t>(produced + finalBytes));
    return output;
}

// Moves the given cipher forward by the input's length. Calling it twice on one object continues
// the stream; a repeat from the start needs resetIV first.
Bytes encryptAll(AesCfbCipher& cipher, const Bytes& input) {
    Bytes output(input.size());
    EXPECT_TRUE(cipher.encrypt(input.data(), output.data(), input.size()));
    return output;
}

// Like encryptAll it advances the cipher, and it expects the stream to stand where the first input
// byte was encrypted.
Bytes decryptAll(AesCfbCipher& cipher, const Bytes& input) {
    Bytes output(input.size());
    EXPECT_TRUE(cipher.decrypt(input.data(), output.data(), input.size()));
    return output;
}

TEST(OstraCipher, KnownAnswerCfb128Aes128) {
    // NIST SP 800-38A, F.3.13 / F.3.14.
    const Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172a"
        "ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipherText = fromHex(
        "3b3fd92eb72dad20333449f8e83cfb4a"
        "c8a64537a0b3a93fcde3cdad9f1ce58b"
        "26751f67a3cbb140b1808cf187a4f4df"
        "c04b05357c5d1c0eeac4c66f9ff7f2e6");

    AesCfbCipher encryptor(kNistKey.data(), kNistKey.size(), kNistIv.data(), kNistIv.size());
    ASSERT_TRUE(encryptor.isValid());
    EXPECT_EQ(cipherText, encryptAll(encryptor, plain));

    AesCfbCipher decryptor(kNistKey.data(), kNistKey.size(), kNistIv.data(), kNistIv.size());
    EXPECT_EQ(plain, decryptAll(decryptor, cipherText));

    // In place, both ways.
    Bytes buffer = plain;
    // The pass above moved the stream on by 64 bytes, so without the reset the same text would
    // encrypt differently.
    encryptor.resetIV(kNistIv.data(), kNistIv.size());
    ASSERT_TRUE(encryptor.encrypt(buffer.data(), buffer.data(), buffer.size()));
    EXPECT_EQ(cipherText, buffer);
    decryptor.resetIV(kNistIv.data(), kNistIv.size());
    // Decrypting in place is the harder direction: CFB feeds the ciphertext back, so each
    // ciphertext byte has to be kept before the plaintext overwrites it.
    ASSERT_TRUE(decryptor.decrypt(buffer.data(), buffer.data(), buffer.size()));
    EXPECT_EQ(plain, buffer);
}

TEST(OstraCipher, MatchesReferenceForEveryLengthUpToSeveralBatches) {
    const Bytes key = randomBytes(16, 1);
    const Bytes iv = randomBytes(16, 2);
    // Past 64 blocks the decryption keystream is computed in more than one batch.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1023u, 1024u, 1025u, 1040u, 5000u}) {
        SCOPED_TRACE(length);
        // The lengths sit around the edges of a block and of a batch: 1024 bytes are exactly 64
        // blocks, 1023 and 1025 lie on either side, and 1040 is 65 blocks. The seed follows the
        // length, so each one has its own text.
        const Bytes plain = randomBytes(length, static_cast<uint32_t>(length) + 7);
        const Bytes expected = referenceCfb(key, iv, plain, true);
        AesCfbCipher encryptor(key.data(), key.size(), iv.data(), iv.size());
        EXPECT_EQ(expected, encryptAll(encryptor, plain));
        AesCfbCipher decryptor(key.data(), key.size(), iv.data(), iv.size());
        EXPECT_EQ(plain, decryptAll(decryptor, expected));
        // Both directions feed back the ciphertext, so an encryptor and a decryptor that have
        // handled the same stretch must stand in the same state.
        EXPECT_EQ(encryptor.saveStatus(), decryptor.saveStatus());
        // The position counts bytes used in the current block and returns to 0 at its end: 16
        // bytes give 0, 17 give 1 and 5000 give 8.
        EXPECT_EQ(static_cast<int32_t>(length % 16), encryptor.position());
    }
}

TEST(OstraCipher, StreamContinuesAcrossCallsOfOddLengths) {
    const Bytes key = randomBytes(16, 3);
    const Bytes plain = randomBytes(3000, 4);
    AesCfbCipher whole(key.data(), key.size());
    const Bytes expected = encryptAll(whole, plain);

    // The patterns mix parts that end inside a block, parts that complete one exactly (15 then 1),
    // an empty part, and long parts past 1024 bytes that begin at a block start or, after 15 + 1 +
    // 16 + 33 = 65 bytes, one byte into a block.
    const std::vector<std::vector<size_t>> splits = {
        {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47},
        {15, 1, 16, 33, 0, 1000, 9},
        {16, 16, 16, 48, 1100},
        {2999, 1},
    };
    for (const auto& split : splits) {
        AesCfbCipher encryptor(key.data(), key.size());
        AesCfbCipher decryptor(key.data(), key.size());
        Bytes encrypted(plain.size());
        Bytes decrypted(plain.size());
        size_t offset = 0;
        size_t part = 0;
        while (offset < plain.size()) {
            // The pattern is repeated until the text is used up and the last part is cut to what
            // is left. A zero entry does not advance the offset, so a pattern needs at least one
            // other entry for the loop to end.
            const size_t length = std::min(split[part++ % split.size()], plain.size() - offset);
            ASSERT_TRUE(encryptor.encrypt(plain.data() + offset, encrypted.data() + offset, length));
            // Decrypt in place, chunk by chunk.
            std::memcpy(decrypted.data() + offset, expected.data() + offset, length);
            // The input comes from the reference ciphertext and not from this loop's own
            // encryptor, so an error in one direction cannot cancel out an error in the other.
            ASSERT_TRUE(decryptor.decrypt(decrypted.data() + offset, decrypted.data() + offset, length));
            offset += length;
        }
        EXPECT_EQ(expected, encrypted);
        EXPECT_EQ(plain, decrypted);
        EXPECT_EQ(whole.saveStatus(), encryptor.saveStatus());
        EXPECT_EQ(whole.saveStatus(), decryptor.saveStatus());
    }
}

TEST(OstraCipher, SavedStatusAndCloneContinueIdentically) {
    const Bytes key = randomBytes(16, 5);
    const Bytes plain = randomBytes(400, 6);
    AesCfbCipher owner(key.data(), key.size());
    const Bytes expected = encryptAll(owner, plain);

    // Steps of 7 share no factor with 16, so the splits pass through all sixteen positions within
    // a block: 0, 7, 14, 5, 12 and so on.
    for (size_t split = 0; split <= plain.size(); split += 7) {
        SCOPED_TRACE(split);
        AesCfbCipher first(key.data(), key.size());
        Bytes head(split);
        ASSERT_TRUE(first.encrypt(plain.data(), head.data(), split));
        const CipherStatus status = first.saveStatus();
        EXPECT_EQ(static_cast<uint8_t>(split % 16), status.m_position);

        // The clone takes its key from the first cipher and its place in the stream from the
        // status, so it can continue from any saved point without replaying what came before.
        AesCfbCipher encryptingClone(first, status);
        ASSERT_TRUE(encryptingClone.isValid());
        EXPECT_TRUE(encryptingClone.isClone());
        Bytes tail(plain.size() - split);
        ASSERT_TRUE(encryptingClone.encrypt(plain.data() + split, tail.data(), tail.size()));
        EXPECT_EQ(Bytes(expected.begin() + static_cast<long>(split), expected.end()), tail);

        // The same status serves decryption, because a status does not record a direction.
        AesCfbCipher decryptingClone(first, status);
        Bytes back(tail.size());
        ASSERT_TRUE(decryptingClone.decrypt(tail.data(), back.data(), back.size()));
        EXPECT_EQ(Bytes(plain.begin() + static_cast<long>(split), plain.end()), back);

        // The owner itself goes on unchanged by its clones.
        EXPECT_EQ(status, first.saveStatus());
        AesCfbCipher restored(key.data(), key.size());
        // A status carries the place in the stream but not the key, so a separately built cipher
        // can take it over if it was given the same key.
        ASSERT_TRUE(restored.restoreStatus(status));
        Bytes again(tail.size());
        ASSERT_TRUE(restored.encrypt(plain.data() + split, again.data(), again.size()));
        EXPECT_EQ(tail, again);
    }
}

TEST(OstraCipher, CloneOutlivesItsOwner) {
    const Bytes key = randomBytes(16, 7);
    const Bytes plain = randomBytes(100, 8);
    AesCfbCipher reference(key.data(), key.size());
    const Bytes expected = encryptAll(reference, plain);

    auto owner = std::make_unique<AesCfbCipher>(key.data(), key.size());
    // The clone must not depend on the owner's key data staying alive. It starts from the owner's
    // initial status, so it has to produce the whole reference stream after the owner is gone.
    AesCfbCipher clone(*owner, owner->saveStatus());
    owner.reset();
    EXPECT_EQ(expected, encryptAll(clone, plain));
}

TEST(OstraCipher, RewindRecoversEveryEarlierStatus) {
    const Bytes key = randomBytes(16, 9);
    const Bytes iv = randomBytes(16, 10);
    const Bytes plain = randomBytes(200, 11);
    AesCfbCipher cipher(key.data(), key.size(), iv.data(), iv.size());
    // statusAt[n] is the status after n bytes, beginning with the one before the first byte. For
    // 200 bytes that gives the entries 0 to 200.
    std::vector<CipherStatus> statusAt{cipher.saveStatus()};
    Bytes encrypted(plain.size());
    // One byte per call makes a status available at each offset, which gives every rewind below a
    // true value to be compared with.
    for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_TRUE(cipher.encrypt(&plain[i], &encrypted[i], 1));
        statusAt.push_back(cipher.saveStatus());
    }

    // From every stop (any position in a block, including block starts), back to every earlier
    // offset, including the start of the stream; for the owner and for a clone made at the stop
    // (which never saw the keystream before it).
    for (size_t end = 0; end <= plain.size(); ++end) {
        // The clone is built just once per stop and used for all its rewinds, so a rewind that
        // moved the cipher itself would spoil the ones after it.
        AesCfbCipher atEnd(cipher, statusAt[end]);
        for (size_t start = 0; start <= end; ++start) {
            CipherStatus rewound;
            ASSERT_TRUE(atEnd.rewindStatus(&encrypted[start], &plain[start], end - start, rewound))
                << start << ".." << end;
            ASSERT_EQ(statusAt[start], rewound) << start << ".." << end;
        }
    }
}

TEST(OstraCipher, RewindOfADecryptingStream) {
    const Bytes key = randomBytes(16, 12);
    const Bytes plain = randomBytes(333, 13);
    AesCfbCipher encryptor(key.data(), key.size());
    const CipherStatus start = encryptor.saveStatus();
    Bytes encrypted(plain.size());
    // 100 bytes are six blocks and 4 bytes, so the status saved next lies inside a block.
    ASSERT_TRUE(encryptor.encrypt(plain.data(), encrypted.data(), 100));
    const CipherStatus at100 = encryptor.saveStatus();
    ASSERT_TRUE(encryptor.encrypt(plain.data() + 100, encrypted.data() + 100, plain.size() - 100));

    AesCfbCipher decryptor(key.data(), key.size());
    const Bytes decrypted = decryptAll(decryptor, encrypted);
    ASSERT_EQ(plain, decrypted);
    CipherStatus rewound;
    // Rewinding needs both the ciphertext and the plaintext of the stretch being given back. Here
    // the last 233 of 333 bytes are undone, which must lead to the status at 100.
    ASSERT_TRUE(decryptor.rewindStatus(encrypted.data() + 100, decrypted.data() + 100, plain.size() - 100, rewound));
    EXPECT_EQ(at100, rewound);
    // Undoes the whole stream from its end again, so the rewind above must have reported a status
    // without moving the decryptor.
    ASSERT_TRUE(decryptor.rewindStatus(encrypted.data(), decrypted.data(), plain.size(), rewound));
    EXPECT_EQ(start, rewound);
    // Nothing to give back: the current status.
    ASSERT_TRUE(decryptor.rewindStatus(nullptr, nullptr, 0, rewound));
    EXPECT_EQ(decryptor.saveStatus(), rewound);
}

TEST(OstraCipher, SkipLeavesTheStreamWhereDecryptingWould) {
    const Bytes key = randomBytes(16, 14);
    const Bytes plain = randomBytes(2000, 15);
    AesCfbCipher encryptor(key.data(), key.size());
    const Bytes encrypted = encryptAll(encryptor, plain);

    for (size_t from : {0u, 3u, 16u, 21u}) {
        // The sums reach block ends as well as places inside blocks: 3 + 12 stops one byte short
        // of a block, 3 + 13 fills it, and 21 + 27 = 48 ends the third. 1500 covers a long run.
        for (size_t length : {0u, 1u, 12u, 13u, 16u, 27u, 32u, 45u, 1500u}) {
            SCOPED_TRACE(std::to_string(from) + "+" + std::to_string(length));
            AesCfbCipher decrypting(key.data(), key.size());
            AesCfbCipher skipping(key.data(), key.size());
            Bytes scratch(from + length);
            ASSERT_TRUE(decrypting.decrypt(encrypted.data(), scratch.data(), from + length));
            ASSERT_TRUE(skipping.decrypt(encrypted.data(), scratch.data(), from));
            // Skipping produces no plaintext but still needs the ciphertext, because the stream
            // state after the gap depends on it.
            ASSERT_TRUE(skipping.skip(encrypted.data() + from, length));
            EXPECT_EQ(decrypting.saveStatus(), skipping.saveStatus());
        }
    }
}

TEST(OstraCipher, KeyTakesTheFirstSixteenBytesZeroPadded) {
    const Bytes plain = randomBytes(64, 16);
    const Bytes iv = randomBytes(16, 17);
    // Builds a new cipher for each key, so every result starts from the same vector and differs by
    // the key alone.
    auto encryptWith = [&](const Bytes& key) {
        AesCfbCipher cipher(key.data(), key.size(), iv.data(), iv.size());
        return encryptAll(cipher, plain);
    };
    const Bytes key16 = randomBytes(16, 18);
    Bytes key20 = key16;
    key20.insert(key20.end(), {1, 2, 3, 4});
    Bytes otherTail20 = key16;
    otherTail20.insert(otherTail20.end(), {9, 9, 9, 9});
    EXPECT_EQ(encryptWith(key16), encryptWith(key20));
    EXPECT_EQ(encryptWith(key16), encryptWith(otherTail20));

    const Bytes key5 = {'s', 'e', 'c', 'r', 't'};
    Bytes key5Padded = key5;
    key5Padded.resize(16, 0);
    EXPECT_EQ(encryptWith(key5Padded), encryptWith(key5));
    // Comparing two outputs of the same class would not notice a shared padding error; OpenSSL,
    // given the explicitly padded key, settles that the zeros go at the end.
    EXPECT_EQ(referenceCfb(key5Padded, iv, plain, true), encryptWith(key5));

    // Every byte of the first sixteen counts.
    Bytes changed = key16;
    // Changes the last byte that still counts, which a key cut one byte too early would miss.
    changed[15] ^= 1;
    EXPECT_NE(encryptWith(key16), encryptWith(changed));
}

TEST(OstraCipher, VectorDefaultsToTheKeyAndIsZeroPadded) {
    const Bytes plain = randomBytes(50, 19);
    const Bytes key = {'k', 'e', 'y'};
    Bytes paddedKey = key;
    paddedKey.resize(16, 0);

    AesCfbCipher withoutVector(key.data(), key.size());
    // Without a vector the key takes its place, after the same padding: here k, e, y and thirteen
    // zeros serve as both.
    EXPECT_EQ(referenceCfb(paddedKey, paddedKey, plain, true), encryptAll(withoutVector, plain));

    // resetIV without a vector restarts with the key; with a short one, zero-padded.
    withoutVector.resetIV();
    EXPECT_EQ(0, withoutVector.position());
    EXPECT_EQ(referenceCfb(paddedKey, paddedKey, plain, true), encryptAll(withoutVector, plain));
    const Bytes shortVector = {1, 2, 3};
    Bytes paddedVector = shortVector;
    paddedVector.resize(16, 0);
    withoutVector.resetIV(shortVector.data(), shortVector.size());
    EXPECT_EQ(referenceCfb(paddedKey, paddedVector, plain, true), encryptAll(withoutVector, plain));

    // A vector longer than 16 bytes uses its first 16.
    Bytes longVector = randomBytes(24, 20);
    AesCfbCipher withLongVector(key.data(), key.size(), longVector.data(), longVector.size());
    // The reference takes exactly 16 bytes, so the vector is cut to the part that the cipher is
    // expected to have used.
    longVector.resize(16);
    EXPECT_EQ(referenceCfb(paddedKey, longVector, plain, true), encryptAll(withLongVector, plain));
}

TEST(OstraCipher, UnusableCiphersRefuseWork) {
    const uint8_t byte = 1;
    uint8_t out = 0;
    // Two ways to have no key: a null pointer, and a valid pointer with length 0. Either must make
    // the cipher invalid and each operation return false.
    AesCfbCipher noKey(nullptr, 0);
    AesCfbCipher emptyKey(&byte, 0);
    for (AesCfbCipher* cipher : {&noKey, &emptyKey}) {
        EXPECT_FALSE(cipher->isValid());
        EXPECT_FALSE(cipher->encrypt(&byte, &out, 1));
        EXPECT_FALSE(cipher->decrypt(&byte, &out, 1));
        EXPECT_FALSE(cipher->skip(&byte, 1));
        CipherStatus status;
        EXPECT_FALSE(cipher->rewindStatus(&byte, &byte, 1, status));
        EXPECT_FALSE(cipher->restoreStatus(CipherStatus{}));
        // A clone cannot be better than its source: even with an ordinary status it stays invalid
        // when the source has no key.
        EXPECT_FALSE(AesCfbCipher(*cipher, CipherStatus{}).isValid());
    }

    AesCfbCipher good(&byte, 1);
    CipherStatus outside;
    // Positions within a block run from 0 to 15, so 16 is the first one outside. It must be
    // refused both when cloning and when restoring, and a refused restore leaves the cipher where
    // it was.
    outside.m_position = 16;
    EXPECT_FALSE(AesCfbCipher(good, outside).isValid());
    EXPECT_FALSE(good.restoreStatus(outside));
    EXPECT_EQ(0, good.position());

    // Empty input is no work and changes nothing.
    const CipherStatus before = good.saveStatus();
    // Null pointers are allowed when the length is 0, which spares callers a special case for
    // empty buffers.
    EXPECT_TRUE(good.encrypt(nullptr, nullptr, 0));
    EXPECT_TRUE(good.decrypt(nullptr, nullptr, 0));
    EXPECT_TRUE(good.skip(nullptr, 0));
    EXPECT_EQ(before, good.saveStatus());
}

TEST(OstraCipher, RandomVectorsAreFreshEachTime) {
    std::set<Bytes> seen;
    const Bytes zero(16, 0);
    for (int i = 0; i < 64; ++i) {
        Bytes vector(16, 0);
        ASSERT_TRUE(ostra::fillRandomIV(vector.data()));
        EXPECT_NE(zero, vector);
        // insert reports false for a vector already in the set. With 128 random bits, a repeat
        // among 64 draws is far too unlikely to be chance.
        EXPECT_TRUE(seen.insert(vector).second) << "vector repeated";
    }
    EXPECT_FALSE(ostra::fillRandomIV(nullptr));
}

// ---- Reading encrypted record streams ----

struct Record {
    std::string key;
    Bytes value;  // empty: a removal
};

// A payload as the store writes it (holder, then key/value records), encrypted as one stream;
// with the cipher status at every record's start and the plaintext.
struct EncryptedPayload {
    Bytes plain;
    // Has the same length as the plain bytes, because CFB adds nothing, so an offset is valid in
    // both.
    Bytes encrypted;
    // Where each record starts, counted from the beginning of the payload and so including the
    // holder. Index i belongs to record i, in statuses too.
    std::vector<size_t> offsets;
    std::vector<CipherStatus> statuses;
    // The status after the last byte, from which an append would continue the stream.
    CipherStatus endStatus;
};

// Advances the given cipher over the whole payload and leaves it at the end, so a caller who wants
// to read with it must reset it first.
EncryptedPayload buildPayload(AesCfbCipher& cipher, const std::vector<Record>& records) {
    EncryptedPayload payload;
    // Starts with the four bytes that the holder takes as a varint. The check after writing
    // confirms this sum against the writer's real position.
    size_t total = 4;
    for (const auto& record : records) {
        total += ostra::varint32Size(static_cast<uint32_t>(record.key.size())) + record.key.size() +
                 ostra::varint32Size(static_cast<uint32_t>(record.value.size())) + record.value.size();
    }
    payload.plain.resize(total);
    ostra::PBWriter writer(payload.plain.data(), payload.plain.size());
    writer.writeUInt32(ostra::kItemSizeHolder);
    for (const auto& record : records) {
        payload.offsets.push_back(writer.position());
        writer.writeString(record.key);
        // A removal is written the same way with an empty value, so its record ends in a single
        // length byte of 0.
        writer.writeData(ValueBuffer(record.value.data(), record.value.size()));
    }
    EXPECT_EQ(total, writer.position());

    // Encrypted record by record, as appends continue the stream.
    payload.encrypted.resize(total);
    size_t done = 0;
    // Runs once more than there are records. The first piece is the holder, up to the first
    // record; each later piece is one record, and the last one ends at the total.
    for (size_t i = 0; i <= payload.offsets.size(); ++i) {
        const size_t end = i < payload.offsets.size() ? payload.offsets[i] : total;
        EXPECT_TRUE(cipher.encrypt(&payload.plain[done], &payload.encrypted[done], end - done));
        done = end;
        // Saved after the bytes before record i and before its own, which is the status needed to
        // decrypt from that record's start.
        if (i < payload.offsets.size()) payload.statuses.push_back(cipher.saveStatus());
    }
    payload.endStatus = cipher.saveStatus();
    return payload;
}

// Decodes a payload as the encrypted loader does: short values decrypted, long ones referenced.
EncryptedKeyValueMap decodeAll(const Bytes& encrypted, const AesCfbCipher& cipher, const CipherStatus& start,
                               size_t position, CipherStatus* endStatus = nullptr) {
    EncryptedKeyValueMap map;
    PBDecryptingReader reader(encrypted.data(), encrypted.size(), cipher, start, position);
    // The holder stands just at the beginning of a payload. A partial load starts at a record,
    // where reading a holder would swallow that record's key length.
    if (position == 0) reader.readVarint32();
    while (!reader.isAtEnd()) {
        size_t offset = 0;
        const std::string key = reader.readKey(offset);
        const size_t length = reader.readValueLength();
        // A zero length marks a removal. Records are applied in file order, so it cancels earlier
        // values for the key, and a later record can bring the key back.
        if (length == 0) {
            map.erase(key);
        } else if (length < EncryptedValueLocator::kReferenceThreshold) {
            const ValueBuffer value = reader.readRawData(length);
            map[key] = EncryptedValueLocator(value.getPtr(), static_cast<uint32_t>(value.length()));
        } else {
            CipherStatus status;
            // Asked for before the seek: the reader knows the status just for a limited stretch
            // behind its position, and skipping a long value would push the record's start out of
            // it.
            EXPECT_TRUE(reader.statusAt(offset, status));
            EXPECT_TRUE(EncryptedValueLocator::fitsReference(key.size(), length, offset));
            reader.seek(length);
            // The entry keeps the start of the record and not of the value, so a later read passes
            // through the header and can compare the sizes stated there.
            map[key] = EncryptedValueLocator(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(length),
                                             static_cast<uint32_t>(offset), status);
        }
    }
    if (endStatus != nullptr) {
        // The status at the reader's final position is where new records would continue the
        // stream.
        EXPECT_TRUE(reader.statusAt(reader.position(), *endStatus));
    }
    return map;
}

// Copies the bytes out, so the result stays usable after a temporary buffer is gone.
Bytes bytesOf(const ValueBuffer& buffer) {
    auto begin = static_cast<const uint8_t*>(buffer.getPtr());
    return Bytes(begin, begin + buffer.length());
}

std::vector<Record> sampleRecords() {
    std::vector<Record> records;
    // The sizes surround the two limits of an entry: 27 bytes still fit inline and 28 do not; 255
    // are held decrypted and 256 are referenced.
    const size_t sizes[] = {1, 2, 26, 27, 28, 200, 255, 256, 257, 1000, 5000};
    uint32_t seed = 100;
    for (size_t size : sizes) {
        records.push_back({"key" + std::to_string(size), randomBytes(size, seed++)});
    }
    records.push_back({std::string(300, 'k'), randomBytes(40, seed++)});  // a long key
    records.push_back({"key2", {}});                                        // removed again
    records.push_back({"key1", randomBytes(3, seed++)});                    // replaced
    records.push_back({"key256", randomBytes(600, seed++)});                // replaced, still long
    return records;
}

TEST(OstraDecryptingReader, ReadsKeysValuesAndStatusesOfAnEncryptedRecordStream) {
    const Bytes key = randomBytes(16, 30);
    Bytes iv(16);
    ASSERT_TRUE(ostra::fillRandomIV(iv.data()));
    AesCfbCipher cipher(key.data(), key.size(), iv.data(), iv.size());
    const auto records = sampleRecords();
    const EncryptedPayload payload = buildPayload(cipher, records);

    // Building the payload left the cipher at the end of the stream; reading has to begin from the
    // vector it was encrypted with.
    cipher.resetIV(iv.data(), iv.size());
    PBDecryptingReader reader(payload.encrypted.data(), payload.encrypted.size(), cipher, cipher.saveStatus());
    EXPECT_EQ(static_cast<int32_t>(ostra::kItemSizeHolder), reader.readVarint32());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].key);
        size_t offset = 0;
        EXPECT_EQ(records[i].key, reader.readKey(offset));
        EXPECT_EQ(payload.offsets[i], offset);
        const size_t length = reader.readValueLength();
        ASSERT_EQ(records[i].value.size(), length);
        CipherStatus status;
        // The status is fetched after the whole header has been read. For the 300-byte key the
        // record's start then lies 2 + 300 + 1 = 303 bytes back, so the reader has to cover a long
        // header as well.
        ASSERT_TRUE(reader.statusAt(offset, status));
        EXPECT_EQ(payload.statuses[i], status);
        // Alternates between decrypting and skipping values, so each header is read after one or
        // the other; a skip that left the stream state wrong would garble the next key.
        if (i % 2 == 0) {
            EXPECT_EQ(records[i].value, bytesOf(reader.readRawData(length)));
        } else {
            reader.seek(length);  // long skips do not decrypt, the stream still follows
        }
    }
    EXPECT_TRUE(reader.isAtEnd());
    CipherStatus end;
    ASSERT_TRUE(reader.statusAt(reader.position(), end));
    EXPECT_EQ(payload.endStatus, end);
}

TEST(OstraDecryptingReader, DecodedEntriesGiveBackTheirValues) {
    const Bytes key = randomBytes(16, 31);
    AesCfbCipher cipher(key.data(), key.size());
    const auto records = sampleRecords();
    const EncryptedPayload payload = buildPayload(cipher, records);

    // Replays the records in plain form by the same rules, the last one for a key winning and an
    // empty value removing it.
    std::map<std::string, Bytes> expected;
    for (const auto& record : records) {
        if (record.value.empty()) expected.erase(record.key);
        else expected[record.key] = record.value;
    }

    cipher.resetIV();
    CipherStatus endStatus;
    const EncryptedKeyValueMap map = decodeAll(payload.encrypted, cipher, cipher.saveStatus(), 0, &endStatus);
    EXPECT_EQ(payload.endStatus, endStatus);
    // Twelve different keys are written and key2 is removed, which leaves eleven; replacing key1
    // and key256 adds none.
    ASSERT_EQ(expected.size(), map.size());
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        const EncryptedValueLocator& entry = map.at(name);
        // The threshold: 255 bytes held decrypted, 256 referenced.
        const auto kind = value.size() <= EncryptedValueLocator::kInlineCapacity ? EncryptedValueLocator::kInlineValue
                          : value.size() < 256                                     ? EncryptedValueLocator::kHeapValue
                                                                                   : EncryptedValueLocator::kFileReference;
        EXPECT_EQ(kind, entry.kind());
        EXPECT_EQ(value.size(), entry.valueSize());
        // The cipher supplies the key. Where it stands in its stream does not matter here, because
        // a reference brings its own status.
        const ValueBuffer plain = entry.decryptValue(cipher, payload.encrypted.data(), payload.encrypted.size());
        EXPECT_EQ(value, bytesOf(plain));
        // A value held in the entry is lent out without a copy, so that buffer must not outlive
        // the entry. A referenced value is decrypted into a buffer of its own.
        EXPECT_EQ(!entry.isReference(), plain.isBorrowed());
    }
    EXPECT_EQ(EncryptedValueLocator::kHeapValue, map.at("key255").kind());
    EXPECT_EQ(EncryptedValueLocator::kFileReference, map.at("key256").kind());
    EXPECT_EQ(EncryptedValueLocator::kInlineValue, map.at("key27").kind());
    EXPECT_EQ(EncryptedValueLocator::kHeapValue, map.at("key28").kind());

    // A reference knows its record: header = the two length varints.
    const EncryptedValueLocator& longValue = map.at("key5000");
    // For key5000 the key has 7 bytes, its length takes one varint byte and the value length 5000
    // takes two, which makes a record of 3 + 7 + 5000 = 5010 bytes.
    EXPECT_EQ(7u, longValue.keySize());
    EXPECT_EQ(1u + 2u, longValue.headerSize());
    EXPECT_EQ(3u + 7u + 5000u, longValue.recordSize());
}

TEST(OstraDecryptingReader, PartialLoadContinuesFromARecordStart) {
    const Bytes key = randomBytes(16, 32);
    AesCfbCipher cipher(key.data(), key.size());
    const auto records = sampleRecords();
    const EncryptedPayload payload = buildPayload(cipher, records);

    // From the 8th record on, with the stream's status there, as a partial load does.
    const size_t from = 7;
    const EncryptedKeyValueMap map =
        decodeAll(payload.encrypted, cipher, payload.statuses[from], payload.offsets[from]);
    // Built from the later records alone. The removal of key2 then meets a key that was never
    // loaded and must simply have no effect.
    std::map<std::string, Bytes> expected;
    for (size_t i = from; i < records.size(); ++i) {
        if (records[i].value.empty()) expected.erase(records[i].key);
        else expected[records[i].key] = records[i].value;
    }
    ASSERT_EQ(expected.size(), map.size());
    for (const auto& [name, value] : expected) {
        // Offsets count from the start of the payload even after a partial load, so the references
        // are resolved against the complete encrypted bytes.
        EXPECT_EQ(value, bytesOf(map.at(name).decryptValue(cipher, payload.encrypted.data(), payload.encrypted.size())))
            << name;
    }
}

TEST(OstraDecryptingReader, ReadsNumbersStringsAndDataThroughTheStream) {
    Bytes plain(64);
    ostra::PBWriter writer(plain.data(), plain.size());
    // A negative int32 is extended to 64 bits before it is written, hence ten varint bytes. The
    // five-byte form on the next line must decode to the same -1.
    writer.writeInt32(-1);  // 10 bytes
    writer.writeRawData("\xff\xff\xff\xff\x0f", 5);  // -1 in five bytes
    writer.writeVarint32(300);
    writer.writeBool(true);
    writer.writeDouble(-2.5);
    writer.writeString("hello");
    writer.writeData(ValueBuffer("\x00\x01\x02", 3));
    // The content takes 10 + 5 + 2 + 1 + 8 + 6 + 4 = 36 bytes; the rest of the 64 is cut off so
    // that the reader ends exactly after the last item.
    plain.resize(writer.position());

    const Bytes key = {'k'};
    for (size_t lead : {0u, 5u, 15u}) {  // different block alignments of the same content
        SCOPED_TRACE(lead);
        // The filler shifts the content against the cipher's blocks: with 15 bytes, the first
        // content byte is the last of a block and the double falls at another place than with 0 or
        // 5.
        Bytes stream(lead, 0xAA);
        stream.insert(stream.end(), plain.begin(), plain.end());
        AesCfbCipher cipher(key.data(), key.size());
        Bytes encrypted = encryptAll(cipher, stream);
        cipher.resetIV();
        PBDecryptingReader reader(encrypted.data(), encrypted.size(), cipher, cipher.saveStatus());
        reader.seek(lead);
        EXPECT_EQ(-1, reader.readInt32());
        EXPECT_EQ(-1, reader.readVarint32());
        EXPECT_EQ(300, reader.readVarint32());
        EXPECT_TRUE(reader.readBool());
        EXPECT_EQ(-2.5, reader.readDouble());
        EXPECT_EQ("hello", reader.readString());
        EXPECT_EQ(Bytes({0, 1, 2}), bytesOf(reader.readData()));
        EXPECT_TRUE(reader.isAtEnd());
        EXPECT_EQ(0u, reader.bytesLeft());
    }
}

template <typename Exception>
void expectThrows(const std::function<void()>& call, const std::string& text) {
    // Both the type and the exact text are checked. A derived exception type would be accepted
    // too, and any other type is reported as a failure instead of ending the test.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const Exception& error) {
        EXPECT_EQ(text, error.what());
    } catch (...) {
        ADD_FAILURE() << "other exception, expected: " << text;
    }
}

TEST(OstraDecryptingReader, ErrorsCarryTheCoderTexts) {
    const Bytes key = {'k', 'e', 'y'};
    // Each case: plaintext, then what reading it does.
    auto readerOver = [&](const Bytes& plain, Bytes& encrypted) {
        AesCfbCipher cipher(key.data(), key.size());
        encrypted = encryptAll(cipher, plain);
        cipher.resetIV();
        // The reader works on the caller's encrypted bytes, which therefore have to stay alive and
        // unchanged while it is in use. The cipher ends with this function, so the reader must not
        // need it afterwards.
        return std::make_unique<PBDecryptingReader>(encrypted.data(), encrypted.size(), cipher, cipher.saveStatus());
    };
    Bytes encrypted;

    auto reader = readerOver({1, 2, 3}, encrypted);
    reader->seek(3);
    expectThrows<std::out_of_range>([&] { reader->readRawByte(); }, "reach end, m_position: 3, m_size: 3");

    // Each 0xFF byte says that another one follows, so after ten of them the varint has still not
    // ended and is reported as malformed.
    reader = readerOver(Bytes(10, 0xFF), encrypted);
    expectThrows<std::invalid_argument>([&] { reader->readVarint32(); }, "InvalidProtocolBuffer malformed varint32");

    reader = readerOver({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}, encrypted);  // length -1
    expectThrows<std::length_error>([&] { reader->readString(); }, "InvalidProtocolBuffer negativeSize");

    // The length byte claims five bytes but just three follow. Reading the data and reading a
    // value length must both notice this before touching the value.
    reader = readerOver({5, 'a', 'b', 'c'}, encrypted);
    expectThrows<std::out_of_range>([&] { reader->readData(); }, "InvalidProtocolBuffer truncatedMessage");
    reader = readerOver({5, 'a', 'b', 'c'}, encrypted);
    expectThrows<std::out_of_range>([&] { reader->readValueLength(); }, "InvalidProtocolBuffer truncatedMessage");

    reader = readerOver({1, 2, 3}, encrypted);
    reader->seek(1);
    // From position 1, three more bytes would end at 4 in a payload of 3. The failed seek and the
    // failed read must leave the position alone, so the next byte read is still the 2.
    expectThrows<std::out_of_range>([&] { reader->seek(3); }, "OutOfSpace");
    EXPECT_EQ(1u, reader->position());
    expectThrows<std::out_of_range>([&] { reader->readRawData(3); }, "InvalidProtocolBuffer truncatedMessage");
    EXPECT_EQ(2, reader->readRawByte());

    // The status is only known inside the kept window.
    reader = readerOver(Bytes(100, 7), encrypted);
    reader->seek(60);
    CipherStatus status;
    // After the seek to 60, offset 10 lies too far back and 61 has not been reached; the current
    // position itself can be asked for.
    EXPECT_FALSE(reader->statusAt(10, status));
    EXPECT_FALSE(reader->statusAt(61, status));
    EXPECT_TRUE(reader->statusAt(60, status));
}

TEST(OstraEncryptedValueLocator, ReferenceFailsSafelyOnWrongKeyOrShortPayload) {
    const Bytes key = randomBytes(16, 33);
    AesCfbCipher cipher(key.data(), key.size());
    // Both values are at least 256 bytes long, so both become references. Their different lengths,
    // 300 and 400, are what the relocation check at the end relies on.
    const std::vector<Record> records = {{"a", randomBytes(300, 34)}, {"b", randomBytes(400, 35)}};
    const EncryptedPayload payload = buildPayload(cipher, records);
    cipher.resetIV();
    const EncryptedKeyValueMap map = decodeAll(payload.encrypted, cipher, cipher.saveStatus(), 0);
    const EncryptedValueLocator& entry = map.at("b");
    ASSERT_TRUE(entry.isReference());
    ASSERT_EQ(records[1].value, bytesOf(entry.decryptValue(cipher, payload.encrypted.data(), payload.encrypted.size())));

    const Bytes otherKey = randomBytes(16, 36);
    // A saved status holds the rest of its block's keystream, so a header inside that block still
    // reads; what follows does not come out as the value.
    AesCfbCipher wrong(otherKey.data(), otherKey.size());
    EXPECT_NE(records[1].value, bytesOf(entry.decryptValue(wrong, payload.encrypted.data(), payload.encrypted.size())));
    // Record b is the last one and ends exactly at the payload's end, so a payload shorter by one
    // byte no longer contains it.
    EXPECT_TRUE(entry.decryptValue(cipher, payload.encrypted.data(), payload.encrypted.size() - 1).empty());
    EXPECT_TRUE(entry.decryptValue(cipher, nullptr, payload.encrypted.size()).empty());
    AesCfbCipher unusable(nullptr, 0);
    EXPECT_TRUE(entry.decryptValue(unusable, payload.encrypted.data(), payload.encrypted.size()).empty());

    // Bytes changed under the entry (the header no longer states its sizes) read as nothing.
    Bytes damaged = payload.encrypted;
    // In CFB a flipped ciphertext bit flips the same bit of the plaintext. The first byte of the
    // record is the key length, so 1 reads as 0 and the header no longer agrees with the entry.
    damaged[entry.offset()] ^= 0x01;
    EXPECT_TRUE(entry.decryptValue(cipher, damaged.data(), damaged.size()).empty());

    // Moved record: relocating to another record's place with its status reads that one's header,
    // which does not match.
    EncryptedValueLocator moved = entry;
    // Relocating succeeds because it just replaces the place and the status. The mismatch appears
    // on reading: the header found there states 300 bytes where the entry expects 400.
    ASSERT_TRUE(moved.relocate(map.at("a").offset(), map.at("a").status()));
    EXPECT_TRUE(moved.decryptValue(cipher, payload.encrypted.data(), payload.encrypted.size()).empty());
}

TEST(OstraEncryptedValueLocator, CopiesAndMovesOwnTheirBytes) {
    const Bytes small = randomBytes(10, 40);
    const Bytes medium = randomBytes(200, 41);
    CipherStatus status;
    status.m_position = 3;
    status.m_vector[0] = 9;

    // One entry of each sort: inline, on the heap, a reference, and a default one, which holds an
    // empty value.
    std::vector<EncryptedValueLocator> entries;
    entries.emplace_back(small.data(), static_cast<uint32_t>(small.size()));
    entries.emplace_back(medium.data(), static_cast<uint32_t>(medium.size()));
    entries.emplace_back(5, 1000, 4, status);
    entries.emplace_back();

    // Values held in the entry need neither a key nor a payload, so an unusable cipher and a null
    // payload are enough to read them.
    const AesCfbCipher none(nullptr, 0);
    auto plainOf = [&](const EncryptedValueLocator& entry) { return bytesOf(entry.decryptValue(none, nullptr, 0)); };

    EncryptedValueLocator copy = entries[1];
    // Different addresses show that the copy has its own heap block; sharing one would free it
    // twice.
    EXPECT_NE(entries[1].plainValue(), copy.plainValue());
    EXPECT_EQ(medium, plainOf(copy));
    EncryptedValueLocator moved = std::move(copy);
    EXPECT_EQ(medium, plainOf(moved));
    // A moved-from entry must fall back to an empty inline value, so that destroying or reading it
    // does not touch the block it gave away.
    EXPECT_EQ(EncryptedValueLocator::kInlineValue, copy.kind());
    EXPECT_EQ(0u, copy.valueSize());

    // Assigning over every kind frees or keeps nothing wrongly (the sanitizer run checks).
    for (size_t i = 0; i < entries.size(); ++i) {
        // All sixteen pairs are tried, including a kind assigned over itself, by copy and by move.
        // An assignment has to release what the target held before taking the new content.
        for (size_t j = 0; j < entries.size(); ++j) {
            EncryptedValueLocator target = entries[i];
            target = entries[j];
            EXPECT_EQ(entries[j].kind(), target.kind());
            EXPECT_EQ(entries[j].valueSize(), target.valueSize());
            EncryptedValueLocator other = entries[i];
            other = std::move(target);
            EXPECT_EQ(entries[j].kind(), other.kind());
        }
    }
    EXPECT_EQ(small, plainOf(entries[0]));
    EXPECT_EQ(EncryptedValueLocator::kFileReference, entries[2].kind());
    EXPECT_EQ(status, entries[2].status());
    EXPECT_EQ(4u, entries[2].offset());
    EXPECT_EQ(1u + 2u, entries[2].headerSize());
    EXPECT_EQ(nullptr, entries[2].plainValue());
    // An entry that holds its value has no place in the file, so relocating it is refused.
    EXPECT_FALSE(entries[0].relocate(1, status));
    EXPECT_TRUE(plainOf(entries[3]).empty());
}

TEST(OstraEncryptedValueLocator, ReferenceLimitsAreCheckedInSixtyFourBits) {
    struct Case {
        // Held as 64-bit numbers so that a case such as 2^32 reaches the check whole instead of
        // being cut to 0 on the way.
        uint64_t keySize, valueSize, offset;
        bool fits;
    };
    // The second case passes the 16-bit key size. For the large values the record adds 1 byte of
    // key length, 1 of key and 5 of value length, 7 in all: UINT32_MAX - 7 at offset 0 ends at
    // 2^32 - 1, and at offset 1 it goes one too far.
    const Case cases[] = {
        {65535, 256, 4, true},
        {65536, 256, 4, false},
        {1, UINT32_MAX, 0, false},                  // the record's end passes 32 bits
        {1, UINT32_MAX - 1 - 1 - 5, 0, true},       // ends exactly at 2^32 - 1
        {1, UINT32_MAX - 1 - 1 - 5, 1, false},
        {1, 300, uint64_t{1} << 32, false},
        {1, uint64_t{1} << 32, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fits, EncryptedValueLocator::fitsReference(c.keySize, c.valueSize, c.offset))
            << c.keySize << " " << c.valueSize << " " << c.offset;
    }
}

}  // namespace
