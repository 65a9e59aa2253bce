#pragma once
// A connection index unique on the computer for one resource (a COM port): the first of
// count numbers whose machine-wide name "Global\<prefix>-<resource>-<n>" this object can
// claim. The name is held, and the number taken, until Leave or destruction (or the end
// of the process).
//
// Threads: Enter and Leave from the owner's threads, one at a time; GetIndex from any.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Console.h"
#include "platform/NamedMutex.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

template <class T>
class COrvConnectionIndex {
public:
    static constexpr T kNone = static_cast<T>(~T{0});
    static constexpr size_t kMaxName = 260;

    COrvConnectionIndex(std::wstring prefix, std::wstring resource, uint32_t count)
        : m_prefix(std::move(prefix)), m_resource(std::move(resource)), m_count(count) {}
    virtual ~COrvConnectionIndex() { LeaveIndex(); }
    COrvConnectionIndex(const COrvConnectionIndex&) = delete;
    COrvConnectionIndex& operator=(const COrvConnectionIndex&) = delete;

    // True when an index is held afterwards (also when one was held before).
    bool EnterIndex() {
        if (m_mutex) return true;
        if (m_prefix.empty() || m_count == 0) return false;
        for (wchar_t& c : m_resource)
            if (c == L'\\') c = L'#';
        for (uint32_t i = 0; i < m_count && i < kNone; ++i) {
            const std::string name = NameFor(i);
            platform::NamedMutex::Claim outcome = platform::NamedMutex::Claim::Failed;
            std::unique_ptr<platform::NamedMutex> mutex = platform::NamedMutex::claim(name, &outcome);
            if (mutex && outcome == platform::NamedMutex::Claim::Acquired) {
                m_name = name;
                m_mutex = std::move(mutex);
                m_index.store(static_cast<T>(i));
                return true;
            }
        }
        return false;
    }
    void LeaveIndex() {
        m_index.store(kNone);
        m_mutex.reset();
    }

    T GetIndex() const { return m_index.load(); }
    bool HasIndex() const { return m_index.load() != kNone; }
    const std::string& GetObjectName() const { return m_name; }
    // The name index i would have ("Global\CirronetLink-COM7-2"), at most 260 characters.
    std::string NameFor(uint32_t i) const {
        std::string name = runtime::FormatNarrow("Global\\%S-%S-%d", m_prefix, m_resource, i);
        if (name.size() > kMaxName - 1) name.resize(kMaxName - 1);
        return name;
    }

private:
    std::unique_ptr<platform::NamedMutex> m_mutex;
    const std::wstring m_prefix;
    std::wstring m_resource;
    std::string m_name;
    const uint32_t m_count;
    std::atomic<T> m_index{kNone};
};

}  // namespace OrvStack
