// The host name, learned once per process: every later caller gets the kept text without
// asking the resolver again.
#include <mutex>
#include <optional>
#include <string>

#include "platform/Process.h"

namespace platform {
namespace {

struct KeptHostName {
    std::mutex lock;
    HostNameLookup lookup = nullptr;  // null: the backend's
    std::optional<std::string> name;
};

KeptHostName& Kept() {
    static KeptHostName kept;
    return kept;
}

}  // namespace

std::string dnsHostName() {
    KeptHostName& kept = Kept();
    // Held over the lookup: a second first caller waits for the answer instead of asking too.
    std::lock_guard<std::mutex> guard(kept.lock);
    if (!kept.name) kept.name = kept.lookup != nullptr ? kept.lookup() : lookUpDnsHostName();
    return *kept.name;
}

void setHostNameLookupForTesting(HostNameLookup lookup) {
    KeptHostName& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.lookup = lookup;
    kept.name.reset();
}

}  // namespace platform
