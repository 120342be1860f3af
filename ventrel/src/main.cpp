// ventrel, the air scene controller: no arguments; runs until it is stopped.
#include "ventrel_main.h"
#include "zarn_process.h"

int main()
{
    zarn_malloc_setup();
    ventrelRun();
}
