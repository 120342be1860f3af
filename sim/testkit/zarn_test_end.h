// How every test program ends, the unit tests' and the fuzz targets' alike.
#pragma once

#include <string>

// Flushes the program's own output, runs the leak check the sanitizer would have run at exit,
// and ends the process with _exit(status), whatever threads still run (zarn_test_end.cpp says
// why).
[[noreturn]] void zarn_test_end(int status);

// A folder the program made for itself (a box root) that the end removes if it is still there:
// a suite whose box lives for the whole process never destroys it. Whoever removes it earlier
// says so with zarn_test_end_forget.
void zarn_test_end_remove(const std::string &path);
void zarn_test_end_forget(const std::string &path);
