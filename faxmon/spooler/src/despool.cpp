// Despooling: loading a port monitor and feeding it a queued job.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ovplatform/library.h"
#include "ovplatform/platform.h"
#include "ovspooler/spooler.h"

namespace ov::spool {
namespace {

namespace fs = std::filesystem;

// The monitor registered, and the library looked for, when no monitor is registered yet.
constexpr const char* kDefaultMonitorName = "Kestrin-Fax";
constexpr const char* kDefaultMonitorLibrary = "libfaxmon.so";

// The owner of a descriptor.
class Fd {
public:
    // Close marks the descriptor as gone before closing it, so the destructor never closes it a
    // second time. Close reports whether close succeeded, which is where a delayed write error
    // would show; an empty Fd counts as success.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Partial writes continue from where they stopped, and EINTR is retried. A zero-byte write counts
// as failure rather than being retried, so the loop cannot spin forever.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// For example, "OpenPort failed (error 5)", taken from the calling thread's last error.
std::string LastErrorText(const char* call) {
    return std::string(call) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// The job leaves the queue, whoever removes it.
void Finish(DWORD jobId) {
    // The existence check lets a job the monitor already removed (through SetJobW) end without a
    // second removal.
    if (FindJob(jobId)) RemoveJob(jobId);
}

// The regular files this process holds open, outside the spool directory
// (whose database and job data any thread may be reading).
std::vector<PortOutput> OpenFiles() {
    std::vector<PortOutput> files;
    std::error_code ec;
    // Canonicalised so that the link targets under /proc, which are resolved paths, still match
    // the spool directory when it is reached through a symlink.
    const fs::path spool = fs::weakly_canonical(SpoolDirectory(), ec);
    const std::string spoolPrefix = spool.string() + "/";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), &::closedir);
    if (!dir) return files;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Skips "." and "..". The stat below follows the descriptor link to the open file itself,
        // which yields its device and inode and drops pipes and sockets.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        struct stat st {};
        if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        char target[4096];
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        // Targets that are relative, empty or too long for the buffer are skipped rather than
        // truncated.
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof target) || target[0] != '/')
            continue;
        const std::string path(target, static_cast<std::size_t>(length));
        // A starts-with test against the spool directory with its trailing slash.
        if (path.rfind(spoolPrefix, 0) == 0) continue;
        files.push_back(
            {path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    return files;
}

// The one file opened since `before` was taken: what the port writes to.
std::optional<PortOutput> OpenedSince(const std::vector<PortOutput>& before) {
    // Files are matched by device and inode, not by path. No new file and more than one new file
    // both give nothing.
    std::optional<PortOutput> opened;
    for (const PortOutput& file : OpenFiles()) {
        const bool known = std::any_of(before.begin(), before.end(), [&](const PortOutput& old) {
            return old.device == file.device && old.inode == file.inode;
        });
        if (known) continue;
        if (opened) return std::nullopt;  // more than one: none is known to be it
        opened = file;
    }
    return opened;
}

// What the port wrote of a job whose print a spooler did not finish: it was
// never handed over, so it goes, when it is still the file recorded.
void DiscardInterruptedOutput(const Job& job) {
    // lstat does not follow a symlink. The file is unlinked only when it is still a regular file
    // with the recorded device and inode, so a different file now at that path stays. The record
    // is forgotten either way.
    if (!job.output) return;
    struct stat st {};
    if (::lstat(job.output->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_dev) == job.output->device &&
        static_cast<std::uint64_t>(st.st_ino) == job.output->inode) {
        ::unlink(job.output->path.c_str());
    }
    SetJobOutput(job.id, std::nullopt);
}

}  // namespace

// InitializeMonitorEx is preferred. When it exists but fails, InitializePrintMonitor is not tried.
// On any failure the returned unique_ptr is dropped, which frees the library again.
std::unique_ptr<LoadedMonitor> LoadedMonitor::Load(const fs::path& library, std::string* error) {
    auto monitor = std::make_unique<LoadedMonitor>();
    monitor->module_ = LoadLibraryA(library.c_str());
    if (monitor->module_ == nullptr) {
        if (error) *error = "cannot load the port monitor " + library.string() + " (" + ov::LastLoadError() + ")";
        return nullptr;
    }
    std::u16string root = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
    if (auto ex = reinterpret_cast<InitializeMonitorExProc>(
            GetProcAddress(monitor->module_, "InitializeMonitorEx"))) {
        if (ex(root.data(), &monitor->table_)) return monitor;
    } else if (auto init = reinterpret_cast<InitializePrintMonitorProc>(
                   GetProcAddress(monitor->module_, "InitializePrintMonitor"))) {
        if (MONITOREX* table = init(root.data())) {
            // At most dwMonitorSize bytes are copied, so a monitor that reports a shorter table
            // leaves the remaining entries null, since table_ starts zeroed.
            std::memcpy(&monitor->table_, &table->Monitor,
                        std::min<std::size_t>(table->dwMonitorSize, sizeof(MONITOR)));
            return monitor;
        }
    }
    if (error) *error = "the port monitor " + library.string() + " did not initialise";
    return nullptr;
}

LoadedMonitor::~LoadedMonitor() {
    if (module_ != nullptr) FreeLibrary(module_);
}

std::vector<std::u16string> LoadedMonitor::Ports() const {
    std::vector<std::u16string> ports;
    if (table_.pfnEnumPorts == nullptr) return ports;
    DWORD needed = 0, count = 0;
    // The first call only asks for the size. Sizes of zero, or over 1 MiB, give no ports.
    table_.pfnEnumPorts(nullptr, 1, nullptr, 0, &needed, &count);
    if (needed == 0 || needed > (1u << 20)) return ports;
    // Whole 8-byte words keep the PORT_INFO_1W records, which hold pointers, aligned. For example,
    // needed 20 gives 3 words, which is 24 bytes.
    std::vector<std::uint64_t> buffer((needed + 7) / 8);
    auto* bytes = reinterpret_cast<LPBYTE>(buffer.data());
    if (!table_.pfnEnumPorts(nullptr, 1, bytes, needed, &needed, &count)) return ports;
    // Bounds each record by the size the monitor reported, so a count larger than its data is not
    // followed. Names are copied while the library is still loaded.
    for (DWORD i = 0; i < count && (i + 1) * sizeof(PORT_INFO_1W) <= needed; ++i) {
        PORT_INFO_1W info;
        std::memcpy(&info, bytes + i * sizeof(PORT_INFO_1W), sizeof info);
        if (info.pName != nullptr) ports.emplace_back(info.pName);
    }
    return ports;
}

bool StartFaxClient(std::string* error) {
    char value[MAX_PATH + 1] = {};
    GetPrivateProfileStringA("General", "ClientName", "", value, sizeof value, "ovprog.ini");
    std::string client = value;
    const char* blanks = " \t\r\n";
    // Trims blanks at both ends; "  fax.exe\r\n" becomes "fax.exe". An all-blank value becomes
    // empty, because the first erase removes everything and the second then erases from position
    // 0.
    client.erase(0, client.find_first_not_of(blanks));
    client.erase(client.find_last_not_of(blanks) + 1);
    if (client.empty()) {
        if (error) *error = "no fax client is named in \"ovprog.ini\" [General] \"ClientName\"";
        return false;
    }
    // Converted from the settings' 8-bit text to UTF-8 before MapPath turns it into a local path.
    const std::string program = ov::MapPath(ov::AnsiToUtf8(client));  // 8-bit text in the settings
    if (ov::StartProcess(program, {}) < 0) {
        if (error) *error = "cannot start the fax client " + client;
        return false;
    }
    return true;
}

std::optional<fs::path> DefaultMonitorLibrary() {
    // Beside the program in a build, in ../lib when installed.
    for (const fs::path& dir :
         {ov::ProgramDirectory(), ov::ProgramDirectory().parent_path() / "lib"}) {
        std::error_code ec;
        if (fs::is_regular_file(dir / kDefaultMonitorLibrary, ec)) return dir / kDefaultMonitorLibrary;
    }
    return std::nullopt;
}

void EnsureDefaultMonitor() {
    // Does nothing while any monitor is registered, so a registered set never gains the default as
    // well.
    if (!Monitors().empty()) return;
    if (auto library = DefaultMonitorLibrary()) AddMonitor(kDefaultMonitorName, *library);
}

// Monitors are tried in the order Monitors returns them, and the first one reporting the port,
// compared in UTF-8 without regard to case, wins. Each library path is loaded at most once per
// set. A failed load is not kept in loaded_, so it is tried again on the next call.
LoadedMonitor* MonitorSet::ForPort(const std::string& port, std::u16string* portName) {
    EnsureDefaultMonitor();
    for (const Monitor& candidate : Monitors()) {
        LoadedMonitor* monitor = nullptr;
        for (auto& [library, loaded] : loaded_) {
            if (library == candidate.library) monitor = loaded.get();
        }
        if (monitor == nullptr) {
            std::string error;
            auto loaded = LoadedMonitor::Load(candidate.library, &error);
            if (!loaded) {
                // Kept to say why no monitor provides the port.
                if (std::find(failures_.begin(), failures_.end(), error) == failures_.end()) failures_.push_back(error);
                continue;
            }
            monitor = loaded.get();
            loaded_.emplace_back(candidate.library, std::move(loaded));
        }
        for (const auto& name : monitor->Ports()) {
            if (ov::EqualsNoCase(ov::Utf16ToUtf8(name), port)) {
                *portName = name;
                return monitor;
            }
        }
    }
    return nullptr;
}

std::string MonitorSet::NoMonitorText(const Printer& printer) const {
    // For example: no port monitor provides the port KESTRINFAX: of "Fax", followed by "; " and
    // each recorded load failure.
    std::string text = "no port monitor provides the port " + printer.port + " of \"" + printer.name + "\"";
    for (const std::string& failure : failures_) text += "; " + failure;
    return text;
}

namespace {

// Whether the user may do what need asks (4 read, 2 write, 1 enter or run)
// by the permission bits, as the kernel decides for that user (root aside).
bool Permits(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups, unsigned need) {
    // Only one class of bits applies: an owner gets the owner bits even when group or other bits
    // grant more. For mode 0750 and a user in the group, need 4 passes (5 & 4) while need 2 fails.
    if (uid == 0) return true;
    unsigned bits = st.st_mode & 07;
    if (st.st_uid == uid) bits = (st.st_mode >> 6) & 07;
    else if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) bits = (st.st_mode >> 3) & 07;
    return (bits & need) == need;
}

// The first directory on the way to path that the user may not enter, or
// path itself when it does not allow need; nothing when all is well.
std::optional<std::string> Unreachable(const fs::path& path, uid_t uid, const std::vector<gid_t>& groups,
                                       unsigned need) {
    // Each directory from the root down, excluding path itself, must allow entering (1). Path is
    // then checked for need. Whenever need includes 2, the message names writing.
    const fs::path full = fs::absolute(path).lexically_normal();
    fs::path walked = full.root_path();
    for (const fs::path& part : full.relative_path()) {
        struct stat st {};
        if (::stat(walked.c_str(), &st) != 0) return walked.string() + ": " + std::strerror(errno);
        if (!Permits(st, uid, groups, 1)) return "the directory " + walked.string() + " may not be entered";
        walked /= part;
    }
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return full.string() + ": " + std::strerror(errno);
    if (!Permits(st, uid, groups, need)) {
        return full.string() + (need & 2 ? " may not be written" : " may not be read");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> InstallationProblem() {
    struct stat owner {};
    if (::stat(ov::Prefix().c_str(), &owner) != 0) {
        return "cannot look at the prefix " + ov::Prefix().string() + ": " + std::strerror(errno);
    }
    // The user is the prefix's owner. Without a passwd entry the name is the numeric uid and the
    // only group is the prefix's.
    const uid_t uid = owner.st_uid;
    std::vector<gid_t> groups{owner.st_gid};
    std::string userName = std::to_string(uid);
    if (const struct passwd* account = ::getpwuid(uid)) {
        userName = account->pw_name;
        int count = 64;
        std::vector<gid_t> all(static_cast<std::size_t>(count));
        // Room for 64 groups; when the user has more, getgrouplist fails and only the prefix's
        // group is used.
        if (::getgrouplist(account->pw_name, owner.st_gid, all.data(), &count) >= 0) {
            all.resize(static_cast<std::size_t>(count));
            groups = all;
        }
    }
    const std::string as = " for the user " + userName + " (the prefix's owner, as whom the CUPS backend works)";
    // The prefix needs read, write and enter (7); each library needs read (4) along with entry to
    // its directories.
    if (auto problem = Unreachable(ov::Prefix(), uid, groups, 7)) return "the prefix cannot be used" + as + ": " + *problem;
    std::vector<fs::path> libraries;
    for (const Monitor& monitor : Monitors()) libraries.push_back(monitor.library);
    // With no monitor registered, the library EnsureDefaultMonitor would register is checked
    // instead.
    if (libraries.empty()) {
        if (auto library = DefaultMonitorLibrary()) libraries.push_back(*library);
    }
    for (const fs::path& library : libraries) {
        if (auto problem = Unreachable(library, uid, groups, 4)) {
            return "the port monitor " + library.string() + " cannot be loaded" + as + ": " + *problem;
        }
    }
    return std::nullopt;
}

std::optional<Job> SpoolStream(const std::string& printerName, const std::string& document,
                               const std::string& user, std::istream& data, PrintOutcome* failure) {
    // failure must not be null. Only a missing printer sets the result, to NoPrinter; other
    // failures leave the result as the caller had it.
    auto printer = FindPrinter(printerName);
    if (!printer) {
        failure->result = PrintResult::NoPrinter;
        failure->message = "no printer named \"" + printerName + "\"";
        return std::nullopt;
    }
    std::string error;
    auto job = AddJob(printer->name, document, user, &error);
    if (!job) {
        failure->message = error;
        return std::nullopt;
    }
    // The id is reported even when queueing fails later.
    failure->jobId = job->job.id;
    Fd out(job->fd);
    std::vector<char> block(64 * 1024);
    bool ok = true;
    // The last read hits end of input with fewer bytes than a block, and gcount still counts them,
    // so they are written before the loop stops. bad() below tells a read error apart from that
    // normal end.
    while (ok && data) {
        data.read(block.data(), static_cast<std::streamsize>(block.size()));
        ok = WriteAll(out.get(), block.data(), static_cast<std::size_t>(data.gcount()));
    }
    if (!ok || data.bad() || !out.Close() || !SetJobState(job->job.id, "queued")) {
        // Any failure removes the job with its partly written data, so no half-queued job remains.
        Finish(job->job.id);
        failure->message = "cannot queue the document: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    job->job.state = "queued";
    return job->job;
}

PrintOutcome DespoolJob(const Job& job, MonitorSet& monitors, std::size_t blockSize) {
    PrintOutcome outcome;
    outcome.jobId = job.id;
    // Discarded before anything else, so the job prints again from its start into a new file.
    if (job.state == "printing") DiscardInterruptedOutput(job);
    auto printer = FindPrinter(job.printer);
    // Every early failure removes the job, so a job that cannot print does not stay queued to be
    // tried again.
    if (!printer) {
        Finish(outcome.jobId);
        outcome.result = PrintResult::NoPrinter;
        outcome.message = "no printer named \"" + job.printer + "\"";
        return outcome;
    }
    std::u16string port;
    LoadedMonitor* monitor = monitors.ForPort(printer->port, &port);
    if (monitor == nullptr) {
        Finish(outcome.jobId);
        outcome.result = PrintResult::NoMonitor;
        outcome.message = monitors.NoMonitorText(*printer);
        return outcome;
    }
    // O_NOFOLLOW refuses a job data path that is a symlink.
    Fd in(::open(job.data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        Finish(outcome.jobId);
        outcome.message = "cannot read the queued document " + job.data.string();
        return outcome;
    }
    // Marked before the port is opened, so a spooler that ends mid-print leaves the job "printing"
    // for the next one to discard. The snapshot is taken before OpenPort, so a file opened by
    // OpenPort or by StartDocPort both count as new.
    SetJobState(job.id, "printing");
    const std::vector<PortOutput> openBefore = OpenFiles();
    const MONITOR& m = monitor->table();
    HANDLE handle = nullptr;
    if (!m.pfnOpenPort || !m.pfnOpenPort(port.data(), &handle)) {
        Finish(outcome.jobId);
        outcome.message = LastErrorText("OpenPort");
        return outcome;
    }
    std::u16string printer16 = ov::Utf8ToUtf16(printer->name);
    std::u16string document16 = ov::Utf8ToUtf16(job.document);
    DOC_INFO_1W info{document16.data(), nullptr, nullptr};
    // Cleared first, so a refusal that sets no error leaves ERROR_SUCCESS and the message then
    // carries no error number.
    SetLastError(ERROR_SUCCESS);
    if (!m.pfnStartDocPort(handle, printer16.data(), outcome.jobId, 1,
                           reinterpret_cast<LPBYTE>(&info))) {
        DWORD reason = GetLastError();
        m.pfnClosePort(handle);
        Finish(outcome.jobId);
        outcome.result = PrintResult::Refused;
        outcome.message =
            "the port " + printer->port + " refused the document for \"" + printer->name + "\"" +
            (reason != ERROR_SUCCESS ? " (error " + std::to_string(reason) + ")" : "");
        return outcome;
    }
    // Recorded before the first byte goes to the port.
    if (auto output = OpenedSince(openBefore)) SetJobOutput(job.id, output);
    bool written = true;
    // A block size of 0 falls back to the default.
    std::vector<BYTE> block(blockSize == 0 ? kDefaultBlockSize : blockSize);
    for (;;) {
        ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) written = false;
        if (n <= 0) break;
        DWORD offset = 0;
        // WritePort may take part of a block; offset moves by what it took. Writing nothing counts
        // as failure, so the loop cannot spin.
        while (written && offset < static_cast<DWORD>(n)) {
            DWORD done = 0;
            if (!m.pfnWritePort(handle, block.data() + offset, static_cast<DWORD>(n) - offset,
                                &done) ||
                done == 0) {
                written = false;
            }
            offset += done;
        }
        if (!written) break;
    }
    // Read before EndDocPort and ClosePort can change the last error.
    DWORD writeError = GetLastError();
    // Every started document is ended, as the monitor expects.
    BOOL ended = m.pfnEndDocPort(handle);
    m.pfnClosePort(handle);
    // Removed after the port is closed, whatever the outcome. A write failure is reported ahead of
    // an EndDocPort failure.
    Finish(outcome.jobId);
    if (!written) {
        outcome.result = PrintResult::WriteFailed;
        outcome.message = "writing to the port failed (error " + std::to_string(writeError) + ")";
    } else if (!ended) {
        outcome.message = LastErrorText("EndDocPort");
    } else {
        outcome.result = PrintResult::Done;
    }
    return outcome;
}

// Checks for a monitor before queueing, so nothing is queued for a port that no monitor provides.
// The same set is passed to DespoolJob, so each library is loaded only once for this document.
PrintOutcome PrintStream(const std::string& printerName, const std::string& document,
                         const std::string& user, std::istream& data, std::size_t blockSize) {
    PrintOutcome outcome;
    auto printer = FindPrinter(printerName);
    if (!printer) {
        outcome.result = PrintResult::NoPrinter;
        outcome.message = "no printer named \"" + printerName + "\"";
        return outcome;
    }
    // Refused before anything is queued when no monitor provides the port.
    MonitorSet monitors;
    std::u16string port;
    if (monitors.ForPort(printer->port, &port) == nullptr) {
        outcome.result = PrintResult::NoMonitor;
        outcome.message = monitors.NoMonitorText(*printer);
        return outcome;
    }
    auto job = SpoolStream(printer->name, document, user, data, &outcome);
    if (!job) return outcome;
    return DespoolJob(*job, monitors, blockSize);
}

}  // namespace ov::spool
