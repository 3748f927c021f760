// The crew's cloud ledger in one SQLite file: accounts and their login
// tokens, and each account's rows, whose WAL a thread of its own keeps
// small; the limiter's state in this process's memory (one serving
// process holds the file). Each change is on disk before the call returns.
#pragma once

#include "common/result.hpp"
#include "online/store/sqlite/accounts.hpp"
#include "online/store/sqlite/checkpoints.hpp"
#include "online/store/sqlite/connections.hpp"
#include "online/store/sqlite/row_store.hpp"
#include "online/store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

// Serves account and token calls through Accounts, row calls through RowStore, and login limiting
// through the in-memory Limiter; only open builds one.
class SqliteLedger final : public LedgerStore {
public:
    // Opens or creates the file and starts its checkpoint thread; any failure returns the first
    // error and no ledger.
    static Result<std::unique_ptr<SqliteLedger>> open(const std::filesystem::path& file,
                                                      PasswordCost cost = PasswordCost::interactive(),
                                                      LimiterRules rules = {});
    ~SqliteLedger() override;

    // Each account call is a plain forward to Accounts, which works on the shared connections and
    // the hasher that open set up.
    Result<bool> setPassword(std::string_view name, std::string_view password) override {
        return accounts_->setPassword(name, password);
    }
    Result<std::optional<Token>> login(std::string_view name, std::string_view password, std::string_view address,
                                       std::int64_t now) override {
        return accounts_->login(name, password, address, now);
    }
    Result<bool> known(std::string_view name, std::string_view address) override {
        return accounts_->known(name, address);
    }
    Result<std::optional<std::int64_t>> account(std::string_view token, std::int64_t now) override {
        return accounts_->account(token, now);
    }
    Status logout(std::string_view token) override { return accounts_->logout(token); }
    // May read the file when the account is not yet in memory; RowStore keeps what it read for
    // later calls.
    Result<AccountState> state(std::int64_t account) override { return rows_->state(account); }
    // Answers without waiting only when both the token's account and that account's state are
    // already in memory; a miss in either gives nothing, and the caller then uses stateFor, which
    // this class does not override and which reads the database.
    std::optional<AccountState> stateIfHeld(std::string_view token, std::int64_t now) override {
        auto account = accounts_->accountIfHeld(token, now);
        if (!account) return std::nullopt;
        return rows_->heldState(*account);
    }
    Result<Applied> apply(std::int64_t account, const std::vector<Change>& changes, std::int64_t now) override {
        return rows_->apply(account, changes, now);
    }
    // Login limiting runs on limiter_ alone and never touches the file.
    Result<std::optional<std::int64_t>> admit(std::string_view account, std::string_view address, bool known,
                                              std::int64_t now) override {
        return limiter_.admit(account, address, known, now);
    }
    // The limiter's finish has no failure to report here, so the call always returns success.
    Status finish(std::string_view account, std::string_view address, LoginOutcome outcome,
                  std::int64_t now) override {
        limiter_.finish(account, address, outcome, now);
        return {};
    }
    std::string shownWhere() const override;

private:
    // Private so that every ledger comes from open, with all its parts set before any call.
    explicit SqliteLedger(LimiterRules rules) : limiter_(rules) {}
    std::filesystem::path file_;
    Limiter limiter_;
    // Members are destroyed in reverse order of declaration, so checkpoints_, then rows_ and
    // accounts_, go before the connections_ and hasher_ they were given.
    std::unique_ptr<PasswordHasher> hasher_;
    std::unique_ptr<Connections> connections_;
    std::unique_ptr<Accounts> accounts_;
    std::unique_ptr<RowStore> rows_;
    std::unique_ptr<Checkpoints> checkpoints_;  // last: stops before the connections close
};
