// A thin owner of one libpq connection: statements prepared once per
// connection by name, their results owned and freed, a transaction that
// rolls back unless committed. Errors come back as values holding what the
// server said, for the operator only. Not safe for concurrent use: the
// pool hands a connection to one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct pg_conn;
struct pg_result;

namespace pg {

// A statement of the ledger, prepared on each connection the first time it is run.
struct Statement {
    const char* name;
    const char* text;
};

// One parameter: text, or bytes sent as they are (a bytea).
struct Param {
    std::string value;
    bool binary = false;
    Param(std::string_view text) : value(text) {}
    Param(const std::string& text) : value(text) {}
    Param(const char* text) : value(text) {}
    Param(std::int64_t number) : value(std::to_string(number)) {}
    Param(int number) : value(std::to_string(number)) {}
    static Param bytes(std::string_view raw) {
        Param p{raw};
        p.binary = true;
        return p;
    }
};

// The rows a statement returned, as text; freed when it goes.
class Rows {
public:
    explicit Rows(pg_result* result) : result_(result) {}
    ~Rows();
    Rows(Rows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    Rows& operator=(Rows&&) = delete;
    Rows(const Rows&) = delete;

    int count() const;
    std::string text(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    // The number of rows a statement without rows changed.
    std::int64_t affected() const;

private:
    pg_result* result_;
};

class Connection {
public:
    // Connects, waiting at most the URI's connect_timeout (`defaultTimeoutSeconds`
    // when it gives none) for each host it names.
    static Result<std::unique_ptr<Connection>> open(const std::string& uri, int defaultTimeoutSeconds);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<Rows> run(const Statement& statement, const std::vector<Param>& params = {});
    // A command of fixed text without parameters (BEGIN, COMMIT, DDL).
    Status exec(std::string_view text);
    // Ends a transaction that was not committed, keeping what the failure
    // before it said (lastState); a gone connection has rolled back already.
    void rollback();

    // The SQLSTATE of the last failure ("" when the server gave none).
    const std::string& lastState() const { return state_; }
    // Whether the connection is gone, or the last failure says the server
    // cannot take work from it now (shutting down, read-only after a failover).
    bool unusable() const;
    // Whether the last failure was a serialization failure or a deadlock:
    // the whole transaction may simply be run again.
    bool retryable() const { return state_ == "40001" || state_ == "40P01"; }

private:
    explicit Connection(pg_conn* conn) : conn_(conn) {}
    Error failure(pg_result* result);
    pg_conn* conn_;
    std::set<std::string, std::less<>> prepared_;
    std::string state_;
    bool lost_ = false;  // the last failure came with no answer from the server
};

enum class Isolation { readCommitted, repeatableRead, serializable };

// BEGIN … COMMIT at an isolation level; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c) : c_(c) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Status begin(Isolation isolation = Isolation::readCommitted, bool readOnly = false);
    Status commit();

private:
    Connection& c_;
    bool open_ = false;
};

// The hosts and ports a URI names, and its user and database, for messages:
// never its password. Empty when libpq cannot read the URI.
std::string describe(const std::string& uri);

}  // namespace pg
