// Writes the launcher's command table as pretty JSON to the file named by the
// one argument (standard output when there is none).
#include <cstdio>
#include <string>

#include "commands/mod.hpp"
#include "support/fs.hpp"

int main(int argc, char** argv) {
    const std::string text = corvantis::json::write_pretty(corvantis::command_table_json()) + "\n";
    if (argc < 2) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (auto written = corvantis::fs::replace_atomically(argv[1], text); !written) {
        std::fprintf(stderr, "command-table: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
