// comscript: runs a Lua script that drives automation objects, e.g.
//   fax = CreateObject("Ovfaxapi.Application"); fax.subject = "Hello"
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ovscript/script.h"

namespace {

// Help text printed by --help or -h; the exit statuses it lists are the ones main returns.
const char kUsage[] =
    "usage: comscript [OPTIONS] FILE.lua|- [ARG...]\n"
    "\n"
    "Runs a Lua 5.4 script (from FILE, or from standard input for -) that drives\n"
    "automation objects:\n"
    "  obj = CreateObject(\"Prog.Id\")   create an object by its program id\n"
    "  obj.Name                        read a property\n"
    "  obj.Name = value                write a property\n"
    "  obj:Method(arg, ...)            call a method\n"
    "Names match without regard to case. A failed call raises an error object\n"
    "with the fields hresult, description, source and member (pcall catches it).\n"
    "The arguments after FILE are in the table arg (arg[0] is FILE). Texts are\n"
    "in the system's code page (ORVANE_CODEPAGE).\n"
    "\n"
    "options:\n"
    "  --safe                  only the safe libraries (no io, os, package,\n"
    "                          debug, dofile, loadfile or precompiled chunks)\n"
    "  --max-instructions N    stop the script after about N instructions\n"
    "  --max-memory BYTES      stop the script when it needs more memory\n"
    "  --help                  show this help\n"
    "\n"
    "Exit status: 0 the script ran to its end, 1 it failed (the error goes to\n"
    "standard error), 2 bad arguments.\n";

// Every argument error goes through here and returns 2, the status the help text gives for bad
// arguments.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "comscript: %s\n(comscript --help shows the usage)\n", problem.c_str());
    return 2;
}

// Accepts only a whole decimal number above zero that fits in 64 bits. "100" passes, while "0",
// "-5", "10k", an empty text or a leading "+" or space fail. from_chars must consume all of text,
// and the result must be positive.
bool ParseCount(std::string_view text, std::uint64_t* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && *value > 0;
}

}  // namespace

int main(int argc, char** argv) {
    ov::script::Options options;
    // Full libraries are the default; --safe narrows them.
    options.libraries = ov::script::Libraries::Full;
    int i = 1;
    // Options are read up to the first non-option, which names the script. Everything after it
    // goes to the script unparsed, even if it starts with '-'.
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--safe") {
            options.libraries = ov::script::Libraries::Safe;
        } else if (arg == "--max-instructions" || arg == "--max-memory") {
            std::uint64_t value = 0;
            if (i + 1 >= argc || !ParseCount(argv[i + 1], &value)) {
                return Usage(std::string(arg) + " needs a positive number");
            }
            // Skips the consumed number so the loop does not read it as the script name.
            ++i;
            if (arg == "--max-instructions") {
                options.maxInstructions = value;
            } else {
                options.maxMemory = static_cast<std::size_t>(value);
            }
        } else if (arg == "--") {
            ++i;
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage("unknown option " + std::string(arg));
        } else {
            break;
        }
    }
    if (i >= argc) return Usage("no script given");
    std::string script = argv[i];
    // "comscript s.lua a b" gives script "s.lua" and arguments {"a", "b"}.
    std::vector<std::string> arguments(argv + i + 1, argv + argc);

    std::string error;
    auto state = ov::script::State::Create(options, &error);
    if (!state) {
        std::fprintf(stderr, "comscript: %s\n", error.c_str());
        return 1;
    }
    // The arg table is built inside the state, so it counts against --max-memory and can fail
    // before the script runs.
    if (!state->SetArguments(script, arguments)) {
        std::fprintf(stderr, "comscript: the arguments do not fit into the memory limit\n");
        return 1;
    }
    ov::script::Outcome outcome;
    if (script == "-") {
        // Reads all of standard input up to end of file before running; error messages name the
        // chunk "stdin".
        std::string code(std::istreambuf_iterator<char>(std::cin), {});
        outcome = state->Run(code, "stdin");
    } else {
        outcome = state->RunFile(script);
    }
    if (outcome.ok()) return 0;
    // Prints the outcome's status name and message, e.g. for a failed call or a reached
    // instruction or memory limit.
    std::fprintf(stderr, "comscript: %s: %s\n", ov::script::StatusName(outcome.status),
                 outcome.message.c_str());
    return 1;
}
