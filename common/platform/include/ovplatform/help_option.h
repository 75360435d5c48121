// "--help" (or "-h") anywhere on a program's command line asks for its usage,
// also where an option would take it as its value ("ovfax send --subject
// --help"): a user who asks for help gets it, not "missing value". A "--"
// ends the options; what follows it is taken as it is.
#pragma once

#include <cstring>

namespace ov {

inline bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

}  // namespace ov
