/*
 * Implements a LedgerStore on PostgreSQL. Each operation is either one prepared statement run
 * through once, or a body run through transact. transact leases a pooled connection, begins a
 * transaction at the chosen isolation level, and runs the body again, up to maxRetries times, when
 * the connection reports a retryable failure. Each account's sync state is cached in memory with
 * its revision: stateAt and readState reuse it only while the database revision matches, and apply
 * stores its result after commit. The limiter (admit, then finish) locks the address's row before
 * the account's in every transaction, counts unlapsed in-flight marks under those locks, and
 * writes back what admitAttempt or endAttempt computed.
 */
#include "online/store/postgres/ledger.hpp"

#include "online/store/postgres/schema.hpp"
#include "platform/platform.hpp"

namespace {

// Transactions run again at most this often when the server asks for it.
constexpr int maxRetries = 3;
// Accounts whose answers a process keeps; all are dropped when there would be more.
constexpr std::size_t maxCachedAccounts = 10'000;
// The limiter's tables are cleared of what may be forgotten every so many attempts.
constexpr unsigned pruneEveryAttempts = 256;
// Filled in by two fill calls in open: first with shown_, then with the connection error's
// message.
constexpr std::string_view unreachableMessage = "PostgreSQL 连不上（%s）：%w";
// Filled in the same way as the message above, but used only when schema preparation fails while
// the connection is still usable.
constexpr std::string_view schemaFailedMessage = "PostgreSQL（%s）里的记录表没法准备好：%w";

using pg::Param;
using pg::Statement;

// FOR UPDATE holds an existing account's row for the rest of setPassword's transaction, so two
// password changes of one name run one after the other.
constexpr Statement findAccount{"find_account", "SELECT id FROM accounts WHERE name = $1 FOR UPDATE"};
constexpr Statement insertAccount{"insert_account", "INSERT INTO accounts(name, hash) VALUES($1, $2)"};
// Raising generation is what login compares against: a login that read the old generation before
// this commit gets no token.
constexpr Statement changeHash{"change_hash",
                               "UPDATE accounts SET hash = $1, generation = generation + 1 WHERE id = $2"};
constexpr Statement revokeAll{"revoke_all", "DELETE FROM tokens WHERE account = $1"};
constexpr Statement forgetAll{"forget_all", "DELETE FROM known_addresses WHERE account = $1"};
constexpr Statement readLogin{"read_login", "SELECT id, hash, generation FROM accounts WHERE name = $1"};
// FOR SHARE: a password change (which holds the row) is waited for and then
// seen; a change that comes later waits for this login and then revokes its token.
constexpr Statement currentGeneration{"current_generation",
                                      "SELECT generation FROM accounts WHERE id = $1 FOR SHARE"};
constexpr Statement insertToken{"insert_token",
                                "INSERT INTO tokens(hash, account, expires) VALUES($1, $2, $3)"};
// $2 is now and $3 the limit. Expired tokens go, and so does every token outside the $3
// latest-expiring ones; with a limit of 5 and 7 live tokens, the 2 that expire first are deleted.
constexpr Statement pruneTokens{
    "prune_tokens",
    "DELETE FROM tokens WHERE account = $1 AND (expires <= $2 OR hash NOT IN "
    "(SELECT hash FROM tokens WHERE account = $1 ORDER BY expires DESC LIMIT $3))"};
constexpr Statement remember{"remember",
                             "INSERT INTO known_addresses(account, address, at) VALUES($1, $2, $3) "
                             "ON CONFLICT(account, address) DO UPDATE SET at = excluded.at"};
// Keeps only the $2 addresses seen most recently by `at`; older ones of the account are deleted.
constexpr Statement pruneKnown{
    "prune_known",
    "DELETE FROM known_addresses WHERE account = $1 AND address NOT IN "
    "(SELECT address FROM known_addresses WHERE account = $1 ORDER BY at DESC LIMIT $2)"};
// Joins on the account name, so known needs no account id.
constexpr Statement isKnown{"is_known",
                            "SELECT 1 FROM known_addresses k JOIN accounts a ON a.id = k.account "
                            "WHERE a.name = $1 AND k.address = $2"};
// Tokens are stored by hash only; every lookup passes tokenHash of the presented text as bytes.
constexpr Statement tokenAccount{"token_account", "SELECT account, expires FROM tokens WHERE hash = $1"};
// The unchanged sync in one indexed read: the token's account and its revision.
constexpr Statement tokenRevision{"token_revision",
                                  "SELECT t.account, t.expires, a.revision FROM tokens t "
                                  "JOIN accounts a ON a.id = t.account WHERE t.hash = $1"};
constexpr Statement revokeOne{"revoke_one", "DELETE FROM tokens WHERE hash = $1"};
// Unlocked read, used by state and inside stateAt's snapshot.
constexpr Statement readRevision{"read_revision", "SELECT revision FROM accounts WHERE id = $1"};
// The one-of-twenty rule under READ COMMITTED: a batch holds its account's
// row from here to its commit, so batches of one account take turns and
// each reads the rows the one before it left.
constexpr Statement lockRevision{"lock_revision", "SELECT revision FROM accounts WHERE id = $1 FOR UPDATE"};
constexpr Statement readRows{"read_rows",
                             "SELECT ip, sw, port, note, rev, at FROM book_rows WHERE account = $1"};
// One row per (account, ip); a changed row is overwritten in all its columns.
constexpr Statement upsertRow{
    "upsert_row",
    "INSERT INTO book_rows(account, ip, sw, port, note, rev, at) "
    "VALUES($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(account, ip) DO UPDATE SET "
    "sw = excluded.sw, port = excluded.port, note = excluded.note, rev = excluded.rev, "
    "at = excluded.at"};
// Run after the changed rows in the same transaction, so a reader sees the new revision only
// together with its rows.
constexpr Statement setRevision{"set_revision", "UPDATE accounts SET revision = $1 WHERE id = $2"};

// The limiter: the address's row, then the account's, each made if missing
// and held to the commit (always in that order, so two attempts never wait
// on each other in a circle).
constexpr Statement makeStrikes{
    "make_strikes",
    "INSERT INTO limiter_addresses(address, failures, until, last) VALUES($1, 0, 0, 0) "
    "ON CONFLICT DO NOTHING"};
// The makeStrikes insert just before it guarantees a row exists, so this FOR UPDATE always has a
// row to lock.
constexpr Statement holdStrikes{
    "hold_strikes", "SELECT failures, until, last FROM limiter_addresses WHERE address = $1 FOR UPDATE"};
// Unlocked, but admit and finish hold the address's row before touching these rows.
constexpr Statement strikesByAccount{
    "strikes_by_account", "SELECT account, failures FROM limiter_address_accounts WHERE address = $1"};
constexpr Statement makeWindow{
    "make_window",
    "INSERT INTO limiter_accounts(account, start, failures, next_passage) VALUES($1, 0, 0, 0) "
    "ON CONFLICT DO NOTHING"};
constexpr Statement holdWindow{
    "hold_window",
    "SELECT start, failures, next_passage FROM limiter_accounts WHERE account = $1 FOR UPDATE"};
constexpr Statement saveStrikes{
    "save_strikes", "UPDATE limiter_addresses SET failures = $2, until = $3, last = $4 WHERE address = $1"};
constexpr Statement saveStrikesAt{
    "save_strikes_at",
    "INSERT INTO limiter_address_accounts(address, account, failures) VALUES($1, $2, $3) "
    "ON CONFLICT(address, account) DO UPDATE SET failures = excluded.failures"};
// Used when the account no longer has a count at this address.
constexpr Statement dropStrikesAt{"drop_strikes_at",
                                  "DELETE FROM limiter_address_accounts WHERE address = $1 AND account = $2"};
// Removes the address's strike row when worthKeeping says it holds nothing worth keeping.
constexpr Statement dropStrikes{"drop_strikes", "DELETE FROM limiter_addresses WHERE address = $1"};
constexpr Statement saveWindow{
    "save_window",
    "UPDATE limiter_accounts SET start = $2, failures = $3, next_passage = $4 WHERE account = $1"};
// The attempts in flight at the address and at the account, counted while
// both rows are held; an attempt is marked in flight with its lease and
// ended by taking away one mark of its address and account (which one does
// not matter: they are alike but for their lease).
constexpr Statement countInFlight{
    "count_in_flight",
    "SELECT (SELECT count(*) FROM limiter_attempts WHERE address = $1 AND lapses > $3), "
    "(SELECT count(*) FROM limiter_attempts WHERE account = $2 AND lapses > $3)"};
// $3 is now plus attemptLeaseMs; countInFlight counts only marks whose lapses is later than now,
// so an attempt that is never ended stops counting once its lease lapses.
constexpr Statement markInFlight{"mark_in_flight",
                                 "INSERT INTO limiter_attempts(address, account, lapses) VALUES($1, $2, $3)"};
// SKIP LOCKED passes over a mark another transaction is deleting; of the remaining marks for the
// pair, the one lapsing first goes.
constexpr Statement endInFlight{
    "end_in_flight",
    "DELETE FROM limiter_attempts WHERE id = (SELECT id FROM limiter_attempts WHERE address = $1 AND "
    "account = $2 ORDER BY lapses LIMIT 1 FOR UPDATE SKIP LOCKED)"};
// Drops marks whose lease has lapsed by $1 (now); they no longer count anyway.
constexpr Statement pruneAttempts{"prune_attempts", "DELETE FROM limiter_attempts WHERE lapses <= $1"};
// What worthKeeping would no longer keep (in flight has its own table).
constexpr Statement pruneStrikes{
    "prune_strikes", "DELETE FROM limiter_addresses WHERE until <= $1 AND (failures <= 0 OR last < $1 - $2)"};
// $1 is now and $2 accountWindowMs: drops windows that started at least one window ago and whose
// next_passage has arrived.
constexpr Statement pruneWindows{
    "prune_windows", "DELETE FROM limiter_accounts WHERE start <= $1 - $2 AND next_passage <= $1"};

// Turns a failed statement result into a Status carrying the same error.
Status sqlFailed(const Result<pg::Rows>& r) {
    return r.error();
}

}  // namespace

// shown_ is computed from the URI before any connection is made.
PostgresLedger::PostgresLedger(const std::string& uri, LimiterRules rules)
    : shown_(pg::describe(uri)), rules_(rules), pool_(uri, poolConnections) {}

// The hasher is made before the database is touched, so a bad cost fails without connecting; then
// one leased connection prepares the schema.
Result<std::unique_ptr<PostgresLedger>> PostgresLedger::open(const std::string& uri, PasswordCost cost,
                                                             LimiterRules rules) {
    // Built with new because the constructor is private.
    std::unique_ptr<PostgresLedger> ledger(new PostgresLedger(uri, rules));
    auto hasher = PasswordHasher::make(cost);
    if (!hasher) return hasher.error();
    ledger->hasher_ = std::move(*hasher);
    auto lease = ledger->pool_.acquire();
    // Every acquisition failure is reported as unreachable.
    if (!lease)
        return Error{fill(fill(std::string(unreachableMessage), ledger->shown_), lease.error().message)};
    if (Status s = preparePostgresSchema(**lease); !s) {
        // A connection lost on the way is the server's absence, not the tables' fault.
        const std::string_view message = (*lease)->unusable() ? unreachableMessage : schemaFailedMessage;
        return Error{fill(fill(std::string(message), ledger->shown_), s.error().message)};
    }
    return ledger;
}

// The detail goes only to stderr; the caller gets the fixed ledgerUnavailableMessage.
Error PostgresLedger::unreachable(const Error& detail) {
    platform::writeText(stderr, "ledger database: " + detail.message + "\n");
    return Error{std::string(ledgerUnavailableMessage)};
}

// An unusable connection is dropped from its lease so it is not handed out again, and the failure
// is reported as unavailable; any other failure gets the generic ledgerFailedMessage.
Error PostgresLedger::failed(Pool::Lease& lease, const Error& detail) {
    platform::writeText(stderr, "ledger database: " + detail.message + "\n");
    if (lease->unusable()) {
        lease.drop();
        return Error{std::string(ledgerUnavailableMessage)};
    }
    return Error{std::string(ledgerFailedMessage)};
}

// Each round acquires a fresh lease. The body may run several times, so it must reset whatever it
// reports; apply clears out and setPassword sets created on every run.
Status PostgresLedger::transact(pg::Isolation isolation, const Body& body) {
    for (int round = 0;; ++round) {
        auto lease = pool_.acquire();
        if (!lease) return unreachable(lease.error());
        pg::Connection& c = **lease;
        // The lambda scopes tx: its destructor rolls back an open transaction before the retry or
        // failure decision, whether begin, the body or the commit failed.
        Status done = [&]() -> Status {
            pg::Transaction tx(c);
            if (Status s = tx.begin(isolation); !s) return s;
            if (Status s = body(c); !s) return s;
            return tx.commit();
        }();
        if (done) return {};
        // With maxRetries 3, rounds 0, 1 and 2 make three runs at most; a retryable failure in
        // round 2 still goes to failed.
        if (c.retryable() && round + 1 < maxRetries) continue;
        return failed(*lease, done.error());
    }
}

// No explicit transaction, so the statement commits by itself.
Result<pg::Rows> PostgresLedger::once(const Statement& statement, const std::vector<Param>& params) {
    auto lease = pool_.acquire();
    if (!lease) return unreachable(lease.error());
    auto rows = (*lease)->run(statement, params);
    if (!rows) return failed(*lease, rows.error());
    return rows;
}

// Returns true when the name was new and an account was inserted, false when an existing password
// was replaced. The hash is computed before any connection is leased.
Result<bool> PostgresLedger::setPassword(std::string_view name, std::string_view password) {
    if (Status s = checkAccountName(name); !s) return s.error();
    if (Status s = checkPassword(password); !s) return s.error();
    auto hash = hasher_->hash(password);
    if (!hash) return hash.error();
    bool created = false;
    Status s = transact(pg::Isolation::readCommitted, [&](pg::Connection& c) -> Status {
        auto found = c.run(findAccount, {name});
        if (!found) return found.error();
        // No row means a new account.
        created = found->count() == 0;
        if (created) {
            auto r = c.run(insertAccount, {name, *hash});
            return r ? Status{} : sqlFailed(r);
        }
        // The id is the first column of the single locked row.
        const std::int64_t id = found->integer(0, 0);
        // In one transaction, either all three happen or none: the hash and generation change,
        // every token is revoked, and every known address is forgotten. Only changeHash takes the
        // hash as a parameter.
        for (const Statement* each : {&changeHash, &revokeAll, &forgetAll}) {
            auto r = each == &changeHash ? c.run(*each, {*hash, id}) : c.run(*each, {id});
            if (!r) return sqlFailed(r);
        }
        return {};
    });
    if (!s) return s.error();
    return created;
}

Result<std::optional<Token>> PostgresLedger::login(std::string_view name, std::string_view password,
                                                   std::string_view address, std::int64_t now) {
    // For an unknown name, hash stays empty and id stays 0. The currentGeneration lookup for id 0
    // then finds no row, so current is false and no token is written even if verify passed.
    std::optional<std::string> hash;
    std::int64_t id = 0, generation = 0;
    {
        auto found = once(readLogin, {name});
        if (!found) return found.error();
        if (found->count()) {
            id = found->integer(0, 0);
            hash = found->text(0, 1);
            generation = found->integer(0, 2);
        }
    }
    // No connection is held while the hash is checked: it takes a while on purpose.
    if (!hasher_->verify(hash, password)) return std::optional<Token>();
    // Made once, before the transaction, so a retried body inserts the same token.
    Token token = newToken(now);
    bool current = false;
    Status s = transact(pg::Isolation::readCommitted, [&](pg::Connection& c) -> Status {
        auto held = c.run(currentGeneration, {id});
        if (!held) return sqlFailed(held);
        // The password was changed (by any process) while this one was checked.
        current = held->count() && held->integer(0, 0) == generation;
        if (!current) return {};
        // Each insert comes before its prune, so the new token and the address just seen are among
        // the ones kept.
        std::vector<std::pair<const Statement*, std::vector<Param>>> steps{
            {&insertToken, {Param::bytes(tokenHash(token.text)), id, token.expires}},
            {&pruneTokens, {id, now, maxTokensPerAccount}},
            {&remember, {id, address, now}},
            {&pruneKnown, {id, maxKnownPerAccount}},
        };
        for (const auto& [statement, params] : steps)
            if (auto r = c.run(*statement, params); !r) return sqlFailed(r);
        return {};
    });
    if (!s) return s.error();
    // A stale generation commits an empty transaction and answers as a failed login.
    if (!current) return std::optional<Token>();
    return std::optional<Token>(std::move(token));
}

Result<bool> PostgresLedger::known(std::string_view name, std::string_view address) {
    auto found = once(isKnown, {name, address});
    if (!found) return found.error();
    return found->count() > 0;
}

// An expired token (expires <= now) answers like an unknown one; its row is not deleted here.
Result<std::optional<std::int64_t>> PostgresLedger::account(std::string_view token, std::int64_t now) {
    auto found = once(tokenAccount, {Param::bytes(tokenHash(token))});
    if (!found) return found.error();
    if (!found->count() || found->integer(0, 1) <= now) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(found->integer(0, 0));
}

// Revoking an unknown token still succeeds.
Status PostgresLedger::logout(std::string_view token) {
    auto done = once(revokeOne, {Param::bytes(tokenHash(token))});
    if (!done) return done.error();
    return {};
}

// Returns a copy, taken under cacheMutex_.
std::optional<AccountState> PostgresLedger::cached(std::int64_t account) {
    std::lock_guard hold(cacheMutex_);
    if (auto it = cache_.find(account); it != cache_.end()) return it->second;
    return std::nullopt;
}

// An existing entry is replaced only by a strictly higher revision; an equal one leaves the entry
// already there.
void PostgresLedger::keep(std::int64_t account, const AccountState& state) {
    std::lock_guard hold(cacheMutex_);
    auto it = cache_.find(account);
    if (it != cache_.end()) {
        // Another request may have kept a newer state meanwhile; it wins.
        if (it->second.revision < state.revision) it->second = state;
        return;
    }
    // No single eviction: when 10,000 accounts are kept, the next new account clears the map,
    // which then holds just that one.
    if (cache_.size() >= maxCachedAccounts) cache_.clear();
    cache_.emplace(account, state);
}

// Uses the cache when its revision equals `revision`; otherwise reads all the account's rows on
// the caller's connection, inside the caller's transaction, and caches the result.
Result<AccountState> PostgresLedger::readState(pg::Connection& c, std::int64_t account,
                                               std::int64_t revision) {
    if (auto kept = cached(account); kept && kept->revision == revision) return *kept;
    auto rows = c.run(readRows, {account});
    if (!rows) return rows.error();
    Rows book;
    // The query asks for no order; the hint at end only speeds insertion when keys happen to
    // arrive in order.
    for (int i = 0; i < rows->count(); ++i)
        book.emplace_hint(book.end(), rows->text(i, 0),
                          Tag{.sw = rows->text(i, 1),
                              .port = rows->text(i, 2),
                              .note = rows->text(i, 3),
                              .rev = rows->text(i, 4),
                              .dirty = false,
                              .at = rows->integer(i, 5)});
    // Rows loaded from the database are marked not dirty.
    AccountState state = accountState(std::move(book), revision);
    keep(account, state);
    return state;
}

// Reads the revision unlocked, then defers to stateAt; a missing account becomes the generic
// failure message.
Result<AccountState> PostgresLedger::state(std::int64_t account) {
    auto revision = once(readRevision, {account});
    if (!revision) return revision.error();
    if (!revision->count()) return Error{std::string(ledgerFailedMessage)};
    return stateAt(account, revision->integer(0, 0));
}

Result<std::optional<AccountState>> PostgresLedger::stateFor(std::string_view token, std::int64_t now) {
    auto found = once(tokenRevision, {Param::bytes(tokenHash(token))});
    if (!found) return found.error();
    if (!found->count() || found->integer(0, 1) <= now) return std::optional<AccountState>();
    // Column 2 is the account's revision from the same joined read, so an unchanged account costs
    // one query.
    auto state = stateAt(found->integer(0, 0), found->integer(0, 2));
    if (!state) return state.error();
    return std::optional<AccountState>(std::move(*state));
}

Result<AccountState> PostgresLedger::stateAt(std::int64_t account, std::int64_t revision) {
    // The usual case: nothing changed since this process last answered.
    if (auto kept = cached(account); kept && kept->revision == revision) return *kept;
    // Rows and revision from one snapshot (a newer one than `revision`, maybe).
    std::optional<AccountState> out;
    // REPEATABLE READ makes the revision read and the rows read see one snapshot, so the state
    // returned and cached is consistent at the revision read here.
    Status s = transact(pg::Isolation::repeatableRead, [&](pg::Connection& c) -> Status {
        auto now = c.run(readRevision, {account});
        if (!now) return sqlFailed(now);
        // The account vanished between the outer read and this snapshot.
        if (!now->count()) return Error{"no account " + std::to_string(account)};
        auto state = readState(c, account, now->integer(0, 0));
        if (!state) return state.error();
        out = std::move(*state);
        return {};
    });
    if (!s) return s.error();
    return *out;
}

Result<LedgerStore::Applied> PostgresLedger::apply(std::int64_t account, const std::vector<Change>& changes,
                                                   std::int64_t now) {
    // An empty batch writes nothing and takes no lock; it answers with the current state.
    if (changes.empty()) {
        auto s = state(account);
        if (!s) return s.error();
        return Applied{*s, {}};
    }
    Applied out;
    Status s = transact(pg::Isolation::readCommitted, [&](pg::Connection& c) -> Status {
        // Cleared on every run, since transact may run the body again.
        out = Applied{};
        // Holds the account row until commit, which serializes batches of one account.
        auto revision = c.run(lockRevision, {account});
        if (!revision) return sqlFailed(revision);
        if (!revision->count()) return Error{"no account " + std::to_string(account)};
        auto before = readState(c, account, revision->integer(0, 0));
        if (!before) return before.error();
        // Merges against the rows and revision read under the lock.
        Merged merged = mergeChanges(*before->rows, before->revision, changes, now);
        if (merged.changed.empty()) {
            out.state = *before;
            return {};
        }
        // Any refusal rejects the whole batch: out.state stays empty and only the refusals are
        // returned.
        if (!merged.refused.empty()) {
            out.refused = std::move(merged.refused);
            return {};  // nothing was written: the commit ends the transaction and its hold
        }
        // Only the ips the merge marked changed are written.
        for (const std::string& ip : merged.changed) {
            const Tag& t = merged.rows.at(ip);
            auto r = c.run(upsertRow, {account, ip, t.sw, t.port, t.note, t.rev, t.at});
            if (!r) return sqlFailed(r);
        }
        // The new revision comes from the merge and is written in the same transaction as the
        // rows.
        if (auto r = c.run(setRevision, {merged.revision, account}); !r) return sqlFailed(r);
        out.state = accountState(std::move(merged.rows), merged.revision);
        return {};
    });
    if (!s) return s.error();
    // Kept only once committed: a rolled-back batch never shows.
    if (out.refused.empty()) keep(account, out.state);
    return out;
}

namespace {

// The limiter's values for one address and one account, read and held.
Status holdLimiter(pg::Connection& c, std::string_view address, std::string_view account,
                   AddressStrikes& strikes, AccountWindow& window) {
    // Address first, then account, in every limiter transaction. Each row is inserted if missing
    // and then locked, so both the fresh and the existing case end with the row held.
    if (auto r = c.run(makeStrikes, {address}); !r) return sqlFailed(r);
    auto s = c.run(holdStrikes, {address});
    if (!s) return sqlFailed(s);
    if (s->count()) {
        strikes.failures = static_cast<int>(s->integer(0, 0));
        strikes.until = s->integer(0, 1);
        strikes.last = s->integer(0, 2);
    }
    // Per-account failure counts at this address, read while the address row is held.
    auto by = c.run(strikesByAccount, {address});
    if (!by) return sqlFailed(by);
    for (int i = 0; i < by->count(); ++i)
        strikes.byAccount.emplace(by->text(i, 0), static_cast<int>(by->integer(i, 1)));
    if (auto r = c.run(makeWindow, {account}); !r) return sqlFailed(r);
    auto w = c.run(holdWindow, {account});
    if (!w) return sqlFailed(w);
    if (w->count()) {
        window.start = w->integer(0, 0);
        window.failures = static_cast<int>(w->integer(0, 1));
        window.nextPassage = w->integer(0, 2);
    }
    return {};
}

// The attempts in flight, by every process, while the rows are held.
Status countAttempts(pg::Connection& c, std::string_view address, std::string_view account,
                     AddressStrikes& strikes, AccountWindow& window, std::int64_t now) {
    // $3 is now; only marks whose lease has not lapsed are counted.
    auto n = c.run(countInFlight, {address, account, now});
    if (!n) return sqlFailed(n);
    strikes.inFlight = static_cast<int>(n->integer(0, 0));
    window.inFlight = static_cast<int>(n->integer(0, 1));
    return {};
}

Status saveLimiter(pg::Connection& c, const LimiterRules& rules, std::string_view address,
                   std::string_view account, const AddressStrikes& strikes, const AccountWindow& window,
                   std::int64_t now) {
    AddressStrikes stored = strikes;
    stored.inFlight = 0;  // in a table of its own
    // The check runs on a copy with inFlight zeroed, so in-flight attempts alone never keep a
    // strike row alive.
    if (!worthKeeping(rules, stored, now)) {
        if (auto r = c.run(dropStrikes, {address}); !r) return sqlFailed(r);
    } else {
        auto r = c.run(saveStrikes, {address, strikes.failures, strikes.until, strikes.last});
        if (!r) return sqlFailed(r);
        // Only this account's count moves in one attempt or success.
        auto it = strikes.byAccount.find(account);
        // Only the current account's entry is written or removed; other accounts' counts at this
        // address are left as stored.
        auto at = it == strikes.byAccount.end() ? c.run(dropStrikesAt, {address, account})
                                                : c.run(saveStrikesAt, {address, account, it->second});
        if (!at) return sqlFailed(at);
    }
    // The account window is saved in every case.
    auto r = c.run(saveWindow, {account, window.start, window.failures, window.nextPassage});
    return r ? Status{} : sqlFailed(r);
}

}  // namespace

// Returns no value when the attempt is admitted (it is then marked in flight), or a value from
// admitAttempt when it is not.
Result<std::optional<std::int64_t>> PostgresLedger::admit(std::string_view account, std::string_view address,
                                                          bool known, std::int64_t now) {
    std::optional<std::int64_t> wait;
    // The atomic counter makes every 256th call in this process prune. Since 2^32 is a multiple of
    // 256, wrapping around keeps the same spacing.
    const bool prune = ++attempts_ % pruneEveryAttempts == 0;
    Status s = transact(pg::Isolation::readCommitted, [&](pg::Connection& c) -> Status {
        // Pruning runs in the same transaction, before the limiter rows are held.
        if (prune) {
            if (auto r = c.run(pruneStrikes, {now, rules_.longestWaitMs}); !r) return sqlFailed(r);
            if (auto r = c.run(pruneWindows, {now, rules_.accountWindowMs}); !r) return sqlFailed(r);
            if (auto r = c.run(pruneAttempts, {now}); !r) return sqlFailed(r);
        }
        AddressStrikes strikes;
        AccountWindow window;
        if (Status held = holdLimiter(c, address, account, strikes, window); !held) return held;
        if (Status counted = countAttempts(c, address, account, strikes, window, now); !counted)
            return counted;
        wait = admitAttempt(rules_, strikes, window, known, now);
        // Only an admitted attempt gets an in-flight mark with its lease.
        if (!wait) {
            if (auto r = c.run(markInFlight, {address, account, now + rules_.attemptLeaseMs}); !r)
                return sqlFailed(r);
        }
        // Limiter state is saved whether the attempt was admitted or made to wait.
        return saveLimiter(c, rules_, address, account, strikes, window, now);
    });
    if (!s) return s.error();
    return wait;
}

Status PostgresLedger::finish(std::string_view account, std::string_view address, LoginOutcome outcome,
                              std::int64_t now) {
    // An undecided attempt leaves no trace but its end.
    if (outcome == LoginOutcome::undecided) {
        // One statement outside a transaction; no limiter row is held or changed.
        auto r = once(endInFlight, {address, account});
        return r ? Status{} : sqlFailed(r);
    }
    return transact(pg::Isolation::readCommitted, [&](pg::Connection& c) -> Status {
        AddressStrikes strikes;
        AccountWindow window;
        if (Status held = holdLimiter(c, address, account, strikes, window); !held) return held;
        // The mark is removed while both rows are held, then endAttempt updates the counts that
        // saveLimiter writes.
        if (auto r = c.run(endInFlight, {address, account}); !r) return sqlFailed(r);
        endAttempt(rules_, strikes, window, account, outcome, now);
        return saveLimiter(c, rules_, address, account, strikes, window, now);
    });
}
