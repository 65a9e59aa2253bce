#include "link/FrameReadBuffer.h"

#include <algorithm>
#include <cstring>

#include <new>

#include "platform/Pages.h"
#include "wire/TcpHeader.h"

namespace OrvStack {

namespace {

uint8_t* NewPages(uint32_t capacity) {
    auto* bytes = static_cast<uint8_t*>(platform::allocatePages(capacity));
    if (bytes == nullptr) throw std::bad_alloc();
    return bytes;
}

}  // namespace

void PagesDeleter::operator()(uint8_t* bytes) const {
    platform::releasePages(bytes, size);
}

void FrameReadBuffer::Allocate(uint32_t capacity) {
    m_bytes.reset();
    m_bytes = std::unique_ptr<uint8_t[], PagesDeleter>(NewPages(capacity), PagesDeleter{capacity});
    m_capacity = capacity;
    m_begin = m_end = 0;
}

void FrameReadBuffer::Release() {
    m_bytes.reset();
    m_begin = m_end = 0;
}

void FrameReadBuffer::Restore() {
    if (!m_bytes && m_capacity != 0)
        m_bytes = std::unique_ptr<uint8_t[], PagesDeleter>(NewPages(m_capacity), PagesDeleter{m_capacity});
}

uint32_t FrameReadBuffer::Take(uint8_t* out, uint32_t n) {
    const uint32_t take = std::min(n, m_end - m_begin);
    std::memcpy(out, m_bytes.get() + m_begin, take);
    m_begin += take;
    return take;
}

void FrameReadBuffer::Compact() {
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_begin > 0) {
        std::memmove(m_bytes.get(), m_bytes.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
}

bool FrameReadBuffer::HasWholeFrame() const {
    using OrvProtocol::kFrameLeadSize;
    const uint32_t have = m_end - m_begin;
    if (have < kFrameLeadSize) return false;
    const uint8_t* lead = m_bytes.get() + m_begin;
    const uint32_t size = static_cast<uint32_t>(lead[OrvProtocol::kFrameLeadSizeOffset]) |
                          (static_cast<uint32_t>(lead[OrvProtocol::kFrameLeadSizeOffset + 1]) << 8);
    const uint32_t rest = size > OrvProtocol::OrvHeader::kSize ? size - OrvProtocol::OrvHeader::kSize : 0;
    return have >= kFrameLeadSize + rest;
}

}  // namespace OrvStack
