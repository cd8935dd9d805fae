// The main of every launcher test program: Google Test's, plus the check that no
// test runs with the real user's folders.
#include <gtest/gtest.h>

#include "support/private_folders.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    corvantis::testing::guard_private_folders();
    return RUN_ALL_TESTS();
}
