/*
 * Turns the faxprint argument list into a Command, or into a one-line reason why the arguments
 * make no sense. A single pass walks the words. Action options go through a shared latch that
 * accepts the same action again but refuses a second, different one. Options that take a value
 * consume the next word, and every plain word, or everything after "--", is collected as an
 * operand. Once the walk ends, the chosen action decides what the operands must be: exactly one
 * file for printing, none for anything else. --help returns as soon as it is reached, so the words
 * after it are never checked.
 */
#include "options.h"

#include <charconv>

namespace faxprint {

namespace {
// The same reply serves every clash between two actions, whichever pair collides.
constexpr const char* kOneAction =
    "give only one of --printer, --add-printer, --delete-printer, --add-monitor, --list, --cancel";
}  // namespace

// The first problem met, in argument order, is returned at once; the words after it are not
// examined.
std::variant<Command, std::string> ParseArguments(const std::vector<std::string>& args) {
    Command command;
    bool actionGiven = false;
    // Latch for the single action: --list --list passes because the action is unchanged, but
    // --list after --printer returns false because command.action already holds Print.
    auto setAction = [&](Command::Action action) -> bool {
        if (actionGiven && command.action != action) return false;
        command.action = action;
        actionGiven = true;
        return true;
    };
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the following word as the option's value by advancing i, so the outer loop skips
        // it. The value may begin with a dash: --title -x sets the title to "-x". This fails only
        // when the option is the last word.
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            // Help overrides any action chosen earlier and leaves the rest of the command unset.
            command.action = Command::Action::Help;
            return command;
        }
        if (arg == "--printer" || arg == "-P") {
            if (!setAction(Command::Action::Print)) return kOneAction;
            // A repeated --printer passes the latch, and the later name replaces the earlier one.
            if (!value(command.printer)) return "--printer needs a printer name";
        } else if (arg == "--add-printer" || arg == "--delete-printer") {
            auto action = arg == "--add-printer" ? Command::Action::AddPrinter
                                                 : Command::Action::DeletePrinter;
            if (!setAction(action)) return kOneAction;
            if (!value(command.printer)) return arg + " needs a printer name";
        } else if (arg == "--port") {
            // An empty port is refused here, while an empty printer name is left to the checks
            // after the loop.
            if (!value(command.port) || command.port.empty()) return "--port needs a port name";
        } else if (arg == "--title") {
            if (!value(command.title)) return "--title needs a text";
        } else if (arg == "--block-size") {
            std::string text;
            if (!value(text)) return "--block-size needs a number of bytes";
            std::size_t size = 0;
            // from_chars must consume the whole text: "12k" stops at 'k' and fails the end check,
            // and a leading blank or '+' is not parsed. 1u << 24 is 16777216, the top of the range
            // named in the message.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
            if (ec != std::errc() || end != text.data() + text.size() || size == 0 ||
                size > (1u << 24)) {
                return "--block-size takes 1 to 16777216 bytes: " + text;
            }
            command.blockSize = size;
        } else if (arg == "--add-monitor") {
            if (!setAction(Command::Action::AddMonitor)) return kOneAction;
            // Consumes the next two words, NAME then LIBRARY; either may be an empty word.
            if (!value(command.monitor) || !value(command.library))
                return "--add-monitor needs a NAME and a LIBRARY";
        } else if (arg == "--cancel") {
            if (!setAction(Command::Action::Cancel)) return kOneAction;
            std::string text;
            if (!value(text)) return "--cancel needs a job number";
            // Parses straight into command.job. Zero is refused, and so is anything above
            // 0xFFFFFFFF, the largest value that fits in 32 bits.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), command.job);
            if (ec != std::errc() || end != text.data() + text.size() || command.job == 0 ||
                command.job > 0xFFFFFFFFul) {
                return "--cancel takes a job number: " + text;
            }
        } else if (arg == "--list") {
            if (!setAction(Command::Action::List)) return kOneAction;
        } else if (arg == "--start-client") {
            // --start-client and --json are accepted with any action; nothing here checks that
            // they suit it.
            command.startClient = true;
        } else if (arg == "--json") {
            command.json = true;
        } else if (arg == "--") {
            // Everything after "--" becomes an operand even when it starts with a dash, so a file
            // named "-x" is printed with "-- -x".
            operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            args.end());
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + arg;
        } else {
            operands.push_back(arg);
        }
    }
    // With no action, stray operands suggest a forgotten --printer: "faxprint a.pdf" gives
    // "--printer NAME is needed", while an empty command line gives "nothing to do".
    if (!actionGiven) {
        return operands.empty() ? std::string("nothing to do")
                                : std::string("--printer NAME is needed");
    }
    if (command.action == Command::Action::Print) {
        if (operands.size() != 1) return "give one FILE to print, or - for standard input";
        if (operands[0].empty()) return "the FILE name is empty";
        command.file = operands[0];
        // value() can store an empty word, as in --printer "", so the name is checked only after
        // the file errors have had their turn.
        if (command.printer.empty()) return "--printer needs a printer name";
    } else {
        // Only the first stray operand is named in the message.
        if (!operands.empty()) return "unexpected argument " + operands[0];
        if ((command.action == Command::Action::AddPrinter ||
             command.action == Command::Action::DeletePrinter) &&
            command.printer.empty()) {
            return "a printer name cannot be empty";
        }
    }
    return command;
}

}  // namespace faxprint
