#pragma once
// The bytes a stream transport has read ahead of the frames taken from them, so that
// several small frames cost one receive call, and a waiting caller can tell whether a
// whole frame is there without blocking. Part of a link's input: used only by whoever
// reads (see LinkInput.h). A transport that reads whole frames itself leaves it empty.
#include <cstdint>
#include <memory>

namespace OrvStack {

// Whole pages: what a buffer releases goes back to the system, not to the heap.
struct PagesDeleter {
    uint32_t size = 0;
    void operator()(uint8_t* bytes) const;
};

class FrameReadBuffer {
public:
    void Allocate(uint32_t capacity);
    // Lets go of the bytes' memory while nothing is kept (an idle link); Restore takes it
    // again at the same capacity, before the next read. Allocate and Restore throw
    // std::bad_alloc when the system has no memory.
    void Release();
    void Restore();
    bool Released() const { return !m_bytes && m_capacity != 0; }

    uint32_t Capacity() const { return m_capacity; }
    bool Empty() const { return m_begin == m_end; }
    // No room left behind the bytes kept (after Compact: a frame longer than the buffer).
    bool Full() const { return m_end == m_capacity; }
    // Copies up to n of the bytes kept to out; how many it copied.
    uint32_t Take(uint8_t* out, uint32_t n);
    // The bytes kept, to look at in place, and how many; Skip drops the first n of them.
    const uint8_t* Front() const { return m_bytes.get() + m_begin; }
    uint32_t Size() const { return m_end - m_begin; }
    void Skip(uint32_t n) { m_begin += n < Size() ? n : Size(); }
    // Moves the bytes kept to the front, so that new ones go behind them.
    void Compact();
    // Where the next read goes, and how much room it has; Filled says what it brought.
    uint8_t* Room() { return m_bytes.get() + m_end; }
    uint32_t RoomSize() const { return m_capacity - m_end; }
    void Filled(uint32_t n) { m_end += n; }
    // Whether a whole frame (frame header, ORV header and the rest its size field gives)
    // is kept.
    bool HasWholeFrame() const;

private:
    std::unique_ptr<uint8_t[], PagesDeleter> m_bytes;
    uint32_t m_capacity = 0;
    uint32_t m_begin = 0;
    uint32_t m_end = 0;
};

}  // namespace OrvStack
