#include "lib.hpp"

#include <cstdio>

namespace corvantis {

int run(int /*argc*/, char** /*argv*/) {
    std::printf("%s\n", kLauncherVersion);
    return 0;
}

}  // namespace corvantis
