// Large values: a binary property written through a stream that grows past
// one chunk leaves the property record and lives in rows of large_chunks,
// one fixed-size chunk per row, so that an attachment of hundreds of
// megabytes never sits whole in memory. The property keeps the value's
// number and size.
//
// A value is pending (message_id NULL, owner_pid the writer) until the
// message that refers to it is saved; saving claims it, deleting the message
// deletes it, and pending values of a process that is gone are dropped when
// the next session opens the profile.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal.h"

namespace ovmapi::detail {

namespace {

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

HRESULT DeleteValue(Database& db, std::int64_t value) {
    Statement chunks = db.Prepare("DELETE FROM large_chunks WHERE value_id = ?");
    Statement row = db.Prepare("DELETE FROM large_values WHERE id = ?");
    if (chunks.Bind(1, value).Step() != SQLITE_DONE || row.Bind(1, value).Step() != SQLITE_DONE)
        return db.ErrorResult();
    return S_OK;
}

}  // namespace

HRESULT EnsureLargeValueTables(Database& db) {
    if (!db.Exec("CREATE TABLE IF NOT EXISTS large_values("
                 "id INTEGER PRIMARY KEY, size INTEGER NOT NULL DEFAULT 0, message_id INTEGER, "
                 "owner_pid INTEGER NOT NULL DEFAULT 0);"
                 "CREATE INDEX IF NOT EXISTS large_values_by_message ON large_values(message_id);"
                 "CREATE TABLE IF NOT EXISTS large_chunks("
                 "value_id INTEGER NOT NULL, seq INTEGER NOT NULL, data BLOB NOT NULL, "
                 "PRIMARY KEY(value_id, seq));"))
        return db.ErrorResult();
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
    return S_OK;
}

HRESULT CreateLargeValue(Database& db, std::int64_t& value) {
    Statement insert = db.Prepare("INSERT INTO large_values(size, message_id, owner_pid) VALUES(0, NULL, ?)");
    if (insert.Bind(1, static_cast<std::int64_t>(::getpid())).Step() != SQLITE_DONE) return db.ErrorResult();
    value = db.LastInsertId();
    return S_OK;
}

HRESULT CopyLargeValue(Database& db, std::int64_t from, std::int64_t& to) {
    if (HRESULT hr = CreateLargeValue(db, to); FAILED(hr)) return hr;
    Statement chunks = db.Prepare(
        "INSERT INTO large_chunks(value_id, seq, data) SELECT ?, seq, data FROM large_chunks WHERE value_id = ?");
    Statement size = db.Prepare("UPDATE large_values SET size = (SELECT size FROM large_values WHERE id = ?) WHERE id = ?");
    if (chunks.Bind(1, to).Bind(2, from).Step() != SQLITE_DONE ||
        size.Bind(1, from).Bind(2, to).Step() != SQLITE_DONE)
        return db.ErrorResult();
    return S_OK;
}

HRESULT DropLargeValue(Database& db, std::int64_t value) { return DeleteValue(db, value); }

HRESULT WriteLargeChunk(Database& db, std::int64_t value, std::int64_t seq, std::string_view bytes) {
    // The row is made with room for the chunk and the bytes go straight
    // into its pages through incremental blob I/O: binding a megabyte as a
    // value would copy it twice more, each time into fresh memory. One
    // savepoint makes it one write of the log (a transaction of its own, or
    // part of the caller's).
    if (!db.Exec("SAVEPOINT large_chunk;")) return db.ErrorResult();
    auto undo = [&db](HRESULT hr) {
        (void)db.Exec("ROLLBACK TO large_chunk; RELEASE large_chunk;");
        return hr;
    };
    Statement put = db.Cached("INSERT OR REPLACE INTO large_chunks(value_id, seq, data) VALUES(?, ?, zeroblob(?))");
    if (put.Bind(1, value).Bind(2, seq).Bind(3, static_cast<std::int64_t>(bytes.size())).Step() != SQLITE_DONE)
        return undo(db.ErrorResult());
    if (!bytes.empty()) {
        sqlite3_blob* blob = nullptr;
        int rc = sqlite3_blob_open(db.Handle(), "main", "large_chunks", "data", db.LastInsertId(), 1, &blob);
        if (rc == SQLITE_OK) rc = sqlite3_blob_write(blob, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (int closed = sqlite3_blob_close(blob); rc == SQLITE_OK) rc = closed;
        if (rc != SQLITE_OK) return undo(db.ErrorResult());
    }
    if (!db.Exec("RELEASE large_chunk;")) return undo(db.ErrorResult());
    return S_OK;
}

HRESULT FinishLargeValue(Database& db, std::int64_t value, std::uint64_t size) {
    Statement trim = db.Prepare("DELETE FROM large_chunks WHERE value_id = ? AND seq >= ?");
    Statement update = db.Prepare("UPDATE large_values SET size = ? WHERE id = ?");
    const auto chunks = static_cast<std::int64_t>((size + kLargeValueChunk - 1) / kLargeValueChunk);
    if (trim.Bind(1, value).Bind(2, chunks).Step() != SQLITE_DONE ||
        update.Bind(1, static_cast<std::int64_t>(size)).Bind(2, value).Step() != SQLITE_DONE)
        return db.ErrorResult();
    return S_OK;
}

HRESULT ReadLargeValue(Database& db, std::int64_t value, std::uint64_t offset, char* into, std::size_t count) {
    // Incremental blob I/O: only the bytes asked for are read, whatever the
    // chunk size. A chunk that was never written reads as zeros.
    while (count > 0) {
        const auto seq = static_cast<std::int64_t>(offset / kLargeValueChunk);
        const std::size_t within = static_cast<std::size_t>(offset % kLargeValueChunk);
        const std::size_t take = std::min<std::size_t>(count, kLargeValueChunk - within);
        std::memset(into, 0, take);
        std::int64_t rowid = 0;
        {
            Statement find = db.Cached("SELECT rowid FROM large_chunks WHERE value_id = ? AND seq = ?");
            int step = find.Bind(1, value).Bind(2, seq).Step();
            if (step == SQLITE_ROW) rowid = find.Int(0);
            else if (step != SQLITE_DONE) return db.ErrorResult();
        }
        if (rowid != 0) {
            sqlite3_blob* blob = nullptr;
            if (sqlite3_blob_open(db.Handle(), "main", "large_chunks", "data", rowid, 0, &blob) != SQLITE_OK) {
                sqlite3_blob_close(blob);
                return db.ErrorResult();
            }
            const auto stored = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
            int rc = SQLITE_OK;
            if (within < stored)
                rc = sqlite3_blob_read(blob, into, static_cast<int>(std::min(take, stored - within)),
                                       static_cast<int>(within));
            sqlite3_blob_close(blob);
            if (rc != SQLITE_OK) return db.ErrorResult();
        }
        into += take;
        offset += take;
        count -= take;
    }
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
            if (HRESULT hr = CopyLargeValue(db, prop->large, copy); FAILED(hr)) return hr;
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
    Statement chunks = db.Prepare(
        "DELETE FROM large_chunks WHERE value_id IN (SELECT id FROM large_values WHERE message_id = ?)");
    Statement values = db.Prepare("DELETE FROM large_values WHERE message_id = ?");
    if (chunks.Bind(1, messageId).Step() != SQLITE_DONE || values.Bind(1, messageId).Step() != SQLITE_DONE)
        return db.ErrorResult();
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
        std::string bytes(static_cast<std::size_t>(prop.largeSize), '\0');
        if (HRESULT hr = ReadLargeValue(db, prop.large, 0, bytes.data(), bytes.size()); FAILED(hr)) return hr;
        prop.bytes = std::move(bytes);
        prop.large = 0;
        prop.largeSize = 0;
    }
    return S_OK;
}

}  // namespace ovmapi::detail
