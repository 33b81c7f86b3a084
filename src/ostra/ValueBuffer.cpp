#include "ostra/ValueBuffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ostra {

namespace {

void* allocateOrThrow(size_t length) {
    errno = 0;
    void* block = std::malloc(length);
    if (block == nullptr) {
        const int error = errno != 0 ? errno : ENOMEM;
        throw std::runtime_error(std::strerror(error));
    }
    return block;
}

}  // namespace

ValueBuffer::ValueBuffer() noexcept {
    m_inline.size = 0;
}

ValueBuffer::ValueBuffer(size_t length) {
    if (length <= kInlineCapacity) {
        m_kind = kInline;
        m_inline.size = static_cast<uint8_t>(length);
    } else {
        m_kind = kPointer;
        m_pointer.borrowed = 0;
        m_pointer.ptr = allocateOrThrow(length);
        m_pointer.size = length;
    }
}

ValueBuffer::ValueBuffer(const void* source, size_t length, CopyMode mode) {
    if (mode == CopyMode::NoCopy) {
        m_kind = kPointer;
        m_pointer.borrowed = 1;
        m_pointer.ptr = const_cast<void*>(source);
        m_pointer.size = length;
        return;
    }
    if (length <= kInlineCapacity) {
        m_kind = kInline;
        m_inline.size = static_cast<uint8_t>(length);
        if (length > 0) std::memcpy(m_inline.bytes, source, length);
        return;
    }
    m_kind = kPointer;
    m_pointer.borrowed = 0;
    m_pointer.ptr = allocateOrThrow(length);
    m_pointer.size = length;
    std::memcpy(m_pointer.ptr, source, length);
}

ValueBuffer::ValueBuffer(ValueBuffer&& other) noexcept { takeFrom(other); }

ValueBuffer::ValueBuffer(ValueBuffer&& other, size_t lengthLimit) noexcept {
    takeFrom(other);
    if (m_kind == kInline) {
        if (m_inline.size > lengthLimit) m_inline.size = static_cast<uint8_t>(lengthLimit);
    } else if (m_pointer.size > lengthLimit) {
        m_pointer.size = lengthLimit;
    }
}

ValueBuffer& ValueBuffer::operator=(ValueBuffer&& other) noexcept {
    if (this == &other) return *this;
    // Exchange: the other buffer frees what this one owned.
    ValueBuffer mine(std::move(*this));
    takeFrom(other);
    other.takeFrom(mine);
    return *this;
}

ValueBuffer::~ValueBuffer() { release(); }

void ValueBuffer::detach() noexcept {
    m_kind = kInline;
    m_inline.size = 0;
}

bool ValueBuffer::operator==(const ValueBuffer& other) const {
    const size_t size = length();
    if (size != other.length()) return false;
    return size == 0 || std::memcmp(getPtr(), other.getPtr(), size) == 0;
}

void ValueBuffer::release() noexcept {
    if (m_kind == kPointer && m_pointer.borrowed == 0) std::free(m_pointer.ptr);
    detach();
}

void ValueBuffer::takeFrom(ValueBuffer& other) noexcept {
    m_kind = other.m_kind;
    if (m_kind == kInline) {
        m_inline.size = other.m_inline.size;
        std::memcpy(m_inline.bytes, other.m_inline.bytes, other.m_inline.size);
    } else {
        m_pointer = other.m_pointer;
    }
    other.detach();
}

}  // namespace ostra
