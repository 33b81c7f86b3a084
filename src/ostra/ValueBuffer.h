#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra {

// The byte buffer values travel in. Up to 16 bytes live inline without a heap allocation; longer
// ones in an owned heap block, or borrowed from someone else (a view into the mapped payload, valid
// only while the store's locks are held and the mapping stays).
class ValueBuffer {
public:
    static constexpr size_t kInlineCapacity = 16;

    enum class CopyMode : uint8_t { Copy, NoCopy };

    // Empty (inline, length 0).
    ValueBuffer() noexcept;
    // Room for length bytes (uninitialised): inline up to 16, else an owned heap block.
    // Throws std::runtime_error with the system's text when the allocation fails.
    explicit ValueBuffer(size_t length);
    // A copy of the bytes (Copy), or a borrowed view of them (NoCopy).
    ValueBuffer(const void* source, size_t length, CopyMode mode = CopyMode::Copy);
    // Moves; the source becomes empty inline.
    ValueBuffer(ValueBuffer&& other) noexcept;
    // Moves and cuts the length to at most lengthLimit.
    ValueBuffer(ValueBuffer&& other, size_t lengthLimit) noexcept;
    // Exchanges storage with other.
    ValueBuffer& operator=(ValueBuffer&& other) noexcept;
    ~ValueBuffer();

    ValueBuffer(const ValueBuffer&) = delete;
    ValueBuffer& operator=(const ValueBuffer&) = delete;

    void* getPtr() { return m_kind == kInline ? static_cast<void*>(m_inline.bytes) : m_pointer.ptr; }
    const void* getPtr() const {
        return m_kind == kInline ? static_cast<const void*>(m_inline.bytes) : m_pointer.ptr;
    }
    size_t length() const { return m_kind == kInline ? m_inline.size : m_pointer.size; }
    bool empty() const { return length() == 0; }
    bool isInline() const { return m_kind == kInline; }
    // True for a view of bytes owned elsewhere.
    bool isBorrowed() const { return m_kind == kPointer && m_pointer.borrowed != 0; }

    // Becomes empty without freeing anything (for a caller that took over the heap block).
    void detach() noexcept;

    // Same length and bytes.
    bool operator==(const ValueBuffer& other) const;
    bool operator!=(const ValueBuffer& other) const { return !(*this == other); }

private:
    static constexpr uint8_t kInline = 0;
    static constexpr uint8_t kPointer = 1;

    void release() noexcept;
    void takeFrom(ValueBuffer& other) noexcept;

    uint8_t m_kind = kInline;
    union {
        struct {
            uint8_t size;
            uint8_t bytes[kInlineCapacity];
        } m_inline;
        struct {
            uint8_t borrowed;
            size_t size;
            void* ptr;
        } m_pointer;
    };
};

}  // namespace ostra
