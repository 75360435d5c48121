// mailclient: the mail client the fax system lives in. The program only
// reads its command line and picks a front end; the model is the library.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "mailclient/client.h"
#include "mailclient/protocol.h"
#include "mailclient/registration.h"
#include "mailclient/terminal.h"
#include "mailclient/web.h"
#include "ovplatform/help_option.h"
#include "ovplatform/platform.h"

// Parses the command line, registers the client as the template opener when needed, logs on, then
// does the /t and /c work before handing the client to one front end: scripted, web or terminal.
// When logon succeeds these steps run in that order, so a front end starts with the template
// already played and the composed message already made. The exit status is the larger of the
// one-shot work's status and the front end's, so a failed /t or /c still gives 1 even when the
// front end ends with 0.
extern char** environ;

namespace {

// Printed as it stands on standard output for a help request, after which main ends with status 0.
const char* const kUsage = R"(Usage: mailclient [--script] [/t TEMPLATE | /c CLASS FILE]
       mailclient --web [--port N] [--no-open]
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
  --web           the web front end: serves the client to a browser on
                  127.0.0.1 only and prints its address, with the access
                  token of this run, on standard output; opens it with
                  xdg-open when a desktop is there; ends on Ctrl-C
  --port N        the web front end's port (default 0: any free port)
  --no-open       do not start a browser
  --register      register the client as the opener of form templates and
                  create its extension list, then end
  -h, --help      show this text

Without --script the terminal front end runs when standard input is a
terminal; otherwise /t and /c do their work and the client ends (forms left
open are closed without saving).

Exit status: 0 on success, 1 when the work failed, 2 for a usage error.
)";

// The address goes to the desktop's browser when there is a desktop.
void OpenInBrowser(const std::string& url) {
    // Without either variable no graphical session is assumed, so nothing is started and the user
    // goes by the address RunWeb printed.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
    pid_t child = 0;
    std::string program = "xdg-open";
    // posix_spawnp takes mutable char* arguments, so the program name is copied into a std::string
    // whose buffer can be passed and the url's buffer is cast; the list ends with nullptr.
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    // Only a failure to start xdg-open is reported; the web server runs on either way.
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        std::cerr << "mailclient: cannot start xdg-open; open the address above yourself\n";
}

int RunWeb(mailclient::Client& client, int port, bool open) {
    // Ctrl-C and termination end the server from a thread of their own; the
    // other threads never see the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // The mask is set before the server and the waiter thread exist, because threads started later
    // by this thread inherit it; the three signals then stay pending for sigwait instead of ending
    // the process or landing on some other thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    mailclient::WebOptions options;
    options.port = port;
    mailclient::WebServer server(options);
    std::string error;
    // A bind failure ends the web front end with status 1 before any address is printed.
    if (!server.Bind(error)) {
        std::cerr << "mailclient: " << error << "\n";
        return 1;
    }
    // std::endl flushes, so a program reading standard output through a pipe gets the address at
    // once.
    std::cout << server.Url() << std::endl;
    std::cerr << "mailclient: serving the client at the address above; Ctrl-C ends it\n";
    if (open) OpenInBrowser(server.Url());
    // The lambda copies the signal set; the first of the three signals to arrive calls Stop, which
    // lets Run below return.
    std::thread waiter([&server, signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        server.Stop();
    });
    waiter.detach();
    // Blocks serving requests until Stop is called; once binding worked, the result is 0.
    server.Run(client);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Help is checked before anything else, so --help among other arguments still prints the usage
    // and ends with 0.
    if (ov::AsksForHelp(argc, argv)) {
        std::cout << kUsage;
        return 0;
    }
    bool script = false, registerOnly = false, web = false, openBrowser = true;
    int port = 0;
    std::string templatePath, composeClass, composeFile;
    bool compose = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Arguments are taken in order and a repeated option overwrites the earlier value, except /c,
    // which consumes the rest of the line.
    for (std::size_t n = 0; n < args.size(); ++n) {
        const std::string& a = args[n];
        if (a == "--script") {
            script = true;
        } else if (a == "--web") {
            web = true;
        } else if (a == "--no-open") {
            openBrowser = false;
        } else if (a == "--port") {
            char* end = nullptr;
            // strtol runs only when a value follows; end then marks where parsing stopped.
            long value = n + 1 < args.size() ? std::strtol(args[n + 1].c_str(), &end, 10) : -1;
            // Refused: no value, no digits at all (end unmoved), trailing text such as "80x" (*end
            // is not NUL) and anything outside 0 to 65535. For "--port 8080", port becomes 8080
            // and the value is skipped.
            if (n + 1 >= args.size() || end == args[n + 1].c_str() || *end != '\0' || value < 0 || value > 65535) {
                std::cerr << "mailclient: --port needs a number from 0 to 65535\n";
                return 2;
            }
            port = static_cast<int>(value);
            ++n;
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
            // For example, "/c IPM.Note.Fax My Report.pdf" gives the class IPM.Note.Fax and the
            // file "My Report.pdf", its pieces joined with single blanks. With no file after the
            // class, composeFile stays empty and Compose gets no attachment.
            composeClass = args[++n];
            // The print launcher passes the file unquoted: its blanks split it.
            for (++n; n < args.size(); ++n) composeFile += (composeFile.empty() ? "" : " ") + args[n];
        } else {
            std::cerr << "mailclient: unknown argument \"" << a << "\" (see --help)\n";
            return 2;
        }
    }

    // The check comes after the loop, so the order of the two flags makes no difference.
    if (script && web) {
        std::cerr << "mailclient: --script and --web are two front ends; choose one\n";
        return 2;
    }

    // Registration also runs unasked when the opener is not registered yet; a failure is then only
    // reported and the client carries on. With --register, a failure ends with 1, and success
    // prints the opener command and ends with 0 before any logon.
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
    // Logon comes after registration, so --register works even when no profile can be opened.
    auto client = mailclient::Client::LogOn(error);
    if (!client) {
        std::cerr << "mailclient: " << error << "\n";
        return 1;
    }
    // The windows and the extensions come up for the front ends; /t and /c
    // alone (the installer, the print launcher) need neither.
    if (script || web || ::isatty(STDIN_FILENO)) client->StartExtensions();
    int status = 0;
    // The template is opened before composing, so a form it installs for a class is already there
    // for a /c on the same command line.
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
    // Front ends are chosen in this order: --script, then --web, then the terminal when standard
    // input is one.
    if (script) return std::max(status, mailclient::RunScriptedFrontEnd(*client, std::cin, std::cout));
    if (web) return std::max(status, RunWeb(*client, port, openBrowser));
    if (::isatty(STDIN_FILENO)) return std::max(status, mailclient::RunTerminalFrontEnd(*client, std::cin, std::cout));
    // With no terminal and neither /t nor /c there was nothing to do, which counts as a usage
    // error (2).
    if (templatePath.empty() && !compose) {
        std::cerr << "mailclient: standard input is no terminal; use --script, /t or /c (see --help)\n";
        return 2;
    }
    return status;
}
