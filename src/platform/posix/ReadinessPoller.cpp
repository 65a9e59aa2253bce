#include "platform/ReadinessPoller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

// The wake-up's own key: no caller's key can be it (callers' keys carry a generation).
constexpr uint64_t kWakeKey = ~static_cast<uint64_t>(0);

}  // namespace

struct ReadinessPoller::State {
    int epoll = -1;
    int wake = -1;  // an eventfd, level-triggered: drained by Wait
};

ReadinessPoller::ReadinessPoller() : m_state(new State) {
    m_state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_state->epoll < 0 || m_state->wake < 0) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeKey;
    if (::epoll_ctl(m_state->epoll, EPOLL_CTL_ADD, m_state->wake, &e) != 0) {
        ::close(m_state->wake);
        m_state->wake = -1;
    }
}

ReadinessPoller::~ReadinessPoller() {
    if (m_state->wake >= 0) ::close(m_state->wake);
    if (m_state->epoll >= 0) ::close(m_state->epoll);
    delete m_state;
}

bool ReadinessPoller::Valid() const {
    return m_state->epoll >= 0 && m_state->wake >= 0;
}

bool ReadinessPoller::Arm(SocketHandle socket, uint64_t key) {
    if (!Valid() || socket == kInvalidSocket || key == kWakeKey) {
        setLastSocketError(kWsaEInval);
        return false;
    }
    const int fd = static_cast<int>(socket);
    epoll_event e{};
    // One report per arming: after it the descriptor stays in the set, switched off.
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    e.data.u64 = key;
    if (::epoll_ctl(m_state->epoll, EPOLL_CTL_MOD, fd, &e) == 0) return true;
    if (errno == ENOENT && ::epoll_ctl(m_state->epoll, EPOLL_CTL_ADD, fd, &e) == 0) return true;
    setLastSocketError(errno == ENOMEM || errno == ENOSPC ? kWsaENoBufs : kWsaEInval);
    return false;
}

void ReadinessPoller::Disarm(SocketHandle socket) {
    if (!Valid() || socket == kInvalidSocket) return;
    ::epoll_ctl(m_state->epoll, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

int ReadinessPoller::Wait(uint64_t* keys, int capacity, uint32_t timeoutMs) {
    if (!Valid() || capacity <= 0) return -1;
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    const int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs);
    int n;
    do {
        n = ::epoll_wait(m_state->epoll, events, capacity < kBatch ? capacity : kBatch, timeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    int out = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            uint64_t count = 0;
            while (::read(m_state->wake, &count, sizeof count) > 0) {
            }
            continue;
        }
        keys[out++] = events[i].data.u64;
    }
    return out;
}

void ReadinessPoller::Wake() {
    if (m_state->wake < 0) return;
    const uint64_t one = 1;
    // A full counter already wakes the next Wait.
    [[maybe_unused]] const ssize_t n = ::write(m_state->wake, &one, sizeof one);
}

}  // namespace platform
