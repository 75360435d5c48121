// printstart FILE: hands a printed file to the configured program, the mail
// client's fax form or Simple MAPI (see printstart/launcher.h).
#include <cstdio>
#include <string>

#include "ovplatform/help_option.h"
#include "printstart/launcher.h"

namespace {

constexpr const char* kUsage =
    "usage: printstart FILE\n"
    "Hands a printed file on: to \"ovprog.ini\" [OnPrint] StartProgram when set (the\n"
    "argument goes there unchanged and nothing is deleted), else to the program\n"
    "registered to open form templates (.oft) as \"/c CLASS FILE\" with CLASS from\n"
    "\"ovprog.ini\" [General] MessageClass, else to Simple MAPI (a new message with\n"
    "the file attached, in the mail client's form). On the last two roads the file\n"
    "is deleted three minutes later. Failures show a message box in the language of\n"
    "\"ovclient.ini\" [Options] Language. Always exits 0.\n";

}  // namespace

int main(int argc, char** argv) {
    if (ov::AsksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The argument as the system hands it to a program: the rest of the
    // command line, words joined by one blank.
    std::string raw;
    const int first = argc > 1 && std::string(argv[1]) == "--" ? 2 : 1;
    for (int i = first; i < argc; ++i) {
        if (!raw.empty()) raw += ' ';
        raw += argv[i];
    }
    const auto start = raw.find_first_not_of(' ');
    return printstart::Run(start == std::string::npos ? std::string_view() : std::string_view(raw).substr(start));
}
