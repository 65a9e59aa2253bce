#include "serialization/TopStream.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

uint8_t* allocate(uint32_t n, bool zeroed = true) {
    if (n == 0) return nullptr;
    try {
        return zeroed ? new uint8_t[n]() : new uint8_t[n];
    } catch (const std::bad_alloc&) {
        throw TopStreamBadAlloc();
    }
}

}  // namespace

TopStream::TopStream(uint32_t capacity) : m_buffer(allocate(capacity), Storage()), m_capacity(capacity) {}

TopStream::TopStream(uint32_t capacity, NoFill)
    : m_buffer(allocate(capacity, false), Storage()), m_capacity(capacity) {}

TopStream::~TopStream() = default;

TopStream::TopStream(const TopStream& other)
    : m_buffer(allocate(other.m_capacity, false), Storage()),  // every byte is copied below
      m_capacity(other.m_capacity),
      m_used_size(other.m_used_size),
      m_position(other.m_position) {
    if (m_capacity != 0) std::memcpy(m_buffer.get(), other.m_buffer.get(), m_capacity);
}

TopStream& TopStream::operator=(const TopStream& other) {
    if (this != &other) {
        // The copy is made first, so a failed allocation leaves this stream untouched.
        TopStream copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The source ends as a valid empty stream; a capacity left behind would let writes through to a
// null buffer.
TopStream::TopStream(TopStream&& other) noexcept
    : m_buffer(std::move(other.m_buffer)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_used_size(std::exchange(other.m_used_size, 0)),
      m_position(std::exchange(other.m_position, 0)) {}

TopStream& TopStream::operator=(TopStream&& other) noexcept {
    if (this != &other) {
        m_buffer = std::move(other.m_buffer);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_used_size = std::exchange(other.m_used_size, 0);
        m_position = std::exchange(other.m_position, 0);
    }
    return *this;
}

void TopStream::ThrowWriteOverflow() {
    throw TopStreamException(TopStreamException::kWriteOverflow);
}

void TopStream::ThrowReadOverflow() {
    throw TopStreamException(TopStreamException::kReadOverflow);
}

void TopStream::Write(const void* source, uint32_t n) {
    // 64-bit sums: a length near 2^32 must fail, not wrap.
    const uint64_t end = uint64_t{m_position} + n;
    if (end > m_capacity) ThrowWriteOverflow();
    if (n != 0) std::memcpy(m_buffer.get() + m_position, source, n);
    m_position = static_cast<uint32_t>(end);
    // Overwriting inside the used part does not shrink it: with 10 used, writing 4 bytes at
    // position 2 moves the position to 6 and keeps 10.
    if (m_position > m_used_size) m_used_size = m_position;
}

void TopStream::Read(void* destination, uint32_t n) {
    const uint64_t end = uint64_t{m_position} + n;
    if (end > m_used_size) ThrowReadOverflow();
    if (n != 0) std::memcpy(destination, m_buffer.get() + m_position, n);
    m_position = static_cast<uint32_t>(end);
}

uint32_t TopStream::SetPos(uint32_t p) {
    // The limit is the capacity, so the position may pass the used size; a non-empty Read from
    // there throws.
    if (p > m_capacity) throw TopStreamException(TopStreamException::kSetPosOverflow);
    m_position = p;
    return p;
}

void TopStream::MovePos(uint32_t d) {
    const uint64_t end = uint64_t{m_position} + d;
    if (end > m_capacity) throw TopStreamException(TopStreamException::kMovePosOverflow);
    m_position = static_cast<uint32_t>(end);
}

// Leaves the position where it is, even if that is now beyond the used size.
uint32_t TopStream::SetUsedSize(uint32_t n) {
    if (n > m_capacity) throw TopStreamException(TopStreamException::kSetUsedSizeOverflow);
    m_used_size = n;
    return n;
}

void TopStream::ShowForeign(uint8_t* bytes, uint32_t n) noexcept {
    m_buffer = std::unique_ptr<uint8_t[], Storage>(bytes, Storage{false});
    m_capacity = n;
    m_used_size = n;
    m_position = 0;
}

void TopStream::Clear() {
    m_buffer.reset();
    m_capacity = 0;
    m_used_size = 0;
    m_position = 0;
}

void TopStream::AssignStorage(uint32_t n, const void* source) {
    uint8_t* const buffer = allocate(n, source == nullptr);
    if (source != nullptr && n != 0) std::memcpy(buffer, source, n);
    m_buffer = std::unique_ptr<uint8_t[], Storage>(buffer, Storage{});
    m_capacity = n;
    m_used_size = source != nullptr ? n : 0;
    m_position = 0;
}
