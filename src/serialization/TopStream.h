#pragma once
// The fixed-capacity little-endian byte buffer in which every message is built and parsed.
// Writing and positioning are bounded by the capacity, reading by the used size. A failed
// check raises TopStreamException and leaves the stream as it was.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

class TopStreamException : public std::runtime_error {
public:
    explicit TopStreamException(const char* message) : std::runtime_error(message) {}

    static constexpr const char* kWriteOverflow = "TopStream::Write() buffer overflow.";
    static constexpr const char* kReadOverflow = "TopStream::Read() buffer overflow.";
    static constexpr const char* kSetPosOverflow = "TopStream::SetPos() overflow.";
    static constexpr const char* kMovePosOverflow = "TopStream::MovePos() overflow.";
    static constexpr const char* kSetUsedSizeOverflow = "TopStream::SetUsedSize() overflow.";
};

// Out-of-memory when a stream's storage cannot be allocated; keeps the text hosts know.
class TopStreamBadAlloc : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

class TopStream {
public:
    // Storage that the owner fills before anyone reads it: a received frame, or a pooled
    // stream every writer fills from offset 0 (or up to the gaps it fills later).
    struct NoFill {};
    static constexpr NoFill kNoFill{};

    // The storage is zeroed, so that SetUsedSize() never exposes indeterminate bytes.
    explicit TopStream(uint32_t capacity = 0);
    // The storage is left as allocated: only pages that are written become resident.
    TopStream(uint32_t capacity, NoFill);
    virtual ~TopStream();

    // Copies hold their own storage: capacity, all capacity bytes, used size and position.
    TopStream(const TopStream& other);
    TopStream& operator=(const TopStream& other);
    TopStream(TopStream&& other) noexcept;
    TopStream& operator=(TopStream&& other) noexcept;

    void Write(const void* source, uint32_t n);
    void Read(void* destination, uint32_t n);
    uint32_t SetPos(uint32_t p);
    void MovePos(uint32_t d);
    uint32_t SetUsedSize(uint32_t n);

    // Integers of 1, 2 or 4 bytes, least significant byte first, no alignment.
    template <typename T>
    void WriteValue(T v) {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4));
        if (uint64_t{m_position} + sizeof(T) > m_capacity) ThrowWriteOverflow();
        using U = std::make_unsigned_t<T>;
        const U u = static_cast<U>(v);
        uint8_t* const p = m_buffer.get() + m_position;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, &u, sizeof(T));
        } else {
            for (unsigned i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
        }
        m_position += sizeof(T);
        if (m_position > m_used_size) m_used_size = m_position;
    }

    template <typename T>
    T ReadValue() {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4));
        if (uint64_t{m_position} + sizeof(T) > m_used_size) ThrowReadOverflow();
        using U = std::make_unsigned_t<T>;
        const uint8_t* const p = m_buffer.get() + m_position;
        U u = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&u, p, sizeof(T));
        } else {
            for (unsigned i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (static_cast<U>(p[i]) << (8 * i)));
        }
        m_position += sizeof(T);
        return static_cast<T>(u);
    }

    template <typename T>
    void ReadValue(T& v) {
        v = ReadValue<T>();
    }

    void WriteUInt8(uint8_t v) { WriteValue(v); }
    void WriteUInt16(uint16_t v) { WriteValue(v); }
    void WriteUInt32(uint32_t v) { WriteValue(v); }
    uint8_t ReadUInt8() { return ReadValue<uint8_t>(); }
    uint16_t ReadUInt16() { return ReadValue<uint16_t>(); }
    uint32_t ReadUInt32() { return ReadValue<uint32_t>(); }

    uint8_t* GetBuffer() { return m_buffer.get(); }
    const uint8_t* GetBuffer() const { return m_buffer.get(); }
    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetUsedSize() const { return m_used_size; }
    uint32_t GetPos() const { return m_position; }

    // Frees the storage; the stream is then an empty stream of capacity 0.
    void Clear();

protected:
    [[noreturn]] static void ThrowWriteOverflow();
    [[noreturn]] static void ThrowReadOverflow();

    // Replaces the storage by n fresh bytes (copied from source when given, used size n;
    // otherwise zeroed, used size 0), position 0.
    void AssignStorage(uint32_t n, const void* source);
    // Makes the stream a window on n bytes that someone else owns (used size n, position 0).
    void ShowForeign(uint8_t* bytes, uint32_t n) noexcept;

private:
    // Owned storage, or (in a window) bytes that belong to someone else.
    struct Storage {
        explicit Storage(bool isOwned = true) noexcept : owned(isOwned) {}
        void operator()(uint8_t* bytes) const noexcept {
            if (owned) delete[] bytes;
        }
        bool owned;
    };
    std::unique_ptr<uint8_t[], Storage> m_buffer;
    uint32_t m_capacity = 0;
    uint32_t m_used_size = 0;
    uint32_t m_position = 0;
};

using TopStreamPtr = std::shared_ptr<TopStream>;

// A stream over bytes it does not own, moved from one packet to the next of a buffer that
// holds several (received frames delivered in place). Reads, positions and writes stay
// within the packet shown; copies own their bytes, as every copy does.
class TopStreamWindow final : public TopStream {
public:
    TopStreamWindow() = default;
    void Show(uint8_t* bytes, uint32_t n) noexcept { ShowForeign(bytes, n); }
};
