/*
 * Runs a shell command and returns its combined output and exit status, and single-quotes text so
 * it can be spliced into such a command.
 */
#include "ovtest/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace ovtest {

ShellResult Shell(const std::string& command) {
    ShellResult result;
    // The subshell makes 2>&1 cover the whole command, including its own redirections.
    std::FILE* pipe = ::popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    // Each quote closes the quoted run, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace ovtest
