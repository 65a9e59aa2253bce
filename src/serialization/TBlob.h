#pragma once
// A byte stream that is itself a value: on the wire its used size, then bytes 0 to used
// size - 1, whatever its position.
#include "serialization/TopStream.h"
#include "serialization/VondSerializeRoot.h"

class TBlob : public TopStream, public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 20;
    static constexpr const char* kParsedLengthTooBig = "TBlob::ParseBinaryStream() parsed-length bigger then stream.";

    TBlob() = default;
    // n bytes of storage; with source they are copied and all of them count as used.
    explicit TBlob(uint32_t n, const void* source = nullptr);
    explicit TBlob(const TopStream& stream) : TopStream(stream) {}
    TBlob(const TBlob&) = default;
    TBlob& operator=(const TBlob&) = default;
    TBlob(TBlob&&) noexcept = default;
    TBlob& operator=(TBlob&&) noexcept = default;
    ~TBlob() override = default;

    void Assign(uint32_t n, const void* source = nullptr) { AssignStorage(n, source); }

    virtual uint8_t* PosPointer();
    virtual uint32_t FreeSpace() const;
    virtual uint32_t UnreadSize() const;
    // Moves the position on by n, raising the used size to it; past the capacity the
    // position stops at the capacity and false is returned.
    virtual bool Advance(uint32_t n);

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }
};
