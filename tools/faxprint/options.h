// The command line of `faxprint`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace faxprint {

struct Command {
    enum class Action { Help, Print, AddPrinter, DeletePrinter, AddMonitor, List, Cancel };
    Action action = Action::Help;
    std::string printer;
    std::string port = "KESTRINFAX:";
    std::string file;                      // "-" for standard input
    std::string title;                     // the document name; the file's name when not given
    std::optional<std::size_t> blockSize;  // else the spooler's
    std::string monitor;
    std::string library;
    bool json = false;
    bool startClient = false;  // start the fax client after a fax print
    unsigned long job = 0;     // --cancel
};

// The command, or the reason the arguments make no sense.
std::variant<Command, std::string> ParseArguments(const std::vector<std::string>& args);

}  // namespace faxprint
