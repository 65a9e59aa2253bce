#include "platform/ReadinessPoller.h"

namespace platform {

// Not watched here yet: every link keeps its own reading thread.
struct ReadinessPoller::State {};

ReadinessPoller::ReadinessPoller() : m_state(new State) {}
ReadinessPoller::~ReadinessPoller() {
    delete m_state;
}
bool ReadinessPoller::Valid() const {
    return false;
}
bool ReadinessPoller::Arm(SocketHandle, uint64_t) {
    setLastSocketError(kWsaEOpNotSupp);
    return false;
}
void ReadinessPoller::Disarm(SocketHandle) {}
int ReadinessPoller::Wait(uint64_t*, int, uint32_t) {
    return -1;
}
void ReadinessPoller::Wake() {}

}  // namespace platform
