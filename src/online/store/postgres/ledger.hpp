// The crew's cloud ledger in PostgreSQL, for any number of serving
// processes over one database: every state that decides a request (accounts,
// tokens, rows and revisions, known addresses, the limiter's failures, waits,
// windows, passages and attempts in flight) is in the database, each request
// one statement or one transaction. Each
// account's sync answer is kept in memory with the revision it was made at,
// and used while one indexed read finds that revision unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/result.hpp"
#include "online/store/postgres/pool.hpp"
#include "online/store/store.hpp"

class PostgresLedger final : public LedgerStore {
public:
    // Connects (an error names the hosts, never the password) and makes or
    // upgrades the schema.
    static Result<std::unique_ptr<PostgresLedger>> open(const std::string& uri,
                                                        PasswordCost cost = PasswordCost::interactive(),
                                                        LimiterRules rules = {});

    Result<bool> setPassword(std::string_view name, std::string_view password) override;
    Result<std::optional<Token>> login(std::string_view name, std::string_view password,
                                       std::string_view address, std::int64_t now) override;
    Result<bool> known(std::string_view name, std::string_view address) override;
    Result<std::optional<std::int64_t>> account(std::string_view token, std::int64_t now) override;
    Status logout(std::string_view token) override;
    Result<AccountState> state(std::int64_t account) override;
    Result<std::optional<AccountState>> stateFor(std::string_view token, std::int64_t now) override;
    Result<Applied> apply(std::int64_t account, const std::vector<Change>& changes,
                          std::int64_t now) override;
    Result<std::optional<std::int64_t>> admit(std::string_view account, std::string_view address, bool known,
                                              std::int64_t now) override;
    Status finish(std::string_view account, std::string_view address, LoginOutcome outcome,
                  std::int64_t now) override;
    std::string shownWhere() const override { return shown_; }

private:
    PostgresLedger(const std::string& uri, LimiterRules rules);

    // Runs `body` in one transaction on a connection of the pool, again when
    // the server asks for that (a serialization failure or deadlock). A
    // failure is told to the operator and becomes the crew's message: 503's
    // when the database cannot be reached for now.
    using Body = std::function<Status(pg::Connection&)>;
    Status transact(pg::Isolation isolation, const Body& body);
    // One statement outside a transaction.
    Result<pg::Rows> once(const pg::Statement& statement, const std::vector<pg::Param>& params);
    Error failed(Pool::Lease& lease, const Error& detail);
    Error unreachable(const Error& detail);

    Result<AccountState> readState(pg::Connection& c, std::int64_t account, std::int64_t revision);
    // The state at `revision` from memory, or else read in one snapshot.
    Result<AccountState> stateAt(std::int64_t account, std::int64_t revision);
    void keep(std::int64_t account, const AccountState& state);
    std::optional<AccountState> cached(std::int64_t account);

    std::string shown_;
    LimiterRules rules_;
    Pool pool_;
    std::unique_ptr<PasswordHasher> hasher_;
    std::atomic<unsigned> attempts_ = 0;  // since start, for pruning the limiter's tables now and then

    std::mutex cacheMutex_;
    std::unordered_map<std::int64_t, AccountState> cache_;
};
