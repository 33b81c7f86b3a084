/*
 * Holds a value in one of three forms that share the same bytes and are told apart by the leading
 * kind byte: inline, in an owned heap block, or as a reference to an encrypted record. The plain
 * forms are read straight from the object. A reference is read by checking its range, copying the
 * record out of the payload, then running a cipher clone from the saved status over key size, key,
 * value size and value, in that order. Moves transfer the raw bytes and reset the source, so a
 * heap block keeps a single owner.
 */
#include "ostra/EncryptedValueLocator.h"

#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "ostra/AesCfbCipher.h"
#include "ostra/MemoryFile.h"
#include "ostra/PBUtility.h"

namespace ostra {

namespace {

// Canonical varint32 bytes of value; returns their count.
size_t encodeVarint32(uint32_t value, uint8_t* out) {
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 gives
    // 0xAC 0x02.
    size_t count = 0;
    while (value >= 0x80) {
        out[count++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[count++] = static_cast<uint8_t>(value);
    return count;
}

// Decrypts the next bytes of the stream and tells whether they are the expected ones.
bool decryptsTo(AesCfbCipher& cipher, const uint8_t* cipherText, const uint8_t* expected, size_t length) {
    // Callers pass varint32 encodings of at most five bytes, so eight are enough. The cipher
    // advances even when the comparison fails, so a clone is of no use after a mismatch.
    uint8_t scratch[8];
    return cipher.decrypt(cipherText, scratch, length) && std::memcmp(scratch, expected, length) == 0;
}

}  // namespace

EncryptedValueLocator::EncryptedValueLocator() noexcept {
    // The other constructors delegate here and so start from a valid empty value that owns
    // nothing.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    m_inline.kind = kInlineValue;
}

EncryptedValueLocator::EncryptedValueLocator(const void* value, uint32_t length) : EncryptedValueLocator() {
    if (length <= kInlineCapacity) {
        m_inline.length = static_cast<uint8_t>(length);
        if (length > 0) {
            std::memcpy(m_inline.bytes, value, length);
        }
        return;
    }
    // If this allocation throws, the destructor still runs, because the delegated constructor has
    // finished. The kind is still inline at that point, so nothing is freed; the heap fields are
    // set only once the block is filled.
    auto bytes = new uint8_t[length];
    std::memcpy(bytes, value, length);
    m_heap.kind = kHeapValue;
    m_heap.length = length;
    m_heap.bytes = bytes;
}

EncryptedValueLocator::EncryptedValueLocator(uint32_t keySize, uint32_t valueSize, uint32_t offset,
                                             const CipherStatus& status)
    : EncryptedValueLocator() {
    m_reference.kind = kFileReference;
    // A 10-byte key and a 300-byte value need 1 + 2 = 3 header bytes.
    m_reference.headerSize = static_cast<uint8_t>(varint32Size(keySize) + varint32Size(valueSize));
    m_reference.keySize = static_cast<uint16_t>(keySize);
    m_reference.valueSize = valueSize;
    m_reference.offset = offset;
    m_reference.status = status;
}

EncryptedValueLocator::EncryptedValueLocator(const EncryptedValueLocator& other) : EncryptedValueLocator() {
    copyFrom(other);
}

EncryptedValueLocator::EncryptedValueLocator(EncryptedValueLocator&& other) noexcept : EncryptedValueLocator() {
    takeFrom(other);
}

EncryptedValueLocator& EncryptedValueLocator::operator=(const EncryptedValueLocator& other) {
    if (this != &other) {
        // The copy is made before the old value is released, so a failed allocation leaves this
        // entry as it was.
        EncryptedValueLocator copy(other);
        release();
        takeFrom(copy);
    }
    return *this;
}

EncryptedValueLocator& EncryptedValueLocator::operator=(EncryptedValueLocator&& other) noexcept {
    if (this != &other) {
        // takeFrom() overwrites the bytes without freeing anything, so a heap block held here must
        // go first.
        release();
        takeFrom(other);
    }
    return *this;
}

EncryptedValueLocator::~EncryptedValueLocator() { release(); }

void EncryptedValueLocator::release() noexcept {
    if (kind() == kHeapValue) {
        delete[] m_heap.bytes;
    }
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    m_inline.kind = kInlineValue;
}

// Expects an object that owns nothing, since an old heap pointer would be overwritten. Only the
// heap form needs a deep copy; the other two hold no pointers, so their raw bytes suffice.
void EncryptedValueLocator::copyFrom(const EncryptedValueLocator& other) {
    if (other.kind() == kHeapValue) {
        auto bytes = new uint8_t[other.m_heap.length];
        std::memcpy(bytes, other.m_heap.bytes, other.m_heap.length);
        m_heap.kind = kHeapValue;
        m_heap.length = other.m_heap.length;
        m_heap.bytes = bytes;
    } else {
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    }
}

void EncryptedValueLocator::takeFrom(EncryptedValueLocator& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    // The heap block (if any) now belongs here.
    std::memset(static_cast<void*>(&other), 0, sizeof(other));
    // The source ends as an empty inline value, so its destructor frees nothing.
    other.m_inline.kind = kInlineValue;
}

bool EncryptedValueLocator::fitsReference(uint64_t keySize, uint64_t valueSize, uint64_t offset) {
    if (keySize > UINT16_MAX || valueSize > UINT32_MAX || offset > UINT32_MAX) {
        return false;
    }
    // The bounds above make these casts lossless, and the 64-bit sum cannot wrap. With a 10-byte
    // key and a 300-byte value the record takes 313 bytes, so the highest offset accepted is
    // 4294966982.
    const uint64_t header = varint32Size(static_cast<uint32_t>(keySize)) + varint32Size(static_cast<uint32_t>(valueSize));
    return offset + header + keySize + valueSize <= UINT32_MAX;
}

uint32_t EncryptedValueLocator::valueSize() const {
    switch (kind()) {
        case kInlineValue:
            return m_inline.length;
        case kHeapValue:
            return m_heap.length;
        case kFileReference:
            return m_reference.valueSize;
    }
    return 0;
}

const uint8_t* EncryptedValueLocator::plainValue() const {
    switch (kind()) {
        case kInlineValue:
            return m_inline.bytes;
        case kHeapValue:
            return m_heap.bytes;
        case kFileReference:
            break;
    }
    return nullptr;
}

uint64_t EncryptedValueLocator::recordSize() const {
    if (!isReference()) {
        return 0;
    }
    return static_cast<uint64_t>(m_reference.headerSize) + m_reference.keySize + m_reference.valueSize;
}

bool EncryptedValueLocator::relocate(uint32_t offset, const CipherStatus& status) {
    if (!isReference() || !fitsReference(m_reference.keySize, m_reference.valueSize, offset)) {
        return false;
    }
    // Offset and status must change together: the status belongs to the stream position where the
    // record now starts. The sizes stay as they are.
    m_reference.offset = offset;
    m_reference.status = status;
    return true;
}

bool EncryptedValueLocator::decryptHeader(AesCfbCipher& clone, const uint8_t*& record) const {
    uint8_t keyLength[8];
    uint8_t valueLength[8];
    // The expected header bytes are rebuilt from the recorded sizes, so the check compares
    // encodings and never parses a length out of decrypted data.
    const size_t keyLengthSize = encodeVarint32(m_reference.keySize, keyLength);
    const size_t valueLengthSize = encodeVarint32(m_reference.valueSize, valueLength);
    // The decrypted header must state the sizes recorded here: a wrong status or key, or bytes
    // that changed under the entry, give nothing rather than garbage.
    if (!decryptsTo(clone, record, keyLength, keyLengthSize)) {
        return false;
    }
    record += keyLengthSize;
    // The key is not compared, but the stream must pass over it for the value size behind it to
    // decrypt correctly.
    if (!clone.skip(record, m_reference.keySize)) {
        return false;
    }
    record += m_reference.keySize;
    if (!decryptsTo(clone, record, valueLength, valueLengthSize)) {
        return false;
    }
    record += valueLengthSize;
    return true;
}

bool EncryptedValueLocator::copyRecord(const void* payload, uint64_t length, ValueBuffer& copy) const {
    // Filled locally and moved out only on success, so a fault leaves the caller's buffer
    // untouched.
    ValueBuffer bytes(static_cast<size_t>(length));
    if (!memcpyGuarded(bytes.getPtr(), static_cast<const uint8_t*>(payload) + m_reference.offset,
                       static_cast<size_t>(length))) {
        return false;
    }
    copy = std::move(bytes);
    return true;
}

bool EncryptedValueLocator::matchesRecord(const AesCfbCipher& cipher, const void* payload, size_t payloadSize) const {
    if (!isReference()) {
        return true;
    }
    // The offset is widened before the addition, so the end of the record cannot wrap around 32
    // bits and pass the check.
    if (payload == nullptr || static_cast<uint64_t>(m_reference.offset) + recordSize() > payloadSize) {
        return false;
    }
    AesCfbCipher clone(cipher, m_reference.status);
    if (!clone.isValid()) {
        return false;
    }
    try {
        ValueBuffer copy;
        // Header and key together reach exactly to the end of the value size field, which is all
        // decryptHeader() reads; the value itself is not copied.
        if (!copyRecord(payload, static_cast<uint64_t>(m_reference.headerSize) + m_reference.keySize, copy)) {
            return false;
        }
        const uint8_t* record = static_cast<const uint8_t*>(copy.getPtr());
        return decryptHeader(clone, record);
    } catch (const std::exception&) {
        return false;
    }
}

ValueBuffer EncryptedValueLocator::decryptValue(const AesCfbCipher& cipher, const void* payload, size_t payloadSize,
                                                bool* faulted) const {
    if (!isReference()) {
        // This view borrows the entry's bytes, so no allocation is made.
        return ValueBuffer(plainValue(), valueSize(), ValueBuffer::CopyMode::NoCopy);
    }
    if (payload == nullptr || static_cast<uint64_t>(m_reference.offset) + recordSize() > payloadSize) {
        return ValueBuffer();
    }
    AesCfbCipher clone(cipher, m_reference.status);
    if (!clone.isValid()) {
        return ValueBuffer();
    }
    try {
        ValueBuffer copy;
        // The header check and the decryption both work on this one copy, so a change in the
        // payload between the two steps cannot mix old and new bytes.
        if (!copyRecord(payload, recordSize(), copy)) {
            if (faulted != nullptr) *faulted = true;
            return ValueBuffer();
        }
        const uint8_t* record = static_cast<const uint8_t*>(copy.getPtr());
        if (!decryptHeader(clone, record)) {
            return ValueBuffer();
        }
        // The clone and record both stand at the first value byte now, as decryptHeader() moved
        // them in step.
        ValueBuffer value(static_cast<size_t>(m_reference.valueSize));
        if (!clone.decrypt(record, value.getPtr(), m_reference.valueSize)) {
            return ValueBuffer();
        }
        return value;
    } catch (const std::exception&) {
        return ValueBuffer();
    }
}

}  // namespace ostra
