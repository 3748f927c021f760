/*
 * Keeps each account's state in a mutex-guarded map, filled on first read and replaced whole after
 * each commit. Reads on a miss go through the reader connection under its lock. Writes go through
 * the writer connection inside one BEGIN IMMEDIATE transaction: the transaction reads the state,
 * merges the batch, writes the changed rows and the new revision, and only after the commit puts
 * the new state in the map.
 */
#include "online/store/sqlite/row_store.hpp"

Result<AccountState> RowStore::cached(sql::Database& db, std::int64_t account) {
    {
        std::lock_guard hold(cacheMutex_);
        if (auto it = cache_.find(account); it != cache_.end()) return it->second;
    }
    // The revision is read first; an account with no row here gives no step result and so a
    // database failure.
    auto counter = db.prepare("SELECT revision FROM accounts WHERE id = ?");
    if (!counter) return databaseFailed(counter.error());
    std::int64_t revision = 0;
    {
        sql::Run q(*counter);
        q->bind(1, account);
        if (!q->next()) return databaseFailed(db);
        revision = q->integer(0);
    }
    auto select = db.prepare("SELECT ip, sw, port, note, rev, at FROM rows WHERE account = ?");
    if (!select) return databaseFailed(select.error());
    sql::Run q(*select);
    q->bind(1, account);
    Rows rows;
    while (q->next())
        rows.emplace_hint(rows.end(), q->text(0),
                          Tag{.sw = q->text(1), .port = q->text(2), .note = q->text(3), .rev = q->text(4),
                              .dirty = false, .at = q->integer(5)});
    if (q->failed()) return databaseFailed(q->status().error());
    AccountState state = accountState(std::move(rows), revision);
    // A commit may have kept a newer state meanwhile; it wins.
    std::lock_guard hold(cacheMutex_);
    return cache_.try_emplace(account, std::move(state)).first->second;
}

std::optional<AccountState> RowStore::heldState(std::int64_t account) {
    std::lock_guard hold(cacheMutex_);
    if (auto it = cache_.find(account); it != cache_.end()) return it->second;
    return std::nullopt;
}

Result<AccountState> RowStore::state(std::int64_t account) {
    {
        std::lock_guard hold(cacheMutex_);
        if (auto it = cache_.find(account); it != cache_.end()) return it->second;
    }
    // The map is checked again inside cached, once this lock is held, because a commit may have
    // filled it meanwhile.
    std::lock_guard hold(db_.reader.mutex);
    return cached(*db_.reader.db, account);
}

Result<RowStore::Applied> RowStore::apply(std::int64_t account, const std::vector<Change>& changes, std::int64_t now) {
    std::lock_guard hold(db_.writer.mutex);
    sql::Database& db = *db_.writer.db;
    sql::Transaction tx(db);
    if (Status s = tx.begin(); !s) return databaseFailed(s.error());
    // Read inside the write transaction, so the rows and revision the batch is merged against
    // cannot change before the commit.
    auto state = cached(db, account);
    if (!state) return state.error();
    // A batch that is empty or changes nothing returns the current state unwritten; the
    // Transaction destructor rolls back the open transaction.
    if (changes.empty()) return Applied{*state, {}};
    Merged merged = mergeChanges(*state->rows, state->revision, changes, now);
    if (merged.changed.empty()) return Applied{*state, {}};
    // A refused batch returns an empty state with the reason and writes nothing.
    if (!merged.refused.empty()) return Applied{{}, std::move(merged.refused)};

    auto prepared = prepareAll(db,
                               "INSERT INTO rows(account, ip, sw, port, note, rev, at) VALUES(?, ?, ?, ?, ?, ?, ?) "
                               "ON CONFLICT(account, ip) DO UPDATE SET sw = excluded.sw, port = excluded.port, "
                               "note = excluded.note, rev = excluded.rev, at = excluded.at",
                               "UPDATE accounts SET revision = ? WHERE id = ?");
    if (!prepared) return prepared.error();
    auto [upsert, bump] = *prepared;
    // Only the rows mergeChanges marked as changed are upserted; each Run resets the statement and
    // clears its bindings for the next row.
    for (const std::string& ip : merged.changed) {
        const Tag& t = merged.rows.at(ip);
        sql::Run q(upsert);
        if (Status s = q->bind(1, account).bind(2, ip).bind(3, t.sw).bind(4, t.port).bind(5, t.note)
                           .bind(6, t.rev).bind(7, t.at).run();
            !s)
            return databaseFailed(s.error());
    }
    {
        // The revision is written once per batch, after all its rows.
        sql::Run q(bump);
        if (Status s = q->bind(1, merged.revision).bind(2, account).run(); !s) return databaseFailed(s.error());
    }
    if (Status s = tx.commit(); !s) return databaseFailed(s.error());
    AccountState after = accountState(std::move(merged.rows), merged.revision);
    // The map changes only after a successful commit, so a failed write leaves memory as it was;
    // the writer lock, still held, keeps two commits from replacing the entry out of order.
    std::lock_guard cachedHold(cacheMutex_);
    cache_[account] = after;
    return Applied{after, {}};
}
