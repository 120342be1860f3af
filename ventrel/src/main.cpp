// ventrel, the air scene controller: no arguments; runs until it is stopped.
#include "ventrel_main.h"

int main() { ventrelRun(); }
