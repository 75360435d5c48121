// faxprint: prints a file to a printer of our spooler the way the Windows
// spooler prints: the document is queued, then handed to the port monitor of
// the printer's port (OpenPort, StartDocPort, WritePort in blocks, EndDocPort,
// ClosePort). Also keeps the spooler's printers and monitors.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "options.h"
#include "ovplatform/help_option.h"
#include "ovplatform/platform.h"
#include "ovspooler/service.h"
#include "ovspooler/spooler.h"

namespace {

// Help text for --help, and printed to standard error when there are no arguments at all.
constexpr const char* kUsage =
    "usage: faxprint --printer NAME [--title TEXT] [--block-size BYTES] [--start-client] FILE|-\n"
    "       faxprint --add-printer NAME [--port PORT]\n"
    "       faxprint --delete-printer NAME\n"
    "       faxprint --add-monitor NAME LIBRARY\n"
    "       faxprint --list [--json]\n"
    "       faxprint --cancel JOB\n"
    "\n"
    "Prints FILE (or standard input, -) to a printer of the Orvane spooler: the\n"
    "document is queued, then the spooler service (ovspoold, started when none\n"
    "runs) writes it to the printer's port through the port monitor that\n"
    "provides it, block by block, one job at a time. A\n"
    "printer on port KESTRINFAX: whose name begins with \"Orvane\" is the fax\n"
    "printer: its documents become spool files (.OVK in the temporary directory)\n"
    "that the fax client picks up.\n"
    "\n"
    "  --start-client        after a fax print, start the fax client named in\n"
    "                        \"ovprog.ini\" [General] \"ClientName\" (as the\n"
    "                        desktop's print watcher does)\n"
    "  --add-printer NAME    add a printer (port KESTRINFAX: unless --port)\n"
    "  --delete-printer NAME remove a printer and its queued jobs\n"
    "  --add-monitor NAME LIBRARY\n"
    "                        register a port monitor library; the monitor\n"
    "                        installed with this program is registered as\n"
    "                        \"Kestrin-Fax\" on first use\n"
    "  --list                the spooler service, printers, monitors and queued\n"
    "                        jobs with their state (spooling, queued, printing)\n"
    "  --cancel JOB          remove a job that waits\n"
    "\n"
    "Data live in the prefix: $ORVANE_PREFIX, default ~/.local/share/orvane.\n"
    "Exit status: 0 printed or done, 1 failed, 2 bad arguments.\n";

// Defaults to status 1; argument errors pass 2.
int Fail(const std::string& message, int code = 1) {
    std::fprintf(stderr, "faxprint: %s\n", message.c_str());
    return code;
}

// Gives the account name of the effective user, else $USER, else "unknown"; the result is recorded
// as the job's user.
std::string UserName() {
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return "unknown";
}

// A minimal JSON string.
std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Reads printers, monitors, jobs and the service pid through four separate calls, then prints them
// as one JSON object or as tab-separated text.
int List(bool json) {
    auto printers = ov::spool::Printers();
    auto monitors = ov::spool::Monitors();
    auto jobs = ov::spool::Jobs();
    auto service = ov::spool::ServicePid();
    if (json) {
        std::string out =
            "{\"service\":" +
            (service ? "{\"pid\":" + std::to_string(*service) + "}" : std::string("null")) +
            ",\"printers\":[";
        for (std::size_t i = 0; i < printers.size(); ++i) {
            // Every element except the first is preceded by a comma.
            out += (i ? "," : "") + std::string("{\"name\":") + Json(printers[i].name) +
                   ",\"port\":" + Json(printers[i].port) + "}";
        }
        out += "],\"monitors\":[";
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            out += (i ? "," : "") + std::string("{\"name\":") + Json(monitors[i].name) +
                   ",\"library\":" + Json(monitors[i].library.string()) + "}";
        }
        out += "],\"jobs\":[";
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            out += (i ? "," : "") + std::string("{\"id\":") + std::to_string(jobs[i].id) +
                   ",\"printer\":" + Json(jobs[i].printer) +
                   ",\"document\":" + Json(jobs[i].document) + ",\"user\":" + Json(jobs[i].user) +
                   ",\"state\":" + Json(jobs[i].state) + "}";
        }
        // Closes the jobs array and the outer object.
        std::printf("%s]}\n", out.c_str());
        return 0;
    }
    if (service) {
        std::printf("service: running (pid %ld)\n", *service);
    } else {
        std::printf("service: not running\n");
    }
    std::printf("printers:\n");
    for (const auto& p : printers) std::printf("  %s\t%s\n", p.name.c_str(), p.port.c_str());
    std::printf("monitors:\n");
    for (const auto& m : monitors) std::printf("  %s\t%s\n", m.name.c_str(), m.library.c_str());
    std::printf("jobs:\n");
    for (const auto& j : jobs) {
        std::printf("  %u\t%s\t%s\t%s\t%s\n", j.id, j.state.c_str(), j.printer.c_str(),
                    j.document.c_str(), j.user.c_str());
    }
    return 0;
}

// Queues the file, or standard input for "-", through the spooler service. The title defaults to
// the file's base name, or "(standard input)" when reading from standard input.
int Print(const faxprint::Command& command) {
    std::ifstream file;
    std::istream* in = &std::cin;
    std::string title = command.title;
    if (command.file != "-") {
        // Binary mode passes the document's bytes to the port unchanged.
        file.open(command.file, std::ios::binary);
        if (!file) return Fail("cannot read " + command.file);
        in = &file;
        if (title.empty()) title = std::string(ov::BaseName(command.file));
    } else if (title.empty()) {
        title = "(standard input)";
    }
    auto outcome =
        ov::spool::PrintThroughService(command.printer, title, UserName(), *in,
                                       command.blockSize.value_or(ov::spool::kDefaultBlockSize));
    switch (outcome.result) {
        case ov::spool::PrintResult::Done:
            std::printf("printed as job %u on \"%s\"\n", outcome.jobId, command.printer.c_str());
            // The fax client is started only after a completed print; if the start fails, the
            // status is 1 even though the job was printed.
            if (command.startClient) {
                std::string error;
                if (!ov::spool::StartFaxClient(&error)) return Fail("printed, but " + error);
            }
            return 0;
        // A missing printer gets a hint on how to add it; every other result just reports the
        // message.
        case ov::spool::PrintResult::NoPrinter:
            return Fail(outcome.message + " (add it with faxprint --add-printer)");
        default:
            return Fail(outcome.message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (ov::AsksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = faxprint::ParseArguments(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        // With no arguments at all, the full usage goes to standard error instead of the parser's
        // message; both cases return 2.
        if (args.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        return Fail(*error + " (see faxprint --help)", 2);
    }
    const auto& command = std::get<faxprint::Command>(parsed);
    std::string error;
    // Any std::exception thrown by the spooler calls becomes a message and status 1.
    try {
        switch (command.action) {
            case faxprint::Command::Action::Help:
                std::fputs(kUsage, stdout);
                return 0;
            case faxprint::Command::Action::Print:
                return Print(command);
            case faxprint::Command::Action::AddPrinter:
                // Checked once here rather than found out at the first print.
                if (auto problem = ov::spool::InstallationProblem()) return Fail(*problem);
                if (!ov::spool::AddPrinter(command.printer, command.port, &error))
                    return Fail(error);
                // After the printer is added, the monitor installed with this program is
                // registered, as the help text describes for first use.
                ov::spool::EnsureDefaultMonitor();
                return 0;
            case faxprint::Command::Action::DeletePrinter:
                return ov::spool::DeletePrinter(command.printer, &error) ? 0 : Fail(error);
            case faxprint::Command::Action::AddMonitor:
                // The file must exist and load as a monitor before it is registered, so a path
                // that fails to load never enters the monitor list.
                if (!std::filesystem::is_regular_file(command.library)) {
                    return Fail("no library " + command.library);
                }
                if (!ov::spool::LoadedMonitor::Load(command.library, &error)) return Fail(error);
                return ov::spool::AddMonitor(command.monitor, command.library, &error)
                           ? 0
                           : Fail(error);
            case faxprint::Command::Action::List:
                return List(command.json);
            case faxprint::Command::Action::Cancel:
                // The job number is narrowed to DWORD for the spooler call.
                if (!ov::spool::CancelJob(static_cast<DWORD>(command.job), &error))
                    return Fail(error);
                std::printf("job %lu cancelled\n", command.job);
                return 0;
        }
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // Reached only if action holds a value that none of the cases above handles.
    return 1;
}
