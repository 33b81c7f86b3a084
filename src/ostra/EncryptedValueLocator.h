#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "ostra/CipherStatus.h"
#include "ostra/ValueBuffer.h"

namespace ostra {

class AesCfbCipher;

// The latest value of a key in an encrypted store. Short values are held decrypted (inline up to
// 27 bytes, else in an owned heap block); long ones stay in the file as a reference to their record
// with the cipher status at the record's start, and are decrypted on each read.
class EncryptedValueLocator {
public:
    enum Kind : uint8_t { kInlineValue = 0, kHeapValue = 1, kFileReference = 2 };

    static constexpr size_t kInlineCapacity = 27;
    // Values of this many bytes or more are kept as file references.
    static constexpr size_t kReferenceThreshold = 256;

    // An empty inline value.
    EncryptedValueLocator() noexcept;
    // A decrypted copy of the value bytes (kind 0 up to 27 bytes, else kind 1). Throws
    // std::bad_alloc when the heap block cannot be had.
    EncryptedValueLocator(const void* value, uint32_t length);
    // A reference to the record at `offset` whose key and value have these sizes (kind 2);
    // `status` is the cipher's status at the record's start. The sizes must pass fitsReference().
    EncryptedValueLocator(uint32_t keySize, uint32_t valueSize, uint32_t offset, const CipherStatus& status);

    EncryptedValueLocator(const EncryptedValueLocator& other);
    EncryptedValueLocator(EncryptedValueLocator&& other) noexcept;
    EncryptedValueLocator& operator=(const EncryptedValueLocator& other);
    EncryptedValueLocator& operator=(EncryptedValueLocator&& other) noexcept;
    ~EncryptedValueLocator();

    // Whether a record of these sizes at this offset can be referenced: a 16-bit key size, and the
    // value size and the record's end within 32 bits (checked in 64 bits).
    static bool fitsReference(uint64_t keySize, uint64_t valueSize, uint64_t offset);

    Kind kind() const { return static_cast<Kind>(m_inline.kind); }
    bool isReference() const { return kind() == kFileReference; }
    uint32_t valueSize() const;

    // Kinds 0 and 1: the decrypted bytes (valueSize() of them); null for kind 2.
    const uint8_t* plainValue() const;

    // Kind 2 only (0 / an empty status otherwise). The header size is
    // varint32Size(key size) + varint32Size(value size); the record is header + key + value.
    uint8_t headerSize() const { return isReference() ? m_reference.headerSize : 0; }
    uint16_t keySize() const { return isReference() ? m_reference.keySize : 0; }
    uint32_t offset() const { return isReference() ? m_reference.offset : 0; }
    uint64_t recordSize() const;
    CipherStatus status() const { return isReference() ? m_reference.status : CipherStatus{}; }
    // After a rewrite moved the record (kind 2 only; false otherwise).
    bool relocate(uint32_t offset, const CipherStatus& status);

    // The plain value bytes: kinds 0 and 1 a view of the bytes held here (valid while this entry
    // lives unchanged); kind 2 a new buffer, decrypted from the payload by a clone of `cipher`
    // started at the saved status. Empty when the record lies outside the payload, its decrypted
    // header does not match the sizes recorded here (wrong key, damaged or moved data), or the
    // cipher fails. The record is read out of the payload (mapped memory) under the fault guard:
    // when touching it faults (the file was cut short behind the mapping), the result is empty
    // and *faulted, when given, is set.
    ValueBuffer decryptValue(const AesCfbCipher& cipher, const void* payload, size_t payloadSize,
                             bool* faulted = nullptr) const;
    // Kind 2: whether the record's decrypted header states the sizes recorded here (see
    // decryptValue; a fault counts as no match); true for kinds 0 and 1, which hold their bytes.
    bool matchesRecord(const AesCfbCipher& cipher, const void* payload, size_t payloadSize) const;

private:
    // Decrypts the record's header with a clone standing at its start; record moves past it.
    bool decryptHeader(AesCfbCipher& clone, const uint8_t*& record) const;
    // The first `length` bytes of the record, copied out of the payload under the fault guard.
    // False when touching them faulted; throws std::runtime_error when the copy cannot be had.
    bool copyRecord(const void* payload, uint64_t length, ValueBuffer& copy) const;
    void release() noexcept;
    void copyFrom(const EncryptedValueLocator& other);
    void takeFrom(EncryptedValueLocator& other) noexcept;

    // Every form starts with its kind byte.
    union {
        struct {
            uint8_t kind;
            uint8_t length;
            uint8_t bytes[kInlineCapacity];
        } m_inline;
        struct {
            uint8_t kind;
            uint32_t length;
            uint8_t* bytes;
        } m_heap;
        struct {
            uint8_t kind;
            uint8_t headerSize;
            uint16_t keySize;
            uint32_t valueSize;
            uint32_t offset;
            CipherStatus status;
        } m_reference;
    };
};

// The encrypted-mode dictionary: key to its latest value.
using EncryptedKeyValueMap = std::unordered_map<std::string, EncryptedValueLocator>;

}  // namespace ostra
