// The rules of an account's rows that no database decides: which changes
// apply (only those based on the row's current revision, so that of twenty
// posts on one base exactly one lands), the limits of a book, and the sync
// answer's bytes. Both stores call these, so the two cannot drift.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "labels/book.hpp"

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
// ({"rows":…} and a line feed), shared and never changed. `revision` is
// the account's counter when the rows were read.
struct AccountState {
    std::shared_ptr<const Rows> rows;
    std::shared_ptr<const std::string> answer;
    std::int64_t revision = 0;
};

AccountState accountState(Rows rows, std::int64_t revision);

// Whether every change names a private address and keeps the local store's
// row rules; the message names the first address that does not.
Status checkChanges(const std::vector<Change>& changes);

// What a batch does to the rows: the changes whose base is the row's
// current revision each become one new revision, with `at` = now. A batch
// that would leave more rows, or a larger book, than the local store takes
// is refused whole.
struct Merged {
    Rows rows;                      // after the batch
    std::int64_t revision = 0;      // the account's counter after the batch
    std::set<std::string> changed;  // addresses written
    std::string refused;            // why the batch was refused; empty when not
};
Merged mergeChanges(const Rows& current, std::int64_t revision, const std::vector<Change>& changes,
                    std::int64_t now);
