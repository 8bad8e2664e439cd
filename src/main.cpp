// The executable's entry: run the chosen mode, flush, and end without running destructors, so a
// thread still running at that point can never crash the exit.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/entry.h"

int main(int argc, char** argv) {
    const int status = app::program_entry(app::CommandLine::from_argv(argc, argv), app::built_services(),
                                          std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}
