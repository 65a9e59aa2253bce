#pragma once
// The interfaces of every record that writes itself into a TopStream and reads itself back.
#include <cstdint>

#include "serialization/TopStream.h"

class VondSerializeRoot {
public:
    virtual ~VondSerializeRoot() = default;
    // Reads the value at the stream's position; on failure the position stays where the
    // last complete step left it.
    virtual void ParseBinaryStream(TopStream& stream) = 0;
    virtual void WriteBinaryStream(TopStream& stream) const = 0;
};

// A value with a type code; codes fit in 16 bits since trace headers store them so.
class DeviceValueType : public VondSerializeRoot {
public:
    virtual uint16_t GetTypeId() const = 0;
};

// A function record (trace events are the only kind in this library).
class DeviceFuncBase : public VondSerializeRoot {
public:
    virtual bool IsEvent() const = 0;
    virtual int8_t GetChannel() const = 0;
    virtual bool NeedsResponse() const = 0;
};
