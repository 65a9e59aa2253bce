// Process and computer facts on POSIX.
#include <limits.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/Console.h"
#include "platform/Process.h"

namespace platform {

// These are direct queries to the system with nothing cached, so each call asks again. The two
// text queries report failure as an empty string.
uint32_t processId() {
    return static_cast<uint32_t>(getpid());
}

uint64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

std::wstring hostExecutablePath() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is refused.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::wstring();
    return utf8ToWide(std::string_view(path, static_cast<size_t>(length)));
}

std::string lookUpDnsHostName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return std::string();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    std::string name = host;
    if (getaddrinfo(host, nullptr, &hints, &result) == 0) {
        if (result != nullptr && result->ai_canonname != nullptr && result->ai_canonname[0] != '\0')
            name = result->ai_canonname;
        freeaddrinfo(result);
    }
    return name;
}

}  // namespace platform
