#pragma once
// Carrier-detect monitor: polls the carrier line every 200 ms and logs each change.
#include <cstdint>

#include "radiodevice/ThreadImpl.h"

namespace OrvStack {

class IPinHelper;

class DCDMon final : public IThreadMain {
public:
    DCDMon();
    ~DCDMon() override;

    uint32_t Run(int32_t argument, IThreadHandler* handler) override;
    void SetPinHelper(IPinHelper* helper) { m_pin_helper = helper; }
    ThreadImpl& Thread() { return m_thread; }

private:
    IPinHelper* m_pin_helper = nullptr;
    ThreadImpl m_thread;
};

}  // namespace OrvStack
