#include "radiodevice/DCDMon.h"

#include "platform/Waitable.h"
#include "radiodevice/PinHelper.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

namespace {
const wchar_t* stateText(uint32_t state) {
    return state == 1 ? L"TRUE" : L"FALSE";
}
}  // namespace

DCDMon::DCDMon() : m_thread(1) {
    m_thread.SetMain(this);
}

DCDMon::~DCDMon() {
    m_thread.Stop();
}

uint32_t DCDMon::Run(int32_t argument, IThreadHandler* handler) {
    if (argument != 1 || handler == nullptr) return 0;
    platform::Handle stop = handler->GetStopEvent();
    if (stop == nullptr) return 0;
    uint32_t reference = 0;
    if (m_pin_helper != nullptr) {
        reference = m_pin_helper->GetCarrierDetect(true);
        runtime::ConsoleLine(L"DCD, Ref %s\r\n", stateText(reference));
    }
    if (!handler->IsRunning()) return 1;
    do {
        if (platform::waitOne(stop, 200) != platform::kWaitTimeout) break;
        if (m_pin_helper != nullptr) {
            const uint32_t now = m_pin_helper->GetCarrierDetect(true);
            if (now != reference) {
                runtime::ConsoleLine(L"DCD, Changed: %s->%s\r\n", stateText(reference), stateText(now));
                reference = now;
            }
        }
    } while (handler->IsRunning());
    return 1;
}

}  // namespace OrvStack
