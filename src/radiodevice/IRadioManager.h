#pragma once
// The one object through which a radio link reaches its radio module.
#include <cstdint>
#include <string>

#include "radiodevice/RadioSettings.h"

namespace OrvStack {

class IRadioManager {
public:
    virtual ~IRadioManager() = default;
    // errorText (optional) receives a static text on failure.
    virtual bool Open(const std::wstring& path, void* reserved, const RadioSettings& settings,
                      const char** errorText) = 0;
    virtual uint32_t IsOpen() = 0;
    virtual uint32_t GetCarrierDetect() = 0;
    virtual uint32_t GetRingIndicator() = 0;
    virtual uint32_t Close() = 0;
    virtual bool Read(uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) = 0;
    virtual bool Write(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written) = 0;
    virtual uint8_t QueryWr() = 0;
    virtual uint32_t UpdateSettingsOnConnected() = 0;
    virtual bool SetWcKb(uint8_t kbValue, uint8_t wcValue) = 0;
    virtual bool SetWp(uint32_t enabled) = 0;
    // From another thread: ends every wait of the radio at once, an Open in progress
    // included (its connect and negotiation with a port server as well). Afterwards the
    // radio is good for nothing but Close: every later wait, and a later Open, fails.
    virtual void Abort() {}
    // From any thread, once Open has returned true: Abort, and a write blocked in the device
    // ends too, as closing a socket ends one. The radio is then good for nothing but Close.
    virtual void Shutdown() { Abort(); }
};

}  // namespace OrvStack
