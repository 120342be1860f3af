// The main of every GoogleTest program: the tests, then the end every test program has
// (zarn_test_end.cpp says why it is not a return from main).
#include <gtest/gtest.h>

#include "zarn_test_end.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    zarn_test_end(RUN_ALL_TESTS());
}
