// Each account's rows with their revisions, and the sync answer made from
// them. Rows change only through this store (one serving process holds the
// file), so each account's state is kept in memory once read, together with
// its answer's bytes: shared and never changed, replaced whole by a commit.
// Threads: any; commits go one at a time through the shared writer.
#pragma once

#include "common/result.hpp"
#include "labels/book.hpp"
#include "online/connections.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The largest book the local service takes in one save: a book the ledger
// holds must fit, or the page could never store what it adopts.
inline constexpr std::size_t maxBookBytes = 2 * 1024 * 1024;

// One change as the page sends it: the row's texts and the revision it was based on.
struct Change {
    std::string ip;
    std::string sw;
    std::string port;
    std::string note;
    std::string base;
};

// An account's state: its rows and the sync answer's body for them
// ({"rows":…} and a line feed).
struct AccountState {
    std::shared_ptr<const Rows> rows;
    std::shared_ptr<const std::string> answer;
};

class RowStore {
public:
    explicit RowStore(Connections& connections) : db_(connections) {}

    // The account's whole state as the page's rows (dirty false).
    Result<AccountState> state(std::int64_t account);

    // The account's state when it is held in memory; nothing otherwise.
    std::optional<AccountState> heldState(std::int64_t account);

    // Applies the changes whose base is the row's current revision, each as
    // one new revision with `at` = now, all in one transaction, and returns
    // the state afterwards. A batch that would leave more rows, or a larger
    // book, than the local store takes is refused whole and changes nothing.
    struct Applied {
        AccountState state;   // after the batch
        std::string refused;  // why the batch was refused; empty when it was applied
    };
    Result<Applied> apply(std::int64_t account, const std::vector<Change>& changes, std::int64_t now);

private:
    // The account's state from memory, or read through `db` (whose lock the caller holds).
    Result<AccountState> cached(sql::Database& db, std::int64_t account);

    Connections& db_;
    std::mutex cacheMutex_;
    std::unordered_map<std::int64_t, AccountState> cache_;
};

// Whether every change names a private address and keeps the local store's
// row rules; the message names the first address that does not.
Status checkChanges(const std::vector<Change>& changes);
