// corvantis-launcher entry point.
#include <cstdio>

#include "lib.hpp"

int main(int argc, char** argv) { return corvantis::run(argc, argv); }
