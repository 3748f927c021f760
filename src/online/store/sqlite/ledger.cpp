/*
 * Builds the ledger in order (hasher, connections, the account and row stores, then the checkpoint
 * thread), returning the first step's error, in which case the part-built ledger is destroyed. It
 * also shows the file's absolute path to the operator.
 */
#include "online/store/sqlite/ledger.hpp"

#include "platform/platform.hpp"

Result<std::unique_ptr<SqliteLedger>> SqliteLedger::open(const std::filesystem::path& file, PasswordCost cost,
                                                         LimiterRules rules) {
    std::unique_ptr<SqliteLedger> ledger(new SqliteLedger(rules));
    ledger->file_ = file;
    auto hasher = PasswordHasher::make(cost);
    if (!hasher) return hasher.error();
    ledger->hasher_ = std::move(*hasher);
    auto connections = Connections::open(file);
    if (!connections) return connections.error();
    ledger->connections_ = std::move(*connections);
    // Both stores are given references to the connections and hasher, so those two must be set
    // before this line.
    ledger->accounts_ = std::make_unique<Accounts>(*ledger->connections_, *ledger->hasher_);
    ledger->rows_ = std::make_unique<RowStore>(*ledger->connections_);
    auto checkpoints = Checkpoints::start(file);
    if (!checkpoints) return checkpoints.error();
    ledger->checkpoints_ = std::move(*checkpoints);
    return ledger;
}

SqliteLedger::~SqliteLedger() = default;

std::string SqliteLedger::shownWhere() const { return platform::displayPath(std::filesystem::absolute(file_)); }
