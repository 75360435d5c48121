// Large values: a binary property written through a stream that grows past
// kLargeValueInline leaves the property record and lives in a file of its
// own in the values directory beside the database, so that an attachment of
// hundreds of megabytes never sits whole in memory, is written once, and is
// copied from file to file inside the kernel. The property keeps the value's
// number and size; the row of large_values names the file.
//
// A value is pending (message_id NULL, owner_pid the writer) until the
// message that refers to it is saved; saving claims it, deleting the message
// deletes it. The row is made before its file and removed before it, so a
// file no row names is left over from a crash; such files, and the pending
// values of writers that are gone, are dropped when the next session opens
// the profile. A value is made durable (its file synced) before a message
// may claim it, so a saved message never refers to bytes half written.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "internal.h"

namespace ovmapi::detail {

namespace {

constexpr std::string_view kValueSuffix = ".value";

// Every reference to a large value in the message, wherever it is held.
template <class Record>
auto LargeRefs(Record& record) {
    std::vector<decltype(&record.props.begin()->second)> refs;
    for (auto& [id, prop] : record.props)
        if (prop.large != 0) refs.push_back(&prop);
    for (auto& [number, attachment] : record.attachments)
        for (auto& [id, prop] : attachment)
            if (prop.large != 0) refs.push_back(&prop);
    return refs;
}

// Names are ours: sixteen hex digits and the suffix. Anything else read
// from the database is refused rather than used as a path.
bool IsValueFileName(std::string_view name) {
    if (name.size() != 16 + kValueSuffix.size() || name.substr(16) != kValueSuffix) return false;
    return std::all_of(name.begin(), name.begin() + 16,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string NewValueFileName() {
    std::random_device device;
    const std::uint64_t number = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(number));
    return std::string(name) + std::string(kValueSuffix);
}

HRESULT FileNameOf(Database& db, std::int64_t value, std::string& name) {
    Statement query = db.Cached("SELECT file FROM large_values WHERE id = ?");
    int step = query.Bind(1, value).Step();
    if (step == SQLITE_DONE) return MAPI_E_NOT_FOUND;
    if (step != SQLITE_ROW) return db.ErrorResult();
    name = query.Text(0);
    return IsValueFileName(name) ? S_OK : MAPI_E_CORRUPT_DATA;
}

HRESULT DiskResult(int error) {
    return error == ENOSPC || error == EDQUOT ? MAPI_E_NOT_ENOUGH_DISK : MAPI_E_DISK_ERROR;
}

HRESULT DeleteValue(Database& db, std::int64_t value) {
    std::string name;
    HRESULT named = FileNameOf(db, value, name);
    if (FAILED(named) && named != MAPI_E_NOT_FOUND && named != MAPI_E_CORRUPT_DATA) return named;
    Statement row = db.Prepare("DELETE FROM large_values WHERE id = ?");
    if (row.Bind(1, value).Step() != SQLITE_DONE) return db.ErrorResult();
    if (SUCCEEDED(named)) db.RemoveAfterCommit(db.ValuesDirectory() / name);
    return S_OK;
}

// Syncs the directory, so that the names of files made in it last.
void SyncValuesDirectory(Database& db) {
    ov::UniqueFd directory(::open(db.ValuesDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) (void)::fsync(directory.get());
}

// Values an earlier version kept in rows of large_chunks, one megabyte a
// row, move into files; the table goes with the last of them.
HRESULT MoveChunkedValues(Database& db) {
    auto tableExists = [&db] {
        Statement exists = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'large_chunks'");
        return exists.Step() == SQLITE_ROW;
    };
    if (!tableExists()) return S_OK;
    constexpr std::uint64_t kChunk = 1u << 20;
    Transaction transaction(db);
    if (!transaction.Begun()) return db.ErrorResult();
    if (!tableExists()) return S_OK;  // another process moved them meanwhile
    std::vector<std::int64_t> values;
    {
        Statement query = db.Prepare("SELECT id FROM large_values WHERE file IS NULL");
        while (query.Step() == SQLITE_ROW) values.push_back(query.Int(0));
    }
    std::vector<char> buffer(kChunk);
    for (std::int64_t value : values) {
        const std::string name = NewValueFileName();
        const std::filesystem::path path = db.ValuesDirectory() / name;
        ov::UniqueFd file(ov::CreateFileExclusive(path));
        if (!file.valid()) return DiskResult(errno);
        db.RemoveAfterRollback(path);
        Statement chunks = db.Prepare("SELECT rowid, seq FROM large_chunks WHERE value_id = ? ORDER BY seq");
        chunks.Bind(1, value);
        while (chunks.Step() == SQLITE_ROW) {
            sqlite3_blob* blob = nullptr;
            if (sqlite3_blob_open(db.Handle(), "main", "large_chunks", "data", chunks.Int(0), 0, &blob) != SQLITE_OK) {
                sqlite3_blob_close(blob);
                return db.ErrorResult();
            }
            const int bytes = std::min(sqlite3_blob_bytes(blob), static_cast<int>(kChunk));
            int rc = sqlite3_blob_read(blob, buffer.data(), bytes, 0);
            sqlite3_blob_close(blob);
            if (rc != SQLITE_OK) return db.ErrorResult();
            const auto at = static_cast<off_t>(static_cast<std::uint64_t>(chunks.Int(1)) * kChunk);
            if (::pwrite(file.get(), buffer.data(), static_cast<std::size_t>(bytes), at) != bytes)
                return DiskResult(errno);
        }
        Statement size = db.Prepare("SELECT size FROM large_values WHERE id = ?");
        if (size.Bind(1, value).Step() != SQLITE_ROW) return db.ErrorResult();
        if (HRESULT hr = FinishLargeValue(db, value, file.get(), static_cast<std::uint64_t>(size.Int(0))); FAILED(hr))
            return hr;
        Statement update = db.Prepare("UPDATE large_values SET file = ? WHERE id = ?");
        if (update.Bind(1, name).Bind(2, value).Step() != SQLITE_DONE) return db.ErrorResult();
    }
    if (!db.Exec("DROP TABLE large_chunks;")) return db.ErrorResult();
    return transaction.Commit();
}

// Files no row names: left by a process that ended between making a
// value's row and its file's removal. Listed first and checked again under
// the write lock, so that a value another process is making (its row is
// written, or being written, before its file) is never taken for one.
HRESULT RemoveUnnamedFiles(Database& db) {
    auto named = [&db](std::set<std::string>& names) -> HRESULT {
        names.clear();
        Statement query = db.Prepare("SELECT file FROM large_values WHERE file IS NOT NULL");
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW) names.insert(query.Text(0));
        return rc == SQLITE_DONE ? S_OK : db.ErrorResult();
    };
    std::vector<std::string> listed;
    if (DIR* directory = ::opendir(db.ValuesDirectory().c_str())) {
        while (const dirent* entry = ::readdir(directory))
            if (IsValueFileName(entry->d_name)) listed.emplace_back(entry->d_name);
        ::closedir(directory);
    }
    if (listed.empty()) return S_OK;
    std::set<std::string> names;
    if (HRESULT hr = named(names); FAILED(hr)) return hr;
    std::erase_if(listed, [&names](const std::string& name) { return names.count(name) != 0; });
    if (listed.empty()) return S_OK;
    Transaction transaction(db);
    if (!transaction.Begun()) return db.ErrorResult();
    if (HRESULT hr = named(names); FAILED(hr)) return hr;
    std::error_code ec;
    for (const std::string& name : listed)
        if (names.count(name) == 0) std::filesystem::remove(db.ValuesDirectory() / name, ec);
    return transaction.Commit();
}

}  // namespace

HRESULT EnsureLargeValueTables(Database& db) {
    if (!db.Exec("CREATE TABLE IF NOT EXISTS large_values("
                 "id INTEGER PRIMARY KEY, size INTEGER NOT NULL DEFAULT 0, message_id INTEGER, "
                 "owner_pid INTEGER NOT NULL DEFAULT 0, file TEXT);"
                 "CREATE INDEX IF NOT EXISTS large_values_by_message ON large_values(message_id);"))
        return db.ErrorResult();
    {
        Statement column = db.Prepare("SELECT 1 FROM pragma_table_info('large_values') WHERE name = 'file'");
        if (column.Step() != SQLITE_ROW && !db.Exec("ALTER TABLE large_values ADD COLUMN file TEXT;"))
            return db.ErrorResult();
    }
    if (HRESULT hr = MoveChunkedValues(db); FAILED(hr)) return hr;
    // Values a writer left pending when it ended without saving.
    std::vector<std::int64_t> orphans;
    {
        Statement pending = db.Prepare("SELECT id, owner_pid FROM large_values WHERE message_id IS NULL");
        while (pending.Step() == SQLITE_ROW) {
            auto pid = static_cast<pid_t>(pending.Int(1));
            if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) orphans.push_back(pending.Int(0));
        }
    }
    for (std::int64_t value : orphans) (void)DeleteValue(db, value);
    return RemoveUnnamedFiles(db);
}

HRESULT CreateLargeValue(Database& db, std::int64_t& value, ov::UniqueFd& file) {
    const std::string name = NewValueFileName();
    Statement insert = db.Prepare("INSERT INTO large_values(size, message_id, owner_pid, file) VALUES(0, NULL, ?, ?)");
    if (insert.Bind(1, static_cast<std::int64_t>(::getpid())).Bind(2, name).Step() != SQLITE_DONE)
        return db.ErrorResult();
    const std::int64_t created = db.LastInsertId();
    const std::filesystem::path path = db.ValuesDirectory() / name;
    ov::UniqueFd opened(ov::CreateFileExclusive(path));
    if (!opened.valid()) {
        const int error = errno;
        (void)DeleteValue(db, created);
        return error == EEXIST ? MAPI_E_COLLISION : DiskResult(error);
    }
    db.RemoveAfterRollback(path);
    value = created;
    file = std::move(opened);
    return S_OK;
}

HRESULT OpenLargeValue(Database& db, std::int64_t value, ov::UniqueFd& file) {
    std::string name;
    if (HRESULT hr = FileNameOf(db, value, name); FAILED(hr)) return hr;
    ov::UniqueFd opened(::open((db.ValuesDirectory() / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) return errno == ENOENT ? MAPI_E_CORRUPT_STORE : MAPI_E_DISK_ERROR;
    file = std::move(opened);
    return S_OK;
}

HRESULT CopyLargeValue(Database& db, std::int64_t from, std::int64_t& to, ov::UniqueFd& file) {
    ov::UniqueFd source;
    if (HRESULT hr = OpenLargeValue(db, from, source); FAILED(hr)) return hr;
    Statement size = db.Prepare("SELECT size FROM large_values WHERE id = ?");
    if (size.Bind(1, from).Step() != SQLITE_ROW) return db.ErrorResult();
    const auto bytes = static_cast<std::uint64_t>(size.Int(0));
    std::int64_t copy = 0;
    ov::UniqueFd target;
    if (HRESULT hr = CreateLargeValue(db, copy, target); FAILED(hr)) return hr;
    if (int error = ov::CopyFileBytes(source.get(), 0, target.get(), 0, bytes); error != 0) {
        (void)DeleteValue(db, copy);
        return error == ENODATA ? MAPI_E_CORRUPT_STORE : DiskResult(error);
    }
    Statement update = db.Prepare("UPDATE large_values SET size = ? WHERE id = ?");
    if (update.Bind(1, static_cast<std::int64_t>(bytes)).Bind(2, copy).Step() != SQLITE_DONE) {
        HRESULT hr = db.ErrorResult();
        (void)DeleteValue(db, copy);
        return hr;
    }
    to = copy;
    file = std::move(target);
    return S_OK;
}

HRESULT DropLargeValue(Database& db, std::int64_t value) { return DeleteValue(db, value); }

HRESULT FinishLargeValue(Database& db, std::int64_t value, int file, std::uint64_t size) {
    struct stat info{};
    if (::fstat(file, &info) != 0) return DiskResult(errno);
    if (static_cast<std::uint64_t>(info.st_size) != size && ::ftruncate(file, static_cast<off_t>(size)) != 0)
        return DiskResult(errno);
    if (::fdatasync(file) != 0) return DiskResult(errno);
    SyncValuesDirectory(db);
    Statement update = db.Prepare("UPDATE large_values SET size = ? WHERE id = ?");
    if (update.Bind(1, static_cast<std::int64_t>(size)).Bind(2, value).Step() != SQLITE_DONE) return db.ErrorResult();
    return S_OK;
}

HRESULT ClaimLargeValues(Database& db, std::int64_t messageId, MessageRecord& record) {
    std::set<std::int64_t> kept;
    for (Prop* prop : LargeRefs(record)) {
        Statement owner = db.Prepare("SELECT message_id FROM large_values WHERE id = ?");
        int step = owner.Bind(1, prop->large).Step();
        if (step == SQLITE_DONE) return MAPI_E_CORRUPT_DATA;  // the value went away under us
        if (step != SQLITE_ROW) return db.ErrorResult();
        if (owner.IsNull(0)) {
            Statement claim = db.Prepare("UPDATE large_values SET message_id = ? WHERE id = ?");
            if (claim.Bind(1, messageId).Bind(2, prop->large).Step() != SQLITE_DONE) return db.ErrorResult();
        } else if (owner.Int(0) != messageId || kept.count(prop->large) != 0) {
            // Another message's value (a copy), or one this message refers
            // to twice: every reference gets a value of its own.
            std::int64_t copy = 0;
            ov::UniqueFd file;
            if (HRESULT hr = CopyLargeValue(db, prop->large, copy, file); FAILED(hr)) return hr;
            if (HRESULT hr = FinishLargeValue(db, copy, file.get(), prop->largeSize); FAILED(hr)) return hr;
            Statement claim = db.Prepare("UPDATE large_values SET message_id = ? WHERE id = ?");
            if (claim.Bind(1, messageId).Bind(2, copy).Step() != SQLITE_DONE) return db.ErrorResult();
            prop->large = copy;
        }
        kept.insert(prop->large);
    }
    // Values the message held before and no longer refers to.
    std::vector<std::int64_t> dropped;
    {
        Statement held = db.Prepare("SELECT id FROM large_values WHERE message_id = ?");
        held.Bind(1, messageId);
        while (held.Step() == SQLITE_ROW)
            if (kept.count(held.Int(0)) == 0) dropped.push_back(held.Int(0));
    }
    for (std::int64_t value : dropped)
        if (HRESULT hr = DeleteValue(db, value); FAILED(hr)) return hr;
    return S_OK;
}

HRESULT DeleteLargeValuesOf(Database& db, std::int64_t messageId) {
    std::vector<std::int64_t> values;
    {
        Statement held = db.Prepare("SELECT id FROM large_values WHERE message_id = ?");
        held.Bind(1, messageId);
        int rc;
        while ((rc = held.Step()) == SQLITE_ROW) values.push_back(held.Int(0));
        if (rc != SQLITE_DONE) return db.ErrorResult();
    }
    for (std::int64_t value : values)
        if (HRESULT hr = DeleteValue(db, value); FAILED(hr)) return hr;
    return S_OK;
}

void DropPendingLargeValues(Database& db, const MessageRecord& record) {
    for (const Prop* prop : LargeRefs(record)) {
        Statement pending = db.Prepare("SELECT 1 FROM large_values WHERE id = ? AND message_id IS NULL AND owner_pid = ?");
        if (pending.Bind(1, prop->large).Bind(2, static_cast<std::int64_t>(::getpid())).Step() == SQLITE_ROW)
            (void)DeleteValue(db, prop->large);
    }
}

HRESULT MaterializeLargeValues(Database& db, PropMap& props) {
    for (auto& [id, prop] : props) {
        if (prop.large == 0) continue;
        ov::UniqueFd file;
        if (HRESULT hr = OpenLargeValue(db, prop.large, file); FAILED(hr)) return hr;
        std::string bytes(static_cast<std::size_t>(prop.largeSize), '\0');
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t got = ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got < 0 ? MAPI_E_DISK_ERROR : MAPI_E_CORRUPT_STORE;
            done += static_cast<std::size_t>(got);
        }
        prop.bytes = std::move(bytes);
        prop.large = 0;
        prop.largeSize = 0;
    }
    return S_OK;
}

}  // namespace ovmapi::detail
