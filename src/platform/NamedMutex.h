#pragma once
// A machine-wide name that one holder at a time can claim: another process (or another
// claim in this process) learns that it is taken. Released when the object is destroyed
// or the process dies.
#include <memory>
#include <string>

namespace platform {

class NamedMutex {
public:
    enum class Claim { Acquired, AlreadyTaken, Failed };

    // name is used as given on Windows (Global\ namespace included by the caller);
    // elsewhere it is escaped into a lock-file name.
    static std::unique_ptr<NamedMutex> claim(const std::string& name, Claim* outcome);
    ~NamedMutex();

    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

private:
    NamedMutex() = default;
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
