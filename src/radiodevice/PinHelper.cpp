#include "radiodevice/PinHelper.h"

#include "radiodevice/RadioComPort.h"

namespace OrvStack {

bool cirronet_ex_pins_helper::SetCommandMode(bool on) {
    m_mode = on ? kCommand : kData;
    if (m_port == nullptr) return false;
    // The module needs a moment after each DTR edge; failures show in what follows.
    if (on) {
        m_port->SetDTR(true);
        m_port->WaitOrAbort(30);
    } else {
        m_port->SetDTR(false);
        m_port->WaitOrAbort(50);
    }
    return true;
}

uint32_t cirronet_ex_pins_helper::GetCarrierDetect(bool refresh) {
    if (m_port == nullptr || !m_port->IsOpen()) return 0;
    uint32_t state = 0;
    return m_port->GetCarrierDetect(&state, refresh) ? state : 0;
}

uint32_t cirronet_ex_pins_helper::GetRingIndicator(bool refresh) {
    if (m_port == nullptr || !m_port->IsOpen()) return 0;
    uint32_t state = 0;
    return m_port->GetRingIndicator(&state, refresh) ? state : 0;
}

}  // namespace OrvStack
