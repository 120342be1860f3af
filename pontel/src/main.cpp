// pontel, the Opple lighting bridge: joins one Opple lighting gateway on the LAN to the local
// MQTT bus. It takes no options: everything it needs comes from the host's files.
#include "opple_server.h"
#include "zarn_process.h"

int main()
{
    zarn_malloc_setup();
    pontel_main();
}
