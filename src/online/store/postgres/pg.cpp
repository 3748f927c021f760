/*
 * Wraps libpq for the ledger. Connection::open connects with default keywords that the URI can
 * override. run prepares each Statement by name on first use on that connection, then executes it
 * with text or binary parameters and returns Rows, which owns and frees the PGresult. A failure
 * records the SQLSTATE, or a lost flag when there is none, so unusable can judge the connection.
 * Transaction begins at an isolation level and rolls back in its destructor unless commit was
 * reached. describe renders a URI from its host, port, user and database only.
 */
#include "online/store/postgres/pg.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

namespace pg {

// Rows owns result_ and frees it exactly once, here.
Rows::~Rows() {
    PQclear(result_);
}

int Rows::count() const {
    return PQntuples(result_);
}

// Uses the stored length, so embedded zero bytes are kept.
std::string Rows::text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

// A NULL or non-numeric value leaves out at 0.
std::int64_t Rows::integer(int row, int column) const {
    const char* v = PQgetvalue(result_, row, column);
    std::int64_t out = 0;
    std::from_chars(v, v + PQgetlength(result_, row, column), out);
    return out;
}

// PQcmdTuples is empty for commands that count no rows, which yields 0.
std::int64_t Rows::affected() const {
    const char* v = PQcmdTuples(result_);
    std::int64_t out = 0;
    std::from_chars(v, v + std::char_traits<char>::length(v), out);
    return out;
}

// The final argument 1 makes libpq parse the dbname value as a full connection string, whose
// settings override the keywords before it.
Result<std::unique_ptr<Connection>> Connection::open(const std::string& uri, int defaultTimeoutSeconds) {
    // Earlier keywords are defaults: whatever the URI itself says wins.
    const std::string timeout = std::to_string(defaultTimeoutSeconds);
    // A statement never waits on the server without end, and a server that
    // vanished without a word is noticed within seconds.
    const char* keys[] = {
        "connect_timeout",     "client_encoding",  "application_name", "options", "keepalives_idle",
        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname",  nullptr};
    // Paired with keys by position: statement_timeout 15000 ms, keepalives after 10 s idle with 3
    // probes 3 s apart, and tcp_user_timeout 15000 ms.
    const char* values[] = {
        timeout.c_str(), "UTF8",      "vantoor-online", "-c statement_timeout=15000", "10", "3", "3",
        "15000",         uri.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn) return Error{"libpq: out of memory"};
    // The error text is read before PQfinish frees the connection, then trimmed of trailing
    // newlines and spaces.
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        return Error{message};
    }
    std::unique_ptr<Connection> c(new Connection(conn));
    return c;
}

Connection::~Connection() {
    PQfinish(conn_);
}

// No result or no SQLSTATE means the server gave no answer, recorded as lost_. Frees the result it
// is given.
Error Connection::failure(PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    state_ = state ? state : "";
    lost_ = !state;
    std::string message = PQerrorMessage(conn_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    PQclear(result);
    return Error{message.empty() ? "libpq: no result" : message};
}

bool Connection::unusable() const {
    if (PQstatus(conn_) != CONNECTION_OK) return true;
    // Connection exceptions; shutting down or not yet taking connections;
    // a read-only transaction (the server is a standby now).
    return state_.starts_with("08") || state_ == "57P01" || state_ == "57P02" || state_ == "57P03" ||
           state_ == "25006" || lost_;
}

// prepared_ is per connection, and statements are known only by name, so each name must always
// carry the same text.
Result<Rows> Connection::run(const Statement& statement, const std::vector<Param>& params) {
    if (!prepared_.contains(statement.name)) {
        PGresult* made = PQprepare(conn_, statement.name, statement.text, 0, nullptr);
        // A failed prepare records nothing, so the next run tries again.
        if (!made || PQresultStatus(made) != PGRES_COMMAND_OK) return failure(made);
        PQclear(made);
        prepared_.emplace(statement.name);
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
        // The pointers stay valid because params outlives the PQexecPrepared call.
        values.push_back(p.value.c_str());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    PGresult* result = PQexecPrepared(conn_, statement.name, static_cast<int>(params.size()), values.data(),
                                      lengths.data(), formats.data(), 0);
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return failure(result);
    // Success clears the last failure, so unusable reflects only the most recent command.
    state_.clear();
    lost_ = false;
    return Rows(result);
}

Status Connection::exec(std::string_view text) {
    std::string command(text);
    PGresult* result = PQexec(conn_, command.c_str());
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return failure(result);
    PQclear(result);
    state_.clear();
    lost_ = false;
    return {};
}

// Skipped on a broken connection, where it could not reach the server anyway.
void Connection::rollback() {
    if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
}

Transaction::~Transaction() {
    if (open_) c_.rollback();
}

Status Transaction::begin(Isolation isolation, bool readOnly) {
    std::string command = "BEGIN ISOLATION LEVEL ";
    command += isolation == Isolation::serializable     ? "SERIALIZABLE"
               : isolation == Isolation::repeatableRead ? "REPEATABLE READ"
                                                        : "READ COMMITTED";
    if (readOnly) command += " READ ONLY";
    if (Status s = c_.exec(command); !s) return s;
    open_ = true;
    return {};
}

// open_ is cleared first, so a failed COMMIT does not also send a ROLLBACK from the destructor.
Status Transaction::commit() {
    open_ = false;
    return c_.exec("COMMIT");
}

// The password keyword is never read, so it cannot appear in the result.
std::string describe(const std::string& uri) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return {};
    std::string host, port, user, dbname, service;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        std::string_view key = o->keyword;
        if (key == "host" || key == "hostaddr")
            host = host.empty() ? o->val : host;
        else if (key == "port")
            port = o->val;
        else if (key == "user")
            user = o->val;
        else if (key == "dbname")
            dbname = o->val;
        else if (key == "service")
            service = o->val;
    }
    PQconninfoFree(options);
    // libpq's defaults when the URI leaves them out.
    if (host.empty() && !service.empty()) host = "service " + service;
    if (host.empty()) host = "localhost";
    std::string out = "postgresql://";
    if (!user.empty()) out += user + "@";
    if (port.empty())
        out += host;
    else {
        // "h1,h2" with "p1,p2": each host with its port.
        std::string joined;
        // A single port is reused for every host: host "a,b" with port "5432" gives
        // "a:5432,b:5432", since ps stays put once the ports run out.
        std::size_t hs = 0, ps = 0;
        while (true) {
            auto he = host.find(',', hs), pe = port.find(',', ps);
            joined += host.substr(hs, he == std::string::npos ? std::string::npos : he - hs) + ":" +
                      port.substr(ps, pe == std::string::npos ? std::string::npos : pe - ps);
            if (he == std::string::npos) break;
            joined += ",";
            hs = he + 1;
            if (pe != std::string::npos) ps = pe + 1;
        }
        out += joined;
    }
    // The database name is added only when the URI gives one.
    if (!dbname.empty()) out += "/" + dbname;
    return out;
}

}  // namespace pg
