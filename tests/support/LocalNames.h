#pragma once
// Host names for tests that must fail to resolve without asking anyone: a label longer than
// the 63 bytes a name may have is refused by the resolver before it builds a query, so no
// lookup leaves the machine (a name in the reserved invalid domain would still go to the DNS server).
#include <string>

namespace testsupport {

inline const std::string& UnresolvableHost() {
    static const std::string name(64, 'x');
    return name;
}

}  // namespace testsupport
