#pragma once
// An in-memory radio manager for the radio link tests: bytes fed in are what the radio
// reads, every Write is recorded, the carrier and ring lines are set by the test. Two of
// them can be joined into a pipe, each one's writes becoming the other's reads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Serial.h"
#include "radiodevice/IRadioManager.h"

namespace radiotest {

struct FakeRadioState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<uint8_t> inbound;
    std::vector<std::vector<uint8_t>> writes;
    std::weak_ptr<FakeRadioState> peer;  // receives this side's writes; weak: two peers hold each other
    std::atomic<uint32_t> carrier{0};
    std::atomic<uint32_t> ring{0};
    std::atomic<uint32_t> carrierReads{0};
    std::atomic<uint32_t> ringReads{0};
    std::atomic<uint32_t> settingsUpdates{0};
    std::atomic<bool> destroyed{false};

    void Feed(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> guard(lock);
        inbound.insert(inbound.end(), bytes.begin(), bytes.end());
        changed.notify_all();
    }
    std::vector<std::vector<uint8_t>> Writes() {
        std::lock_guard<std::mutex> guard(lock);
        return writes;
    }
};

class FakeRadio : public OrvStack::IRadioManager {
public:
    explicit FakeRadio(std::shared_ptr<FakeRadioState> state) : m_state(std::move(state)) {}
    ~FakeRadio() override { m_state->destroyed = true; }

    bool Open(const std::wstring&, void*, const OrvStack::RadioSettings&, const char**) override { return true; }
    uint32_t IsOpen() override { return 1; }
    uint32_t GetCarrierDetect() override {
        ++m_state->carrierReads;
        return m_state->carrier.load();
    }
    uint32_t GetRingIndicator() override {
        ++m_state->ringReads;
        return m_state->ring.load();
    }
    uint32_t Close() override { return 0; }
    bool Read(uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) override {
        std::unique_lock<std::mutex> guard(m_state->lock);
        *total = 0;
        m_state->changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                  [&] { return !m_state->inbound.empty(); });
        if (m_state->inbound.empty()) {
            platform::setLastSerialError(0);  // a time-out, as the real manager leaves it
            return false;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        while (*total < length && !m_state->inbound.empty()) {
            out[(*total)++] = m_state->inbound.front();
            m_state->inbound.pop_front();
        }
        return true;
    }
    bool Write(uint32_t length, const void* data, uint32_t, uint32_t* written) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        std::vector<uint8_t> copy(bytes, bytes + length);
        std::shared_ptr<FakeRadioState> peer;
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->writes.push_back(copy);
            peer = m_state->peer.lock();
        }
        if (peer) peer->Feed(copy);
        *written = length;
        return true;
    }
    uint8_t QueryWr() override { return 0; }
    uint32_t UpdateSettingsOnConnected() override {
        ++m_state->settingsUpdates;
        return 1;
    }
    bool SetWcKb(uint8_t, uint8_t) override { return true; }
    bool SetWp(uint32_t) override { return true; }

private:
    std::shared_ptr<FakeRadioState> m_state;
};

// The bytes of one stuffed frame: flag, 4-byte frame header, the 14-byte header with the
// payload size at offset 6, then the rest of the payload.
inline std::vector<uint8_t> PlainFrame(uint8_t kindByte, uint8_t version,
                                       const std::vector<uint8_t>& payloadAfterHeader, uint16_t sizeField = 0) {
    const uint16_t size = sizeField != 0 ? sizeField : static_cast<uint16_t>(14 + payloadAfterHeader.size());
    std::vector<uint8_t> plain = {0x4D, 0x53, kindByte, version};
    std::vector<uint8_t> header(14, 0x11);
    header[6] = static_cast<uint8_t>(size & 0xFF);
    header[7] = static_cast<uint8_t>(size >> 8);
    plain.insert(plain.end(), header.begin(), header.end());
    plain.insert(plain.end(), payloadAfterHeader.begin(), payloadAfterHeader.end());
    return plain;
}

inline std::vector<uint8_t> Stuff(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out = {0x7E};
    for (uint8_t b : plain) {
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            out.push_back(static_cast<uint8_t>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace radiotest
