// mailclient: the mail client the fax system lives in. The program only
// reads its command line and picks a front end; the model is the library.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "mailclient/client.h"
#include "mailclient/protocol.h"
#include "mailclient/registration.h"
#include "mailclient/terminal.h"
#include "ovplatform/help_option.h"
#include "ovplatform/platform.h"

namespace {

const char* const kUsage = R"(Usage: mailclient [--script] [/t TEMPLATE | /c CLASS FILE]
       mailclient --register

The mail client of the prefix ($ORVANE_PREFIX): the folders and items of the
default profile's store, forms played by their installed scripts, and the
client extensions listed in the registry.

  /t TEMPLATE     open a form template (.oft): its script runs on a new
                  message of its class and, when it ran, its form is
                  installed for the class
  /c CLASS FILE   compose a message of CLASS with FILE attached, in its form
                  (the rest of the command line is the file's path)
  --script        the scripted front end: JSON requests on standard input,
                  one per line, answers on standard output (see the README)
  --register      register the client as the opener of form templates and
                  create its extension list, then end
  -h, --help      show this text

Without --script the terminal front end runs when standard input is a
terminal; otherwise /t and /c do their work and the client ends (forms left
open are closed without saving).

Exit status: 0 on success, 1 when the work failed, 2 for a usage error.
)";

}  // namespace

int main(int argc, char** argv) {
    if (ov::AsksForHelp(argc, argv)) {
        std::cout << kUsage;
        return 0;
    }
    bool script = false, registerOnly = false;
    std::string templatePath, composeClass, composeFile;
    bool compose = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t n = 0; n < args.size(); ++n) {
        const std::string& a = args[n];
        if (a == "--script") {
            script = true;
        } else if (a == "--register") {
            registerOnly = true;
        } else if (ov::EqualsNoCase(a, "/t") || a == "-t") {
            if (n + 1 >= args.size()) {
                std::cerr << "mailclient: /t needs a template file\n";
                return 2;
            }
            templatePath = ov::MapPath(args[++n]);
        } else if (ov::EqualsNoCase(a, "/c") || a == "-c") {
            if (n + 1 >= args.size()) {
                std::cerr << "mailclient: /c needs a message class and a file\n";
                return 2;
            }
            compose = true;
            composeClass = args[++n];
            // The print launcher passes the file unquoted: its blanks split it.
            for (++n; n < args.size(); ++n) composeFile += (composeFile.empty() ? "" : " ") + args[n];
        } else {
            std::cerr << "mailclient: unknown argument \"" << a << "\" (see --help)\n";
            return 2;
        }
    }

    if (registerOnly || !mailclient::IsOpenerRegistered()) {
        if (auto error = mailclient::RegisterClient(ov::ProgramDirectory())) {
            std::cerr << "mailclient: " << error->text << "\n";
            if (registerOnly) return 1;
        } else if (registerOnly) {
            std::cout << "registered: " << mailclient::OpenerCommand() << "\n";
            return 0;
        }
    }

    std::string error;
    auto client = mailclient::Client::LogOn(error);
    if (!client) {
        std::cerr << "mailclient: " << error << "\n";
        return 1;
    }
    // The windows and the extensions come up for the front ends; /t and /c
    // alone (the installer, the print launcher) need neither.
    if (script || ::isatty(STDIN_FILENO)) client->StartExtensions();
    int status = 0;
    if (!templatePath.empty()) {
        if (auto problem = client->OpenTemplate(templatePath)) {
            std::cerr << "mailclient: " << problem->text << "\n";
            status = 1;
        }
    }
    if (compose) {
        std::vector<std::string> files;
        if (!composeFile.empty()) files.push_back(ov::MapPath(composeFile));
        if (auto problem = client->Compose(composeClass, files)) {
            std::cerr << "mailclient: " << problem->text << "\n";
            status = 1;
        }
    }
    if (script) return std::max(status, mailclient::RunScriptedFrontEnd(*client, std::cin, std::cout));
    if (::isatty(STDIN_FILENO)) return std::max(status, mailclient::RunTerminalFrontEnd(*client, std::cin, std::cout));
    if (templatePath.empty() && !compose) {
        std::cerr << "mailclient: standard input is no terminal; use --script, /t or /c (see --help)\n";
        return 2;
    }
    return status;
}
