#pragma once
// A scoped look at a stream's bytes: the position is put back when the look is done or
// failed, so the stream's next reader finds it where its sender left it.
#include <cstdint>

#include "serialization/TopStream.h"

namespace OrvStack {

class StreamPositionKeeper {
public:
    explicit StreamPositionKeeper(TopStream& stream) : m_stream(stream), m_position(stream.GetPos()) {}
    ~StreamPositionKeeper() { m_stream.SetPos(m_position); }
    StreamPositionKeeper(const StreamPositionKeeper&) = delete;
    StreamPositionKeeper& operator=(const StreamPositionKeeper&) = delete;

private:
    TopStream& m_stream;
    uint32_t m_position;
};

}  // namespace OrvStack
