// The radio link's frame reader (flag hunting, un-stuffing, short frames) over bytes as a
// radio delivers them. The input arrives in reads of varying size; when it is used up the
// radio fails, which ends the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Serial.h"
#include "radio/CirronetLink.h"
#include "radiodevice/IRadioManager.h"
#include "serialization/TopStream.h"

namespace {

class InputRadio final : public OrvStack::IRadioManager {
public:
    InputRadio(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Open(const std::wstring&, void*, const OrvStack::RadioSettings&, const char**) override { return true; }
    uint32_t IsOpen() override { return 1; }
    // The first byte's low bit decides the carrier, so both ways of the tracking run.
    uint32_t GetCarrierDetect() override { return m_size > 0 && (m_data[0] & 1) != 0 ? 1 : 0; }
    uint32_t GetRingIndicator() override { return 0; }
    uint32_t Close() override { return 0; }
    bool Read(uint32_t length, void* buffer, uint32_t, uint32_t* total) override {
        *total = 0;
        if (m_pos >= m_size) {
            platform::setLastSerialError(platform::serialError::kDeviceNotConnected);
            return false;
        }
        // Reads of 1 to 64 bytes, so that frames straddle reads.
        uint32_t n = 1u + static_cast<uint32_t>((m_pos * 7u + m_size) % 64u);
        if (n > length) n = length;
        if (n > m_size - m_pos) n = static_cast<uint32_t>(m_size - m_pos);
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        *total = n;
        return true;
    }
    bool Write(uint32_t length, const void*, uint32_t, uint32_t* written) override {
        *written = length;
        return true;
    }
    uint8_t QueryWr() override { return 0; }
    uint32_t UpdateSettingsOnConnected() override { return 1; }
    bool SetWcKb(uint8_t, uint8_t) override { return true; }
    bool SetWp(uint32_t) override { return true; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OrvStack::CirronetLink link(nullptr, std::make_unique<InputRadio>(data, size), nullptr, 1, 0);
    link.RunWithoutThread();
    TopStream header(18);
    TopStreamPtr body;
    // Every frame needs at least its flag and 18 bytes, so this many frames at most.
    for (size_t frames = 0; frames <= size / 19 + 1; ++frames) {
        if (!link.GetNextMessageFrame(header, body)) return 0;
        if (!body || header.GetUsedSize() != 18 || body->GetUsedSize() < 14) std::abort();
        header.SetPos(10);
        const uint32_t sizeField = header.ReadUInt16();
        if (sizeField > 14 && body->GetUsedSize() != sizeField) std::abort();
        if (std::memcmp(header.GetBuffer() + 4, body->GetBuffer(), 14) != 0) std::abort();
    }
    std::abort();  // more frames than the input can hold
}
