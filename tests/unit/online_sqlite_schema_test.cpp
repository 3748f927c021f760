// The SQLite ledger's own schema version: files written before the number
// was kept are brought to it with their data, a newer program's are refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "online/store/sqlite/ledger.hpp"
#include "online/store/sqlite/schema.hpp"
#include "temp_folder.hpp"

namespace {

constexpr std::int64_t t0 = 1'700'000'000'000;

// Runs SQL on the file outside the ledger, as another program would; the
// first column of the last row as an integer, or -1.
std::int64_t outside(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::int64_t last = -1;
    auto keep = [](void* out, int, char** values, char**) {
        *static_cast<std::int64_t*>(out) = values[0] ? std::stoll(values[0]) : -1;
        return 0;
    };
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), keep, &last, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
    return last;
}

class SqliteSchema : public TempFolder {
protected:
    std::filesystem::path file() const { return root / "ledger.db"; }

    // A ledger with one account, a login and a row, closed again.
    void writeLedger() {
        auto ledger = SqliteLedger::open(file(), PasswordCost::minimum());
        ASSERT_TRUE(ledger.ok()) << ledger.error().message;
        auto made = (*ledger)->setPassword("老队", "老早就有的那个长长密码");
        ASSERT_TRUE(made.ok()) << made.error().message;
        auto token = (*ledger)->login("老队", "老早就有的那个长长密码", "198.51.100.1", t0);
        ASSERT_TRUE(token.ok() && *token);
        tokenText = (*token)->text;
        auto account = (*ledger)->account(tokenText, t0);
        ASSERT_TRUE(account.ok() && *account);
        Change row{.ip = "10.0.0.1", .sw = "一号交换机", .port = "3", .note = "", .base = ""};
        auto applied = (*ledger)->apply(**account, {row}, t0);
        ASSERT_TRUE(applied.ok() && applied->refused.empty());
    }

    std::string tokenText;
};

TEST_F(SqliteSchema, ANewFileCarriesTheVersion) {
    ASSERT_NO_FATAL_FAILURE(writeLedger());
    EXPECT_EQ(outside(file(), "PRAGMA user_version"), sqliteSchemaVersion);
}

TEST_F(SqliteSchema, AnUnversionedFileIsBroughtUpWithItsData) {
    struct Case {
        const char* what;
        const char* earlier;  // how the earlier program left the file
    };
    const Case cases[] = {
        {"from before the version number", "PRAGMA user_version = 0"},
        {"from before accounts had generations",
         "PRAGMA user_version = 0; ALTER TABLE accounts DROP COLUMN generation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file());
        ASSERT_NO_FATAL_FAILURE(writeLedger());
        outside(file(), c.earlier);
        ASSERT_EQ(outside(file(), "PRAGMA user_version"), 0);

        auto ledger = SqliteLedger::open(file(), PasswordCost::minimum());
        ASSERT_TRUE(ledger.ok()) << ledger.error().message;
        EXPECT_EQ(outside(file(), "PRAGMA user_version"), sqliteSchemaVersion);
        // The earlier login still holds, the row is there, the password still works.
        auto account = (*ledger)->account(tokenText, t0 + 1);
        ASSERT_TRUE(account.ok() && *account);
        auto state = (*ledger)->state(**account);
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state->rows->at("10.0.0.1").sw, "一号交换机");
        auto again = (*ledger)->login("老队", "老早就有的那个长长密码", "198.51.100.1", t0 + 2);
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(*again);
        EXPECT_TRUE(*(*ledger)->known("老队", "198.51.100.1"));
        // A password change still ends the logins: the generation column works.
        ASSERT_TRUE((*ledger)->setPassword("老队", "换过以后的那个新的长密码").ok());
        EXPECT_FALSE(*(*ledger)->account(tokenText, t0 + 3));
    }
}

TEST_F(SqliteSchema, AFileOfANewerProgramIsRefusedUntouched) {
    ASSERT_NO_FATAL_FAILURE(writeLedger());
    const std::int64_t newer = sqliteSchemaVersion + 1;
    outside(file(), "PRAGMA user_version = " + std::to_string(newer));
    EXPECT_FALSE(SqliteLedger::open(file(), PasswordCost::minimum()).ok());
    EXPECT_EQ(outside(file(), "PRAGMA user_version"), newer);
    EXPECT_EQ(outside(file(), "SELECT count(*) FROM rows"), 1);
}

}  // namespace
