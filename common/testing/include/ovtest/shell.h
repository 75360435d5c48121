// Running programs from tests through the shell.
#pragma once

#include <string>

namespace ovtest {

struct ShellResult {
    int exitCode = -1;   // -1 when it did not end normally
    std::string output;  // standard error and, unless redirected, standard output
};

// Runs `command` with /bin/sh; its own redirections apply first.
ShellResult Shell(const std::string& command);

// `text` quoted for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace ovtest
