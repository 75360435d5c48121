// The spooler's store: printers, monitors and queued jobs in
// <prefix>/spool/spooler.db, job data in <prefix>/spool/jobs.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "ovplatform/platform.h"
#include "ovspooler/spooler.h"

namespace ov::spool {
namespace {

namespace fs = std::filesystem;

// Writes only when the caller passed a pointer; many callers pass none.
void Say(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// A directory of ours that only we can enter: created 0700, never a link.
bool EnsurePrivateDirectory(const fs::path& dir) {
    // An existing path is accepted here and checked next.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat, not stat, so a symbolic link fails the S_ISDIR test instead of being followed. A
    // directory owned by another user is also refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    // Group and other bits are cleared when set, rather than failing on them.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// Deleters that let unique_ptr close the connection and finalize statements on every return path.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// IF NOT EXISTS lets the schema run on every Open. NOCASE makes "Fax" and "FAX" the same printer.
// AUTOINCREMENT keeps SQLite from giving a new job the id of a deleted one.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS printers(name TEXT PRIMARY KEY COLLATE NOCASE, port TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS monitors(name TEXT PRIMARY KEY COLLATE NOCASE, library TEXT NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS jobs(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " printer TEXT NOT NULL COLLATE NOCASE, document TEXT NOT NULL, user TEXT NOT NULL,"
    " data TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'queued',"
    " output TEXT, output_device INTEGER, output_inode INTEGER);";

// The order must match the column indexes that ReadJob reads, so change both together.
constexpr const char* kJobColumns =
    "id, printer, document, user, data, state, output, output_device, output_inode";

// Every store function opens its own connection and closes it on return. Each Open checks both
// directories and applies the schema again.
Db Open(std::string* error = nullptr) {
    fs::path dir = SpoolDirectory();
    if (!EnsurePrivateDirectory(dir) || !EnsurePrivateDirectory(dir / "jobs")) {
        Say(error,
            "the spool directory " + dir.string() + " is not a private directory of this user");
        return nullptr;
    }
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2((dir / "spooler.db").c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        Say(error, std::string("cannot open the spooler database: ") +
                       (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        return nullptr;
    }
    // While another connection holds the lock, statements retry for up to 10 s before failing with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db.get(), 10000);
    // Commits append to a write-ahead log, synced once each.
    sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Say(error, std::string("cannot prepare the spooler database: ") + sqlite3_errmsg(db.get()));
        return nullptr;
    }
    // A queue kept before jobs had a state: every job in it is complete.
    sqlite3_exec(db.get(), "ALTER TABLE jobs ADD COLUMN state TEXT NOT NULL DEFAULT 'queued'",
                 nullptr, nullptr, nullptr);
    // Nor what a port wrote them to.
    sqlite3_exec(db.get(),
                 "ALTER TABLE jobs ADD COLUMN output TEXT;"
                 "ALTER TABLE jobs ADD COLUMN output_device INTEGER;"
                 "ALTER TABLE jobs ADD COLUMN output_inode INTEGER;",
                 nullptr, nullptr, nullptr);
    return db;
}

// On a failed prepare raw stays null, so the returned Stmt is empty and callers test it.
Stmt Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    return Stmt(raw);
}

void Bind(sqlite3_stmt* stmt, int index, const std::string& text) {
    // SQLITE_TRANSIENT has SQLite copy the text, so a temporary string may be destroyed before the
    // step.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string Column(sqlite3_stmt* stmt, int index) {
    const unsigned char* text = sqlite3_column_text(stmt, index);
    // A NULL column becomes an empty string.
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Runs one statement with text parameters; false on any failure.
bool Run(sqlite3* db, const char* sql, const std::vector<std::string>& params,
         std::string* error = nullptr) {
    Stmt stmt = Prepare(db, sql);
    if (!stmt) {
        Say(error, sqlite3_errmsg(db));
        return false;
    }
    for (std::size_t i = 0; i < params.size(); ++i)
        Bind(stmt.get(), static_cast<int>(i + 1), params[i]);
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        Say(error, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

Job ReadJob(sqlite3_stmt* stmt) {
    Job job;
    job.id = static_cast<DWORD>(sqlite3_column_int64(stmt, 0));
    job.printer = Column(stmt, 1);
    job.document = Column(stmt, 2);
    job.user = Column(stmt, 3);
    job.data = Column(stmt, 4);
    job.state = Column(stmt, 5);
    // output is set only when the path column is not NULL. Device and inode are stored as signed
    // 64-bit values and cast back.
    if (sqlite3_column_type(stmt, 6) != SQLITE_NULL) {
        job.output =
            PortOutput{Column(stmt, 6), static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 7)),
                       static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 8))};
    }
    return job;
}

}  // namespace

fs::path SpoolDirectory() { return ov::Prefix() / "spool"; }

// Opens the store, creating the directories and schema as needed. The connection stays open until
// the last copy of the returned pointer goes, and null comes back on failure.
std::shared_ptr<void> HoldStore() {
    Db db = Open();
    if (!db) return nullptr;
    return std::shared_ptr<void>(db.release(),
                                 [](void* held) { sqlite3_close(static_cast<sqlite3*>(held)); });
}

bool AddPrinter(const std::string& name, const std::string& port, std::string* error) {
    // size() counts bytes, so the limit is 1 to 511 bytes of UTF-8.
    if (name.empty() || name.size() > 511) {
        Say(error, "a printer name has 1 to 511 characters");
        return false;
    }
    if (port.empty()) {
        Say(error, "a printer needs a port");
        return false;
    }
    Db db = Open(error);
    if (!db) return false;
    // FindPrinter uses its own connection and the NOCASE column, so "fax" blocks adding "FAX".
    if (FindPrinter(name)) {
        Say(error, "a printer named \"" + name + "\" exists already");
        return false;
    }
    return Run(db.get(), "INSERT INTO printers(name, port) VALUES(?, ?)", {name, port}, error);
}

bool DeletePrinter(const std::string& name, std::string* error) {
    Db db = Open(error);
    if (!db) return false;
    if (!FindPrinter(name)) {
        Say(error, "no printer named \"" + name + "\"");
        return false;
    }
    // Each job's row and data file go first. RemoveJob results are ignored, so a job removed
    // meanwhile does not stop the deletion.
    for (const Job& job : Jobs(name)) RemoveJob(job.id);
    return Run(db.get(), "DELETE FROM printers WHERE name = ?", {name}, error);
}

std::vector<Printer> Printers() {
    std::vector<Printer> printers;
    Db db = Open();
    if (!db) return printers;
    Stmt stmt = Prepare(db.get(), "SELECT name, port FROM printers ORDER BY name");
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        printers.push_back({Column(stmt.get(), 0), Column(stmt.get(), 1)});
    }
    return printers;
}

std::optional<Printer> FindPrinter(const std::string& name) {
    Db db = Open();
    if (!db) return std::nullopt;
    Stmt stmt = Prepare(db.get(), "SELECT name, port FROM printers WHERE name = ?");
    if (!stmt) return std::nullopt;
    Bind(stmt.get(), 1, name);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    // The name comes back as stored, which can differ in case from the one asked for.
    return Printer{Column(stmt.get(), 0), Column(stmt.get(), 1)};
}

bool AddMonitor(const std::string& name, const fs::path& library, std::string* error) {
    Db db = Open(error);
    if (!db) return false;
    // INSERT OR REPLACE makes adding a known monitor replace its library. The path is made
    // absolute against the current directory at the time of the call.
    return Run(db.get(), "INSERT OR REPLACE INTO monitors(name, library) VALUES(?, ?)",
               {name, fs::absolute(library).string()}, error);
}

std::vector<Monitor> Monitors() {
    std::vector<Monitor> monitors;
    Db db = Open();
    if (!db) return monitors;
    Stmt stmt = Prepare(db.get(), "SELECT name, library FROM monitors ORDER BY name");
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        monitors.push_back({Column(stmt.get(), 0), Column(stmt.get(), 1)});
    }
    return monitors;
}

std::optional<NewJob> AddJob(const std::string& printer, const std::string& document,
                             const std::string& user, std::string* error) {
    Db db = Open(error);
    if (!db) return std::nullopt;
    auto found = FindPrinter(printer);
    if (!found) {
        Say(error, "no printer named \"" + printer + "\"");
        return std::nullopt;
    }
    // The row first, for its id; the data file is named after it.
    if (!Run(db.get(),
             "INSERT INTO jobs(printer, document, user, data, state) VALUES(?, ?, ?, '', "
             "'spooling')",
             {found->name, document, user}, error)) {
        return std::nullopt;
    }
    NewJob created;
    // Read on this same connection, so it is the id of the insert just made. For id 17 the data
    // file is jobs/17.spl.
    created.job.id = static_cast<DWORD>(sqlite3_last_insert_rowid(db.get()));
    created.job.printer = found->name;
    created.job.document = document;
    created.job.user = user;
    created.job.state = "spooling";
    created.job.data = SpoolDirectory() / "jobs" / (std::to_string(created.job.id) + ".spl");
    // The caller gets this descriptor to write the job data into and must close it. A negative
    // value means the file could not be created.
    created.fd = ov::CreateFileExclusive(created.job.data);
    if (created.fd < 0 ||
        !Run(db.get(), "UPDATE jobs SET data = ? WHERE id = ?",
             {created.job.data.string(), std::to_string(created.job.id)}, error)) {
        // On either failure the row is deleted too, so no 'spooling' job is left without data. The
        // file is unlinked only when it was created.
        if (created.fd < 0) {
            Say(error, "cannot create " + created.job.data.string() + ": " + std::strerror(errno));
        } else {
            ::close(created.fd);
            ::unlink(created.job.data.c_str());
        }
        Run(db.get(), "DELETE FROM jobs WHERE id = ?", {std::to_string(created.job.id)});
        return std::nullopt;
    }
    return created;
}

// An empty printer name lists every job. Jobs are in id order, which is the order they were added,
// and the printer comparison is case-insensitive through the column collation.
std::vector<Job> Jobs(const std::string& printer) {
    std::vector<Job> jobs;
    Db db = Open();
    if (!db) return jobs;
    const std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs" +
                            (printer.empty() ? "" : " WHERE printer = ?") + " ORDER BY id";
    Stmt stmt = Prepare(db.get(), sql.c_str());
    if (!stmt) return jobs;
    if (!printer.empty()) Bind(stmt.get(), 1, printer);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) jobs.push_back(ReadJob(stmt.get()));
    return jobs;
}

std::optional<Job> FindJob(DWORD id) {
    Db db = Open();
    if (!db) return std::nullopt;
    const std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?";
    Stmt stmt = Prepare(db.get(), sql.c_str());
    if (!stmt) return std::nullopt;
    sqlite3_bind_int64(stmt.get(), 1, id);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    return ReadJob(stmt.get());
}

bool SetJobState(DWORD id, const std::string& state) {
    Db db = Open();
    if (!db) return false;
    if (!Run(db.get(), "UPDATE jobs SET state = ? WHERE id = ?", {state, std::to_string(id)}))
        return false;
    // A missing id changes no row, which gives false.
    return sqlite3_changes(db.get()) == 1;
}

bool SetJobOutput(DWORD id, const std::optional<PortOutput>& output) {
    Db db = Open();
    if (!db) return false;
    Stmt stmt = Prepare(db.get(),
                        "UPDATE jobs SET output = ?, output_device = ?, output_inode = ? "
                        "WHERE id = ?");
    if (!stmt) return false;
    // Without output, parameters 1 to 3 stay unbound, which SQLite treats as NULL, so the output
    // is cleared.
    if (output) {
        Bind(stmt.get(), 1, output->path.string());
        sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(output->device));
        sqlite3_bind_int64(stmt.get(), 3, static_cast<sqlite3_int64>(output->inode));
    }
    sqlite3_bind_int64(stmt.get(), 4, id);
    return sqlite3_step(stmt.get()) == SQLITE_DONE && sqlite3_changes(db.get()) == 1;
}

// ORDER BY state = 'queued' is 0 for 'printing' and 1 for 'queued', so a job in 'printing' comes
// before any 'queued' one, each by lowest id. Rows in 'spooling' are never chosen.
std::optional<Job> NextJobToPrint() {
    Db db = Open();
    if (!db) return std::nullopt;
    // A job left printing by a spooler that ended comes first, from its start.
    const std::string sql = std::string("SELECT ") + kJobColumns +
                            " FROM jobs WHERE state IN ('printing', 'queued')"
                            " ORDER BY state = 'queued', id LIMIT 1";
    Stmt stmt = Prepare(db.get(), sql.c_str());
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    return ReadJob(stmt.get());
}

bool RemoveJob(DWORD id) {
    Db db = Open();
    if (!db) return false;
    // Read first for the data path, which is gone once the row is deleted.
    auto job = FindJob(id);
    if (!job) return false;
    if (!Run(db.get(), "DELETE FROM jobs WHERE id = ?", {std::to_string(id)})) return false;
    if (sqlite3_changes(db.get()) == 0) return false;  // another process was first
    // The file is unlinked only by the caller whose DELETE removed the row.
    if (!job->data.empty()) ::unlink(job->data.c_str());
    return true;
}

}  // namespace ov::spool

// ------------------------------------------------------------ printer calls

namespace {

// A HANDLE is the address of a heap PrinterHandle. HandleTable owns it, keyed by that address,
// until ClosePrinter.
struct PrinterHandle {
    std::string name;
};

// Function-local statics are built on first use, so their order against other static objects does
// not matter.
std::mutex& HandleLock() {
    static std::mutex lock;
    return lock;
}
std::map<HANDLE, std::unique_ptr<PrinterHandle>>& HandleTable() {
    static std::map<HANDLE, std::unique_ptr<PrinterHandle>> table;
    return table;
}

// A copy of the name comes back, so it stays valid after the lock is released or the handle
// closed.
std::optional<std::string> PrinterOf(HANDLE handle) {
    std::lock_guard<std::mutex> guard(HandleLock());
    auto it = HandleTable().find(handle);
    if (it == HandleTable().end()) return std::nullopt;
    return it->second->name;
}

// For tests of a crash at the worst moment of a print: the port's monitor
// has finished the document and removes the job, which is still queued.
// When the file named by ORVANE_SPOOLER_CRASH_FILE exists, the process that
// takes it away dies here at once, as a killed one would.
void CrashHereWhenAsked() {
    const char* file = std::getenv("ORVANE_SPOOLER_CRASH_FILE");
    // SIGKILL cannot be caught, so no destructor or cleanup runs.
    if (file != nullptr && *file != '\0' && ::unlink(file) == 0) ::raise(SIGKILL);
}

}  // namespace

extern "C" {

// The UTF-16 name is converted and looked up case-insensitively, and the handle keeps the stored
// spelling. *phPrinter is cleared first, so every later failure leaves it null. Any exception is
// reported as ERROR_NOT_ENOUGH_MEMORY.
BOOL OpenPrinterW(const WCHAR* pPrinterName, HANDLE* phPrinter, PRINTER_DEFAULTSW*) {
    try {
        if (phPrinter == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *phPrinter = nullptr;
        if (pPrinterName == nullptr) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        auto printer = ov::spool::FindPrinter(ov::Utf16ToUtf8(pPrinterName));
        if (!printer) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        auto handle = std::make_unique<PrinterHandle>(PrinterHandle{printer->name});
        // The address stays valid as long as the unique_ptr in the table owns the object.
        HANDLE value = handle.get();
        std::lock_guard<std::mutex> guard(HandleLock());
        HandleTable().emplace(value, std::move(handle));
        *phPrinter = value;
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Only level 0 with a null pJob is taken. Cancel and delete both remove the job from the store,
// and the job must belong to the handle's printer, compared case-insensitively. Unlike CancelJob,
// a job in state "printing" is not refused.
BOOL SetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD Command) {
    try {
        auto printer = PrinterOf(hPrinter);
        if (!printer) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (Level != 0 || pJob != nullptr) {
            SetLastError(ERROR_INVALID_LEVEL);
            return FALSE;
        }
        if (Command != JOB_CONTROL_CANCEL && Command != JOB_CONTROL_DELETE) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        auto job = ov::spool::FindJob(JobId);
        if (job && ov::EqualsNoCase(job->printer, *printer)) CrashHereWhenAsked();
        if (!job || !ov::EqualsNoCase(job->printer, *printer) || !ov::spool::RemoveJob(JobId)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
}

// Erasing destroys the PrinterHandle. A handle that is unknown or already closed gives
// ERROR_INVALID_HANDLE.
BOOL ClosePrinter(HANDLE hPrinter) {
    std::lock_guard<std::mutex> guard(HandleLock());
    if (HandleTable().erase(hPrinter) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
