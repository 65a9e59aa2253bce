/* A host project in plain C that finds the installed library with find_package. */
#include <stdio.h>

#include <orvclient/orvclient.h>

int main(void) {
    uint32_t handle = 0;
    const int32_t created = OrvCreateLinkTcp("127.0.0.1", "1", NULL, NULL, &handle, ORV_DEFAULT_LINK_TIME_MS);
    const int32_t gone = OrvDisconnectLink(handle);
    printf("create %d, disconnect %d\n", (int)created, (int)gone);
    return created == ORV_RESULT_OK && handle != 0 && gone == ORV_RESULT_OK ? 0 : 1;
}
