// Our print spooler: printers with the port they print to, the monitors that
// provide ports, and the queue of jobs of each printer, kept in an SQLite
// database under <prefix>/spool (a directory only the user can enter). Several
// processes may use it at once. Printer names compare without regard to
// letter case, as the Windows spooler compares them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovspooler/winspool.h"

namespace ov::spool {

// The bytes the spooler hands a port in one WritePort unless asked for
// another block size.
constexpr std::size_t kDefaultBlockSize = 64 * 1024;

struct Printer {
    std::string name;  // UTF-8
    std::string port;  // "KESTRINFAX:"
};

// The file a port's monitor wrote a job to, as the spooler saw the monitor
// open it when the document started; kept with the job while it prints.
struct PortOutput {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct Job {
    DWORD id = 0;
    std::string printer;
    std::string document;
    std::string user;
    std::filesystem::path data;  // the queued bytes
    // "spooling" while its data are written, "queued" once complete,
    // "printing" while the port has it.
    std::string state;
    std::optional<PortOutput> output;  // while printing, when seen
};

struct Monitor {
    std::string name;               // "Kestrin-Fax"
    std::filesystem::path library;  // the shared library the spooler loads
};

// <prefix>/spool, created 0700 on first use.
std::filesystem::path SpoolDirectory();

// Keeps the spool database open while the result lives (null when it cannot
// be opened): its write-ahead log then stays in place between the commits of
// short-lived connections instead of being folded back at each one's close.
// The resident service holds one.
std::shared_ptr<void> HoldStore();

// Each returns false (and says why in *error when given) on failure.
bool AddPrinter(const std::string& name, const std::string& port, std::string* error = nullptr);
bool DeletePrinter(const std::string& name, std::string* error = nullptr);
std::vector<Printer> Printers();
std::optional<Printer> FindPrinter(const std::string& name);

bool AddMonitor(const std::string& name, const std::filesystem::path& library,
                std::string* error = nullptr);
std::vector<Monitor> Monitors();

// Queues a job for the printer: a new, empty data file created exclusively in
// the spool directory. The caller fills it through the returned descriptor.
struct NewJob {
    Job job;
    int fd = -1;  // owned by the caller
};
std::optional<NewJob> AddJob(const std::string& printer, const std::string& document,
                             const std::string& user, std::string* error = nullptr);
std::vector<Job> Jobs(const std::string& printer = {});  // empty: every printer's
std::optional<Job> FindJob(DWORD id);
// Removes the job and its data; false when no such job is queued.
bool RemoveJob(DWORD id);
bool SetJobState(DWORD id, const std::string& state);
// Records (or, with nothing, forgets) the file the port writes the job to.
bool SetJobOutput(DWORD id, const std::optional<PortOutput>& output);
// The job the spooler prints next: one left "printing" by a spooler that
// ended, else the oldest "queued" one.
std::optional<Job> NextJobToPrint();

// A loaded port monitor, initialised as the spooler initialises one: through
// InitializeMonitorEx when the library has it, else InitializePrintMonitor.
class LoadedMonitor {
public:
    static std::unique_ptr<LoadedMonitor> Load(const std::filesystem::path& library,
                                               std::string* error);
    LoadedMonitor() = default;  // unloaded; Load gives a working one
    ~LoadedMonitor();
    LoadedMonitor(const LoadedMonitor&) = delete;
    LoadedMonitor& operator=(const LoadedMonitor&) = delete;

    const MONITOR& table() const { return table_; }
    // The port names EnumPorts reports at level 1.
    std::vector<std::u16string> Ports() const;

private:
    HMODULE module_ = nullptr;
    MONITOR table_{};
};

enum class PrintResult { Done, NoPrinter, NoMonitor, Refused, WriteFailed, Failed };
struct PrintOutcome {
    PrintResult result = PrintResult::Failed;
    DWORD jobId = 0;
    std::string message;  // why, when not Done
};

// The port monitors of a spooler, each library loaded once, when a port of
// it is first needed; what a monitor keeps between documents (its port
// object, its handover values) lasts as long as the set.
class MonitorSet {
public:
    // The monitor providing `port` and the port's name as it reports it;
    // null when no registered monitor provides it.
    LoadedMonitor* ForPort(const std::string& port, std::u16string* portName);
    // Why ForPort found none for the printer: no monitor has the port, and
    // what failed (with the system's reason) for each monitor library that
    // could not be loaded.
    std::string NoMonitorText(const Printer& printer) const;

private:
    std::vector<std::pair<std::filesystem::path, std::unique_ptr<LoadedMonitor>>> loaded_;
    std::vector<std::string> failures_;
};

// Queues a document for the printer: the job with all its data, "queued".
// Nothing with the reason in *error (NoPrinter's text when there is no such
// printer).
std::optional<Job> SpoolStream(const std::string& printer, const std::string& document,
                               const std::string& user, std::istream& data, PrintOutcome* failure);

// Prints one queued job the way the spooler despools it: the monitor of the
// printer's port, then OpenPort, StartDocPort, WritePort in blocks,
// EndDocPort and ClosePort. Afterwards the job is no longer queued, whether
// the monitor removed it or the spooler did after the last byte.
//
// The file the monitor opens for the document is recorded with the job
// before the first byte goes to the port. A job still "printing" when it
// comes here was left by a spooler that ended mid-print: the fax port's
// monitor removes a job before it hands its file over, so what the port
// wrote of that job was never handed over, finished or not. That file is
// removed (when it is still the one recorded) and the job printed again from
// its start: each document is handed over once.
PrintOutcome DespoolJob(const Job& job, MonitorSet& monitors,
                        std::size_t blockSize = kDefaultBlockSize);

// SpoolStream and DespoolJob in this process, with the monitors loaded for
// this one document.
PrintOutcome PrintStream(const std::string& printer, const std::string& document,
                         const std::string& user, std::istream& data,
                         std::size_t blockSize = kDefaultBlockSize);

// Starts the fax client named in "ovprog.ini" [General] "ClientName" without
// arguments, as the component that watches fax prints does; it finds the
// printed file in "CommandLine". False (with the reason) when none is named or
// it cannot be started.
bool StartFaxClient(std::string* error);

// The monitor library installed beside the running program (libfaxmon.so,
// or in ../lib), registered as monitor "Kestrin-Fax" when no monitor is registered yet.
void EnsureDefaultMonitor();
// That library (beside the program, or in ../lib), when there is one.
std::optional<std::filesystem::path> DefaultMonitorLibrary();

// Whether the user the CUPS backend works as (the prefix's owner; the
// backend run as root becomes that user) can use the installation: enter
// and write the prefix, and reach and read every port monitor library the
// spooler would load. The first problem found, in words, else nothing.
std::optional<std::string> InstallationProblem();

}  // namespace ov::spool
