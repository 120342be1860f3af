// kestrin, the bus bridge between the CAN and RS-485 buses and the local MQTT bus. It takes no
// options: everything it needs comes from the host's files.
#include "can2json.h"
#include "zarn_process.h"

int main()
{
    zarn_malloc_setup();
    return can2json_main();
}
