// The files of large values beside the profile database: they go and stay
// with the rows that name them through commits, rollbacks and crashes, and
// values an earlier version kept in rows move into files.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "internal.h"
#include "ovtest/temp_prefix.h"

namespace mapitest {
namespace {

namespace fs = std::filesystem;
using namespace ovmapi::detail;

class LargeValuesTest : public ovtest::PrefixTest {
protected:
    fs::path DatabasePath() const { return prefix_.path() / "profile.db"; }
    fs::path Values() const { return prefix_.path() / "values"; }

    std::unique_ptr<Database> Open() {
        std::unique_ptr<Database> db;
        std::string error;
        EXPECT_EQ(Database::Open(DatabasePath().string(), db, error), S_OK) << error;
        if (db) {
            EXPECT_EQ(EnsureLargeValueTables(*db), S_OK) << db->LastError();
        }
        return db;
    }

    std::set<std::string> Files() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Values(), ec))
            names.insert(entry.path().filename().string());
        return names;
    }

    static std::string FileOf(Database& db, std::int64_t value) {
        Statement query = db.Prepare("SELECT file FROM large_values WHERE id = ?");
        return query.Bind(1, value).Step() == SQLITE_ROW ? query.Text(0) : std::string();
    }

    static std::string Contents(Database& db, std::int64_t value) {
        ov::UniqueFd file;
        if (FAILED(OpenLargeValue(db, value, file))) return "<cannot open>";
        std::string bytes;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(file.get(), buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        return bytes;
    }

    // A value with these bytes, made durable, pending for this process.
    static std::int64_t MakeValue(Database& db, const std::string& bytes) {
        std::int64_t value = 0;
        ov::UniqueFd file;
        EXPECT_EQ(CreateLargeValue(db, value, file), S_OK);
        EXPECT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(FinishLargeValue(db, value, file.get(), bytes.size()), S_OK);
        return value;
    }
};

// A value made inside a transaction has its file only if the transaction
// commits; one deleted inside a transaction loses its file only then.
TEST_F(LargeValuesTest, FilesFollowTheTransactionOfTheirRows) {
    auto db = Open();
    ASSERT_TRUE(db);
    for (bool commit : {false, true}) {
        std::int64_t value = 0;
        std::string name;
        {
            Transaction transaction(*db);
            ASSERT_TRUE(transaction.Begun());
            ov::UniqueFd file;
            ASSERT_EQ(CreateLargeValue(*db, value, file), S_OK);
            name = FileOf(*db, value);
            EXPECT_EQ(Files().count(name), 1u) << commit;
            if (commit) {
                ASSERT_EQ(transaction.Commit(), S_OK);
            }
        }
        EXPECT_EQ(Files().count(name), commit ? 1u : 0u) << "made, commit " << commit;
        EXPECT_EQ(FileOf(*db, value).empty(), !commit);
        if (commit) {
            ASSERT_EQ(DropLargeValue(*db, value), S_OK);
        }
    }
    EXPECT_TRUE(Files().empty());

    for (bool commit : {false, true}) {
        const std::int64_t value = MakeValue(*db, "kept until the delete commits");
        const std::string name = FileOf(*db, value);
        {
            Transaction transaction(*db);
            ASSERT_TRUE(transaction.Begun());
            ASSERT_EQ(DropLargeValue(*db, value), S_OK);
            EXPECT_EQ(Files().count(name), 1u) << "removed before the commit";
            if (commit) {
                ASSERT_EQ(transaction.Commit(), S_OK);
            }
        }
        EXPECT_EQ(Files().count(name), commit ? 0u : 1u) << "deleted, commit " << commit;
        if (!commit) {
            EXPECT_EQ(Contents(*db, value), "kept until the delete commits");
            ASSERT_EQ(DropLargeValue(*db, value), S_OK);
        }
    }
    EXPECT_TRUE(Files().empty());
}

// What a crash leaves is cleared when the profile is next opened: the
// value a writer that died was still writing (row and file), and a file
// whose row was deleted just before the writer died. A pending value of a
// live writer and files that are not values stay.
TEST_F(LargeValuesTest, OpeningClearsWhatACrashLeft) {
    std::int64_t live = 0;
    std::string liveName;
    {
        auto db = Open();
        ASSERT_TRUE(db);
        live = MakeValue(*db, "still being written");
        liveName = FileOf(*db, live);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<Database> db;
        std::string error;
        int code = 1;
        if (SUCCEEDED(Database::Open(DatabasePath().string(), db, error))) {
            std::int64_t value = 0;
            ov::UniqueFd file;
            if (SUCCEEDED(CreateLargeValue(*db, value, file)) &&
                ::write(file.get(), "half", 4) == 4)
                code = 0;
        }
        ::_exit(code);  // no commit, no drop: as if killed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string stray = "00112233445566aa.value";
    std::ofstream(Values() / stray) << "its row is gone";
    std::ofstream(Values() / "notes.txt") << "not a value";
    ASSERT_EQ(Files().size(), 4u);

    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(Files(), (std::set<std::string>{liveName, "notes.txt"}));
    Statement rows = db->Prepare("SELECT count(*) FROM large_values");
    ASSERT_EQ(rows.Step(), SQLITE_ROW);
    EXPECT_EQ(rows.Int(0), 1);
    EXPECT_EQ(Contents(*db, live), "still being written");
}

// A copy is a value of its own: the same bytes in another file, which
// outlives the original.
TEST_F(LargeValuesTest, CopyHasItsOwnFile) {
    auto db = Open();
    ASSERT_TRUE(db);
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t n = 0; n < bytes.size(); ++n)
        bytes[n] = static_cast<char>((n * 2654435761u) >> 11);
    const std::int64_t original = MakeValue(*db, bytes);
    std::int64_t copy = 0;
    ov::UniqueFd file;
    ASSERT_EQ(CopyLargeValue(*db, original, copy, file), S_OK);
    EXPECT_NE(FileOf(*db, copy), FileOf(*db, original));
    ASSERT_EQ(DropLargeValue(*db, original), S_OK);
    EXPECT_TRUE(Contents(*db, copy) == bytes);
}

// A profile whose values an earlier version kept in rows of one megabyte
// (large_chunks) has them moved into files, byte for byte, at the first
// open; the table goes.
TEST_F(LargeValuesTest, ValuesKeptInRowsMoveIntoFiles) {
    const std::size_t megabyte = 1024 * 1024;
    std::string bytes(megabyte + 1000, '\0');
    for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<char>(n * 7 + (n >> 12));
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(DatabasePath().c_str(), &raw), SQLITE_OK);
        const char* schema =
            "CREATE TABLE large_values(id INTEGER PRIMARY KEY, size INTEGER NOT NULL DEFAULT 0, "
            "message_id INTEGER, "
            "owner_pid INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE large_chunks(value_id INTEGER NOT NULL, seq INTEGER NOT NULL, data BLOB "
            "NOT NULL, "
            "PRIMARY KEY(value_id, seq));";
        ASSERT_EQ(sqlite3_exec(raw, schema, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(
                      raw, "INSERT INTO large_values(id, size, message_id) VALUES(7, ?, 1)", -1,
                      &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(bytes.size()));
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        // Stored out of order: the seq column says where each belongs.
        for (int seq : {1, 0}) {
            ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO large_chunks VALUES(7, ?, ?)", -1, &stmt,
                                         nullptr),
                      SQLITE_OK);
            const std::string piece =
                bytes.substr(static_cast<std::size_t>(seq) * megabyte, megabyte);
            sqlite3_bind_int(stmt, 1, seq);
            sqlite3_bind_blob(stmt, 2, piece.data(), static_cast<int>(piece.size()),
                              SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(raw);
    }
    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(Files().size(), 1u);
    EXPECT_TRUE(Contents(*db, 7) == bytes);
    Statement table = db->Prepare("SELECT 1 FROM sqlite_master WHERE name = 'large_chunks'");
    EXPECT_EQ(table.Step(), SQLITE_DONE);
}

}  // namespace
}  // namespace mapitest
