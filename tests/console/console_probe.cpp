// Writes one narrow and one wide console line, for the check of where they go.
#include "platform/Console.h"

int main() {
    platform::writeConsole("00000001 probe narrow line\n");
    platform::writeConsoleWide(L"probe wide line\r\n");
    return 0;
}
