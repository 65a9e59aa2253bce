#pragma once
// Switches the radio module between command mode (DTR high) and data mode (DTR low) and
// reads its carrier-detect and ring lines.
#include <cstdint>

namespace OrvStack {

class RadioComPort;

class IPinHelper {
public:
    virtual bool SetCommandMode(bool on) = 0;
    virtual bool IsCommandMode() = 0;
    virtual bool SetSecondValue(uint32_t value) = 0;
    virtual uint32_t GetSecondValue() = 0;
    virtual bool SetFirstValue(uint32_t value) = 0;
    virtual uint32_t GetFirstValue() = 0;
    virtual bool IsDataMode() = 0;
    virtual uint32_t GetCarrierDetect(bool refresh) = 0;
    virtual uint32_t GetRingIndicator(bool refresh) = 0;
    virtual void ResetMode() = 0;

protected:
    ~IPinHelper() = default;  // owners delete the concrete helper
};

class cirronet_ex_pins_helper final : public IPinHelper {
public:
    enum Mode : uint32_t { kUnknown = 0, kCommand = 1, kData = 2 };

    explicit cirronet_ex_pins_helper(RadioComPort* port) : m_port(port) {}

    bool SetCommandMode(bool on) override;
    bool IsCommandMode() override { return m_mode == kCommand; }
    bool SetSecondValue(uint32_t value) override {
        m_second = value;
        return true;
    }
    uint32_t GetSecondValue() override { return m_second; }
    bool SetFirstValue(uint32_t value) override {
        m_first = value;
        return true;
    }
    uint32_t GetFirstValue() override { return m_first; }
    bool IsDataMode() override { return m_mode == kData; }
    uint32_t GetCarrierDetect(bool refresh) override;
    uint32_t GetRingIndicator(bool refresh) override;
    void ResetMode() override { m_mode = kUnknown; }

private:
    RadioComPort* m_port;
    uint32_t m_mode = kUnknown;
    uint32_t m_first = 0;
    uint32_t m_second = 0;
};

}  // namespace OrvStack
