// The crew's cloud ledger: accounts and their login tokens, and each
// account's rows, all in one SQLite file whose WAL a thread of its own
// keeps small. Owns the connections, the two stores and that thread; each
// change is on disk before the call returns. The file is opened by one
// serving process at a time (and briefly by the `account` command).
#pragma once

#include "common/result.hpp"
#include "online/store/sqlite/accounts.hpp"
#include "online/store/sqlite/checkpoints.hpp"
#include "online/store/sqlite/connections.hpp"
#include "online/store/sqlite/row_store.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

class Ledger {
public:
    static Result<std::unique_ptr<Ledger>> open(const std::filesystem::path& file,
                                                PasswordCost cost = PasswordCost::interactive());
    ~Ledger();

    Accounts& accounts() { return *accounts_; }
    RowStore& rows() { return *rows_; }

    // Shorthand for the account command and the tests.
    Result<bool> setPassword(std::string_view name, std::string_view password) {
        return accounts_->setPassword(name, password);
    }

private:
    Ledger() = default;
    std::unique_ptr<Connections> connections_;
    std::unique_ptr<Accounts> accounts_;
    std::unique_ptr<RowStore> rows_;
    std::unique_ptr<Checkpoints> checkpoints_;  // last: stops before the connections close
};

