// How every test program ends, the unit tests' and the fuzz targets' alike.
#pragma once

// Flushes the program's own output, runs the leak check the sanitizer would have run at exit,
// and ends the process with _exit(status), whatever threads still run (zarn_test_end.cpp says
// why).
[[noreturn]] void zarn_test_end(int status);
