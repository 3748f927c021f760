/*
 * Keeps each account's rows and its serialized sync answer in memory, behind one mutex-guarded
 * map. state and heldState answer from that map, and on a miss state loads the account through the
 * reader connection with cached. apply runs under the writer connection's mutex inside a
 * transaction. It starts from the cached state, takes each change whose base matches the row's
 * revision, numbers it from the account's revision counter, checks the size limits, upserts the
 * changed rows and saves the counter. Only after the commit does it replace the cached state.
 * Every state comes from stateOf, which freezes the rows and the answer's bytes together.
 */
#include "online/row_store.hpp"

#include "json/json.hpp"

#include <algorithm>

namespace {

constexpr std::string_view tooManyRowsMessage = "网上的记录会超过 4096 条，这次的修改没有存";
constexpr std::string_view bookTooLargeMessage = "网上的记录会超过 2 MB，这次的修改没有存。请把位置写短一些";
// How much of a bad address a message repeats.
constexpr std::size_t quotedAddressBytes = 40;

// The book the page would post to its local store after adopting these rows.
std::size_t localBookBytes(const Rows& rows) {
    // The version is 24 '0' characters, so the measured size counts a version field of that length
    // along with the rows. One byte is added to the JSON's length.
    Book book{.version = std::string(2 * 12, '0'), .rows = rows};
    return bookJson(book).size() + 1;
}

// The answer's bytes are built once per state and shared by every reader of that state.
AccountState stateOf(Rows rows) {
    json::Writer w;
    w.beginObject().key("rows");
    writeJson(w, rows);
    w.endObject();
    auto answer = std::make_shared<std::string>(w.text());
    *answer += '\n';
    return AccountState{std::make_shared<const Rows>(std::move(rows)), std::move(answer)};
}

}  // namespace

Status checkChanges(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
        // Each change is checked alone, as a one-row book with no revision. A failure message
        // starts with the first 40 bytes of its address, made valid UTF-8.
        Rows one{{c.ip, Tag{.sw = c.sw, .port = c.port, .note = c.note, .rev = {}, .dirty = false, .at = 0}}};
        if (Status s = checkRows(one); !s) {
            std::string shown = json::validUtf8(c.ip.substr(0, quotedAddressBytes));
            return Error{shown + "：" + s.error().message};
        }
    }
    return {};
}

// The cache is checked under cacheMutex_, and that lock is released while the database is read.
// The caller's connection lock is all that guards the query.
Result<AccountState> RowStore::cached(sql::Database& db, std::int64_t account) {
    {
        std::lock_guard hold(cacheMutex_);
        if (auto it = cache_.find(account); it != cache_.end()) return it->second;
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
    AccountState state = stateOf(std::move(rows));
    // A commit may have kept a newer state meanwhile; it wins.
    std::lock_guard hold(cacheMutex_);
    // try_emplace keeps any entry stored while the query ran, so a commit's newer state is not
    // overwritten by this older read.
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
    // A miss reads through the reader connection, holding its mutex for the query.
    std::lock_guard hold(db_.reader.mutex);
    return cached(*db_.reader.db, account);
}

Result<RowStore::Applied> RowStore::apply(std::int64_t account, const std::vector<Change>& changes, std::int64_t now) {
    // The writer mutex lets only one batch run at a time, so the revision counter below is read
    // and bumped without a race.
    std::lock_guard hold(db_.writer.mutex);
    sql::Database& db = *db_.writer.db;
    sql::Transaction tx(db);
    if (Status s = tx.begin(); !s) return databaseFailed(s.error());
    auto state = cached(db, account);
    if (!state) return state.error();
    // An empty batch returns the current state and writes nothing.
    if (changes.empty()) return Applied{*state, {}};
    Rows rows = *state->rows;

    auto counter = db.prepare("SELECT revision FROM accounts WHERE id = ?");
    if (!counter) return databaseFailed(counter.error());
    std::int64_t revision = 0;
    {
        sql::Run q(*counter);
        q->bind(1, account);
        if (!q->next()) return databaseFailed(db);
        revision = q->integer(0);
    }

    std::vector<const std::string*> changed;
    for (const Change& c : changes) {
        auto it = rows.find(c.ip);
        // A row that does not exist yet has revision "", so a change creating a row must carry an
        // empty base.
        const std::string& current = it == rows.end() ? std::string() : it->second.rev;
        if (c.base != current) continue;  // stale: the answer shows the ledger's row
        // Each accepted change takes the account's next number. With the counter at 10, two
        // changes to a new address, both based on "", go like this: the first gets rev "11", and
        // the second is then stale and skipped.
        ++revision;
        auto [at, _] = rows.insert_or_assign(c.ip, Tag{.sw = c.sw, .port = c.port, .note = c.note,
                                                       .rev = std::to_string(revision), .dirty = false,
                                                       .at = now});
        // This points at the map key, which stays valid while the row stays in the map. The same
        // address can be pushed twice when a later change is based on an earlier one's new
        // revision, and 567–568 remove such repeats.
        changed.push_back(&at->first);
    }
    if (changed.empty()) return Applied{*state, {}};
    // Both limits are checked on the whole result before anything is written. A refused batch
    // leaves the transaction uncommitted and returns an empty state.
    if (rows.size() > maxRows) return Applied{{}, std::string(tooManyRowsMessage)};
    if (localBookBytes(rows) > maxBookBytes) return Applied{{}, std::string(bookTooLargeMessage)};

    auto prepared = prepareAll(db,
                               "INSERT INTO rows(account, ip, sw, port, note, rev, at) VALUES(?, ?, ?, ?, ?, ?, ?) "
                               "ON CONFLICT(account, ip) DO UPDATE SET sw = excluded.sw, port = excluded.port, "
                               "note = excluded.note, rev = excluded.rev, at = excluded.at",
                               "UPDATE accounts SET revision = ? WHERE id = ?");
    if (!prepared) return prepared.error();
    auto [upsert, bump] = *prepared;
    std::ranges::sort(changed);
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    // Each changed address is upserted once, with its final tag.
    for (const std::string* ip : changed) {
        const Tag& t = rows.at(*ip);
        sql::Run q(upsert);
        if (Status s = q->bind(1, account).bind(2, *ip).bind(3, t.sw).bind(4, t.port).bind(5, t.note)
                           .bind(6, t.rev).bind(7, t.at).run();
            !s)
            return databaseFailed(s.error());
    }
    {
        sql::Run q(bump);
        // The counter is saved so the next batch continues the numbering.
        if (Status s = q->bind(1, revision).bind(2, account).run(); !s) return databaseFailed(s.error());
    }
    if (Status s = tx.commit(); !s) return databaseFailed(s.error());
    AccountState after = stateOf(std::move(rows));
    // The cache is replaced only after a successful commit, so readers never see rows the database
    // lacks.
    std::lock_guard cachedHold(cacheMutex_);
    cache_[account] = after;
    return Applied{after, {}};
}
