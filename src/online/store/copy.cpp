/*
 * Copies every account, token, book row and known address from an SQLite ledger file into a
 * PostgreSQL ledger that holds no account yet. The file is opened first, then the target through
 * PostgresLedger so that its tables exist. A second connection then runs one transaction that
 * locks the four tables, checks that the target is empty, and reads each SQLite table inside one
 * read transaction. Each row read is inserted into the target and counted, and the account id
 * sequence is moved last. Any failure returns before the PostgreSQL commit.
 */
#include "online/store/copy.hpp"

#include <system_error>

#include "online/store/postgres/ledger.hpp"
#include "online/store/postgres/pg.hpp"
#include "online/store/postgres/pool.hpp"
#include "online/store/sqlite/connections.hpp"

namespace {

constexpr std::string_view noFileMessage = "没有这个数据库文件：%s";
constexpr std::string_view notEmptyMessage = "目标 PostgreSQL 里已经有账号了，只能复制到空的记录里";

using pg::Param;
using pg::Statement;

// Held for the copy: no serving process adds an account to the target meanwhile.
constexpr const char* lockTarget =
    "LOCK TABLE accounts, tokens, book_rows, known_addresses IN EXCLUSIVE MODE";
// This runs after the lock, so the emptiness check and the inserts see the same target.
constexpr Statement anyAccount{"copy_any_account", "SELECT 1 FROM accounts LIMIT 1"};
constexpr Statement putAccount{
    "copy_account", "INSERT INTO accounts(id, name, hash, revision, generation) VALUES($1, $2, $3, $4, $5)"};
constexpr Statement putToken{"copy_token", "INSERT INTO tokens(hash, account, expires) VALUES($1, $2, $3)"};
constexpr Statement putRow{
    "copy_row",
    "INSERT INTO book_rows(account, ip, sw, port, note, rev, at) VALUES($1, $2, $3, $4, $5, $6, $7)"};
constexpr Statement putKnown{"copy_known",
                             "INSERT INTO known_addresses(account, address, at) VALUES($1, $2, $3)"};
// New accounts made later on PostgreSQL take numbers after the copied ones.
constexpr Statement moveSequence{"copy_sequence",
                                 "SELECT setval(pg_get_serial_sequence('accounts', 'id'), "
                                 "GREATEST((SELECT MAX(id) FROM accounts), 1))"};

// Every row of one SQLite query, each handed to `put` as its parameters.
template <typename Put>
Status eachRow(sql::Database& db, std::string_view query, int columns, const std::vector<bool>& blobs,
               Put put) {
    // Every column is read as text and pushed as a parameter. The first failure from `put` stops
    // the loop and is returned; otherwise q->status() reports any read error after the last row.
    auto statement = db.prepare(query);
    if (!statement) return statement.error();
    sql::Run q(*statement);
    while (q->next()) {
        std::vector<Param> params;
        for (int i = 0; i < columns; ++i)
            params.push_back(blobs[i] ? Param::bytes(q->text(i)) : Param(q->text(i)));
        if (Status s = put(params); !s) return s;
    }
    return q->status();
}

}  // namespace

Result<CopiedCounts> copyLedger(const std::filesystem::path& file, const std::string& uri) {
    std::error_code ec;
    // The check comes first, so a wrong path is reported by name before anything tries to open it.
    if (!std::filesystem::is_regular_file(file, ec))
        return Error{fill(std::string(noFileMessage), file.string())};
    auto source = Connections::open(file);
    if (!source) return source.error();
    // Makes or upgrades the target's tables, as a serving process would.
    auto target = PostgresLedger::open(uri, PasswordCost::minimum());
    if (!target) return target.error();
    auto made = pg::Connection::open(uri, connectTimeoutSeconds);
    // The error names the target through pg::describe together with the connection's own message.
    if (!made) return Error{"PostgreSQL 连不上（" + pg::describe(uri) + "）：" + made.error().message};
    pg::Connection& c = **made;

    CopiedCounts counts;
    std::string refusal;
    auto copy = [&]() -> Status {
        pg::Transaction tx(c);
        if (Status s = tx.begin(); !s) return s;
        if (Status s = c.exec(lockTarget); !s) return s;
        auto any = c.run(anyAccount);
        if (!any) return any.error();
        // A target that is not empty sets `refusal` and returns success without committing. The
        // refusal is reported after copy() returns.
        if (any->count()) {
            refusal = notEmptyMessage;
            return {};
        }
        sql::Database& db = *source.value()->reader.db;
        if (Status s = db.exec("BEGIN"); !s) return s;  // one snapshot of the file
        // Each callback refers to its statement and counter by reference. Both outlive it, since
        // one is a constant and the other a member of `counts`.
        auto step = [&](const Statement& put, std::int64_t& count) {
            return [&c, &put, &count](const std::vector<Param>& params) -> Status {
                auto r = c.run(put, params);
                if (!r) return r.error();
                ++count;
                return {};
            };
        };
        // Accounts are copied before the tables whose `account` column names them.
        if (Status s = eachRow(db, "SELECT id, name, hash, revision, generation FROM accounts", 5,
                               {false, false, false, false, false}, step(putAccount, counts.accounts));
            !s)
            return s;
        // Only the token hash column is sent as bytes; every other column goes as text.
        if (Status s = eachRow(db, "SELECT hash, account, expires FROM tokens", 3, {true, false, false},
                               step(putToken, counts.tokens));
            !s)
            return s;
        if (Status s = eachRow(db, "SELECT account, ip, sw, port, note, rev, at FROM rows", 7,
                               std::vector<bool>(7, false), step(putRow, counts.rows));
            !s)
            return s;
        if (Status s = eachRow(db, "SELECT account, address, at FROM known", 3, {false, false, false},
                               step(putKnown, counts.known));
            !s)
            return s;
        // This runs after all inserts, so MAX(id) covers the copied accounts. Example: copied ids
        // 1 to 7 leave the sequence at 7, and the next account made gets 8. GREATEST yields 1 when
        // there are no accounts.
        if (auto r = c.run(moveSequence); !r) return r.error();
        (void)db.exec("COMMIT");
        return tx.commit();
    };
    // Database errors are wrapped by databaseFailed. The refusal is checked only afterwards, since
    // copy() returns success when it refuses.
    if (Status s = copy(); !s) return databaseFailed(s.error());
    if (!refusal.empty()) return Error{refusal};
    return counts;
}
