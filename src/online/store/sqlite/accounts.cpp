/*
 * Keeps accounts and tokens in SQLite through the shared writer and reader connections.
 * setPassword, login and logout write under the writer's mutex, while known, account and
 * accountIfHeld read under the reader's. Token lookups are answered from valid_, a map from token
 * hash to account and expiry. followRevocations clears that map when the revocation count changes,
 * and it reads the count only after the reader's data_version has moved. login checks the password
 * with no lock held, then rechecks the account's generation before it stores a token.
 */
#include "online/store/sqlite/accounts.hpp"


namespace {

// Valid tokens held in memory; all are dropped when there would be more.
constexpr std::size_t maxValidHeld = 10'000;

}  // namespace

// Name and password checks and the slow hash run before the writer's lock, so other writers are
// not held up by them.
Result<bool> Accounts::setPassword(std::string_view name, std::string_view password) {
    if (Status s = checkAccountName(name); !s) return s.error();
    if (Status s = checkPassword(password); !s) return s.error();
    auto hash = hasher_.hash(password);
    if (!hash) return hash.error();

    std::lock_guard hold(db_.writer.mutex);
    sql::Database& db = *db_.writer.db;
    sql::Transaction tx(db);
    if (Status s = tx.begin(); !s) return databaseFailed(s.error());
    auto prepared = prepareAll(db, "SELECT id FROM accounts WHERE name = ?",
                               "INSERT INTO accounts(name, hash) VALUES(?, ?)",
                               "UPDATE accounts SET hash = ?, generation = generation + 1 WHERE id = ?",
                               "DELETE FROM tokens WHERE account = ?", "DELETE FROM known WHERE account = ?");
    if (!prepared) return prepared.error();
    // The names follow the order of the texts above.
    auto [find, insert, update, revoke, forget] = *prepared;
    std::optional<std::int64_t> id;
    {
        sql::Run q(find);
        q->bind(1, name);
        if (q->next()) id = q->integer(0);
        if (q->failed()) return databaseFailed(q->status().error());
    }
    if (!id) {
        sql::Run q(insert);
        if (Status s = q->bind(1, name).bind(2, std::string_view(*hash)).run(); !s) return databaseFailed(s.error());
    } else {
        // All three run in the same transaction as the lookup: the hash, the generation bump, the
        // token deletion and the address deletion commit together or not at all.
        for (sql::Statement* each : {update, revoke, forget}) {
            sql::Run q(each);
            // The generation bump makes any login that read the old generation fail its recheck
            // below.
            if (each == update) q->bind(1, std::string_view(*hash)).bind(2, *id);
            else q->bind(1, *id);
            if (Status s = q->run(); !s) return databaseFailed(s.error());
        }
    }
    if (Status s = tx.commit(); !s) return databaseFailed(s.error());
    // true only when the insert branch ran, meaning the account is new.
    return !id.has_value();
}

Result<std::optional<Token>> Accounts::login(std::string_view name, std::string_view password,
                                             std::string_view address, std::int64_t now) {
    std::optional<std::int64_t> id;
    std::int64_t generation = 0;
    std::optional<std::string> hash;
    {
        std::lock_guard hold(db_.reader.mutex);
        auto find = db_.reader.db->prepare("SELECT id, hash, generation FROM accounts WHERE name = ?");
        if (!find) return databaseFailed(find.error());
        sql::Run q(*find);
        q->bind(1, name);
        if (q->next()) {
            id = q->integer(0);
            hash = q->text(1);
            generation = q->integer(2);
        }
        if (q->failed()) return databaseFailed(q->status().error());
    }
    // The hash is checked outside the connections' locks: it takes a while on purpose.
    if (!hasher_.verify(hash, password) || !id) return std::optional<Token>();
    // The token is made before the writer's lock is taken.
    Token token = newToken(now);

    std::lock_guard hold(db_.writer.mutex);
    sql::Database& db = *db_.writer.db;
    sql::Transaction tx(db);
    if (Status s = tx.begin(); !s) return databaseFailed(s.error());
    auto prepared = prepareAll(
        db, "SELECT generation FROM accounts WHERE id = ?", "INSERT INTO tokens(hash, account, expires) VALUES(?, ?, ?)",
        "DELETE FROM tokens WHERE account = ?1 AND (expires <= ?2 OR hash NOT IN "
        "(SELECT hash FROM tokens WHERE account = ?1 ORDER BY expires DESC LIMIT ?3))",
        "INSERT INTO known(account, address, at) VALUES(?, ?, ?) ON CONFLICT DO UPDATE SET at = excluded.at",
        "DELETE FROM known WHERE account = ?1 AND address NOT IN "
        "(SELECT address FROM known WHERE account = ?1 ORDER BY at DESC LIMIT ?2)");
    if (!prepared) return prepared.error();
    auto [current, insert, prune, remember, forget] = *prepared;
    {
        // The password was changed (here or by another process) while this
        // one was checked: the old password opens nothing any more.
        sql::Run q(current);
        q->bind(1, *id);
        // A missing row also counts as not the same, so no token is stored.
        bool same = q->next() && q->integer(0) == generation;
        if (q->failed()) return databaseFailed(q->status().error());
        if (!same) return std::optional<Token>();
    }
    {
        sql::Run q(insert);
        if (Status s = q->bindBlob(1, tokenHash(token.text)).bind(2, *id).bind(3, token.expires).run(); !s)
            return databaseFailed(s.error());
    }
    {
        // Parameter 1 is used twice. Tokens already expired go, and so do all but the newest by
        // expiry up to the limit: with a limit of 3 and 4 live tokens, the one expiring soonest is
        // deleted.
        sql::Run q(prune);
        if (Status s = q->bind(1, *id).bind(2, now).bind(3, std::int64_t{maxTokensPerAccount}).run(); !s)
            return databaseFailed(s.error());
    }
    {
        // The upsert refreshes the time of an address seen before instead of failing on the key.
        sql::Run q(remember);
        if (Status s = q->bind(1, *id).bind(2, address).bind(3, now).run(); !s) return databaseFailed(s.error());
    }
    {
        // Keeps only the most recently seen addresses, up to maxKnownPerAccount.
        sql::Run q(forget);
        if (Status s = q->bind(1, *id).bind(2, std::int64_t{maxKnownPerAccount}).run(); !s)
            return databaseFailed(s.error());
    }
    if (Status s = tx.commit(); !s) return databaseFailed(s.error());
    return std::optional<Token>(std::move(token));
}

// An unknown name gives false, the same as an unknown address.
Result<bool> Accounts::known(std::string_view name, std::string_view address) {
    std::lock_guard hold(db_.reader.mutex);
    auto find = db_.reader.db->prepare(
        "SELECT 1 FROM known JOIN accounts ON accounts.id = known.account WHERE accounts.name = ? AND known.address = ?");
    if (!find) return databaseFailed(find.error());
    sql::Run q(*find);
    q->bind(1, name).bind(2, address);
    bool found = q->next();
    if (q->failed()) return databaseFailed(q->status().error());
    return found;
}

Status Accounts::followRevocations() {
    sql::Database& db = *db_.reader.db;
    auto version = db.dataVersion();
    if (!version) return databaseFailed(version.error());
    if (*version == dataVersion_) return {};
    auto count = db.prepare("SELECT count FROM revocations WHERE id = 0");
    if (!count) return databaseFailed(count.error());
    sql::Run q(*count);
    // The counter row is expected to exist; its absence is treated as a database failure.
    if (!q->next()) return databaseFailed(db);
    // The whole map is cleared, not just the revoked token, because the count does not say which
    // token went. The first call (revocations_ at -1) clears an empty map.
    if (q->integer(0) != revocations_) valid_.clear();
    revocations_ = q->integer(0);
    dataVersion_ = *version;
    return {};
}

Result<std::optional<std::int64_t>> Accounts::account(std::string_view token, std::int64_t now) {
    const std::string hash = tokenHash(token);
    std::lock_guard hold(db_.reader.mutex);
    if (Status s = followRevocations(); !s) return s.error();
    // A held entry that has expired is erased and answered with nothing, without a database read.
    if (auto it = valid_.find(hash); it != valid_.end()) {
        if (it->second.expires > now) return std::optional(it->second.account);
        valid_.erase(it);
        return std::optional<std::int64_t>();
    }
    auto find = db_.reader.db->prepare("SELECT account, expires FROM tokens WHERE hash = ?");
    if (!find) return databaseFailed(find.error());
    sql::Run q(*find);
    q->bindBlob(1, hash);
    std::optional<std::int64_t> account;
    if (q->next() && q->integer(1) > now) {
        account = q->integer(0);
        // At maxValidHeld entries the whole map is emptied before the new one goes in.
        if (valid_.size() >= maxValidHeld) valid_.clear();
        valid_.emplace(hash, Valid{.account = *account, .expires = q->integer(1)});
    }
    if (q->failed()) return databaseFailed(q->status().error());
    return account;
}

std::optional<std::int64_t> Accounts::accountIfHeld(std::string_view token, std::int64_t now) {
    const std::string hash = tokenHash(token);
    std::unique_lock hold(db_.reader.mutex, std::try_to_lock);
    // A busy reader or a failed revocation check both give nothing rather than a stale answer.
    if (!hold.owns_lock() || !followRevocations()) return std::nullopt;
    auto it = valid_.find(hash);
    // Tokens not in memory are never looked up here.
    if (it == valid_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.account;
}

Status Accounts::logout(std::string_view token) {
    std::lock_guard hold(db_.writer.mutex);
    sql::Database& db = *db_.writer.db;
    // The schema's trigger counts the revocation when there was such a
    // token; a stranger's made-up one leaves every server's memory alone.
    auto revoke = db.prepare("DELETE FROM tokens WHERE hash = ?");
    if (!revoke) return databaseFailed(revoke.error());
    sql::Run q(*revoke);
    if (Status s = q->bindBlob(1, tokenHash(token)).run(); !s) return databaseFailed(s.error());
    return {};
}
