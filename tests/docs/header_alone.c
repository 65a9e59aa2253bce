/* The public header on its own, as the first and only include of a C file: it must bring
 * everything it uses, also freestanding and for the MSVC targets. */
#include "orvclient/orvclient.h"

int orvHeaderAlone(void) {
    OrvChar16 name[] = {'C', 'O', 'M', '3', 0};
    return (int)sizeof name + (OrvResultName(ORV_RESULT_OK)[0] == 'O');
}
