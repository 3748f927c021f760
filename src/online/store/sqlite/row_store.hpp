// Each account's rows with their revisions, and the sync answer made from
// them. Rows change only through this store (one serving process holds the
// file), so each account's state is kept in memory once read, together with
// its answer's bytes: shared and never changed, replaced whole by a commit.
// Threads: any; commits go one at a time through the shared writer.
#pragma once

#include "common/result.hpp"
#include "online/store/sqlite/connections.hpp"
#include "online/store/store.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class RowStore {
public:
    explicit RowStore(Connections& connections) : db_(connections) {}

    // The account's whole state as the page's rows (dirty false).
    Result<AccountState> state(std::int64_t account);

    // The account's state when it is held in memory; nothing otherwise.
    std::optional<AccountState> heldState(std::int64_t account);

    // Applies a batch by mergeChanges in one transaction (see LedgerStore).
    using Applied = LedgerStore::Applied;
    Result<Applied> apply(std::int64_t account, const std::vector<Change>& changes, std::int64_t now);

private:
    // The account's state from memory, or read through `db` (whose lock the caller holds).
    Result<AccountState> cached(sql::Database& db, std::int64_t account);

    Connections& db_;
    std::mutex cacheMutex_;
    std::unordered_map<std::int64_t, AccountState> cache_;
};
