/*
 * Keeps accounts, login tokens and each account's rows in one SQLite file through three
 * connections to it: a writer and a reader, each used under its own mutex, and a checkpointer
 * driven by a background thread. `Ledger::open` is the only way to build one; it creates the
 * schema, turns off automatic checkpoints, starts the thread and prepares the hash used for
 * unknown accounts. Password hashing runs under `hashing_` and outside both connection locks. Rows
 * read by `rows` or `apply` go through `cachedRows` into `cache_`. After each commit, `apply`
 * replaces that account's cached entry, so later reads come from memory.
 */
#include "online/ledger.hpp"

#include "json/json.hpp"
#include "online/sqlite.hpp"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>

namespace {

// Tokens are keyed by the SHA-256 digest of the token text, so the file never holds a usable
// token. `accounts.revision` is the per-account counter that `apply` draws row revisions from.
constexpr std::string_view schema = R"(
CREATE TABLE IF NOT EXISTS accounts(
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    hash TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(
    hash BLOB PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id),
    expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_account ON tokens(account);
CREATE TABLE IF NOT EXISTS rows(
    account INTEGER NOT NULL REFERENCES accounts(id),
    ip TEXT NOT NULL,
    sw TEXT NOT NULL,
    port TEXT NOT NULL,
    note TEXT NOT NULL,
    rev TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY(account, ip)) WITHOUT ROWID;
)";

// How often the WAL is copied back into the database file.
constexpr auto checkpointInterval = std::chrono::milliseconds(500);

// Tokens kept per account: a crew that logs in on many devices over months
// keeps the newest ones.
constexpr int maxTokensPerAccount = 1000;

constexpr std::string_view tooManyRowsMessage = "网上的记录会超过 4096 条，这次的修改没有存";
constexpr std::string_view bookTooLargeMessage = "网上的记录会超过 2 MB，这次的修改没有存。请把位置写短一些";
constexpr std::string_view badNameMessage = "账号名要有 1 到 64 个字节，不能有冒号或控制字符";
constexpr std::string_view shortPasswordMessage = "密码至少要 8 个字符";
constexpr std::string_view longPasswordMessage = "密码太长了";
constexpr std::string_view noRandomMessage = "libsodium 没能启动";
// How much of a bad address a message repeats.
constexpr std::size_t quotedAddressBytes = 40;

// Returns the raw 32-byte digest, not hex; callers bind it as a BLOB to match the `tokens.hash`
// column.
std::string tokenHash(std::string_view token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// `sodium_bin2hex` writes a terminating NUL, so the buffer has one extra byte that is then
// dropped. Example: 16 bytes need 33 bytes of buffer and give 32 hex characters.
std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}

// Every database failure reaches the caller as this one message; the database's own error text is
// not passed on.
Error failed() { return Error{std::string(ledgerFailedMessage)}; }

// The book the page would post to its local store after adopting these rows.
std::size_t localBookBytes(const Rows& rows) {
    // The version is 24 zeros, so only its length counts towards the size. The result is the JSON
    // length plus one byte.
    Book book{.version = std::string(2 * 12, '0'), .rows = rows};
    return bookJson(book).size() + 1;
}

}  // namespace

PasswordCost PasswordCost::interactive() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimum() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

std::int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Status checkAccountName(std::string_view name) {
    // `validUtf8(name) == name` holds only when the name is already valid UTF-8. A colon is
    // refused because Basic credentials are split at their first colon, and control characters
    // below 0x20 and DEL are refused too.
    bool plain = !name.empty() && name.size() <= maxAccountNameBytes && json::validUtf8(name) == name &&
                 std::ranges::none_of(name, [](char c) { return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (!plain) return Error{std::string(badNameMessage)};
    return {};
}

Status checkPassword(std::string_view password) {
    // The byte limit is checked first, so `countCharacters` never sees more than 1024 bytes; the
    // minimum is counted by `countCharacters`, not in bytes.
    if (password.size() > maxPasswordBytes) return Error{std::string(longPasswordMessage)};
    if (countCharacters(password) < minPasswordChars) return Error{std::string(shortPasswordMessage)};
    return {};
}

Status checkChanges(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
        // Each change is checked alone as a one-row set through `checkRows`, and the first failure
        // ends the loop.
        Rows one{{c.ip, Tag{.sw = c.sw, .port = c.port, .note = c.note, .rev = {}, .dirty = false, .at = 0}}};
        if (Status s = checkRows(one); !s) {
            // The address is cut to 40 bytes and passed through `validUtf8`, so a cut inside a
            // multibyte character still gives valid text in the message.
            std::string shown = json::validUtf8(c.ip.substr(0, quotedAddressBytes));
            return Error{shown + "：" + s.error().message};
        }
    }
    return {};
}

Ledger::Ledger(std::unique_ptr<sql::Database> writer, std::unique_ptr<sql::Database> reader, PasswordCost cost)
    : cost_(cost) {
    writer_.db = std::move(writer);
    reader_.db = std::move(reader);
}
Ledger::~Ledger() = default;

Result<std::unique_ptr<Ledger>> Ledger::open(const std::filesystem::path& file, PasswordCost cost) {
    // `sodium_init` must succeed before `randombytes_buf` and `crypto_pwhash_str` are used further
    // down.
    if (sodium_init() < 0) return Error{std::string(noRandomMessage)};
    auto writer = sql::Database::open(file);
    if (!writer) return writer.error();
    if (Status s = (*writer)->exec(schema); !s) return s.error();
    // The writer never checkpoints itself; a thread of the ledger does.
    if (Status s = (*writer)->exec("PRAGMA wal_autocheckpoint=0"); !s) return s.error();
    auto reader = sql::Database::open(file);
    if (!reader) return reader.error();
    auto checkpointer = sql::Database::open(file);
    if (!checkpointer) return checkpointer.error();
    // The constructor is private, hence `new` rather than `make_unique`. `checkpointer_` is set
    // before the thread starts, so the loop never sees it empty.
    std::unique_ptr<Ledger> ledger(new Ledger(std::move(*writer), std::move(*reader), cost));
    ledger->checkpointer_ = std::move(*checkpointer);
    // The thread holds a raw pointer to the ledger. `checkpoints_` is the last member, so it is
    // destroyed first: stop is requested and the thread is joined before any connection closes.
    ledger->checkpoints_ = std::jthread([l = ledger.get()](std::stop_token stop) { l->checkpointLoop(stop); });
    // A hash of a random password, so that a login to an unknown account
    // costs what a wrong password costs.
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char hash[crypto_pwhash_STRBYTES];
    // The dummy password is 16 random bytes written as 32 hex characters.
    std::string password = hex(random, sizeof random);
    if (crypto_pwhash_str(hash, password.c_str(), password.size(), cost.ops, cost.memory) != 0)
        return Error{"Argon2id: out of memory"};
    ledger->dummyHash_ = hash;
    return ledger;
}

void Ledger::checkpointLoop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock hold(m);
    for (;;) {
        // The mutex and condition variable exist only for this timed wait. The predicate is always
        // false, so the wait ends only when the interval runs out or a stop is requested.
        wake.wait_for(hold, stop, checkpointInterval, [] { return false; });
        if (stop.stop_requested()) return;
        // PASSIVE: copies what no reader still needs and never blocks the
        // writer; a failure is retried at the next turn.
        (void)checkpointer_->exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
}

Result<bool> Ledger::setPassword(std::string_view name, std::string_view password) {
    if (Status s = checkAccountName(name); !s) return s.error();
    if (Status s = checkPassword(password); !s) return s.error();
    char hash[crypto_pwhash_STRBYTES];
    {
        std::lock_guard hashing(hashing_);
        // The hash is made before the writer lock is taken, so a slow Argon2id run never holds up
        // other writes.
        if (crypto_pwhash_str(hash, password.data(), password.size(), cost_.ops, cost_.memory) != 0)
            return Error{"Argon2id: out of memory"};
    }

    std::lock_guard hold(writer_.mutex);
    sql::Database& db = *writer_.db;
    sql::Transaction tx(db);
    if (Status s = tx.begin(); !s) return s.error();
    auto find = db.prepare("SELECT id FROM accounts WHERE name = ?");
    auto insert = db.prepare("INSERT INTO accounts(name, hash) VALUES(?, ?)");
    auto update = db.prepare("UPDATE accounts SET hash = ? WHERE id = ?");
    auto revoke = db.prepare("DELETE FROM tokens WHERE account = ?");
    // All four statements are prepared and checked before any of them runs.
    if (!find || !insert || !update || !revoke) return Error{db.lastError()};
    std::optional<std::int64_t> id;
    {
        sql::Run q(*find);
        q->bind(1, name);
        if (q->next()) id = q->integer(0);
        // `next` returning false means either no row or an error, so `failed` is checked
        // afterwards to tell the two apart.
        if (q->failed()) return q->status().error();
    }
    if (!id) {
        sql::Run q(*insert);
        if (Status s = q->bind(1, name).bind(2, std::string_view(hash)).run(); !s) return s.error();
    } else {
        sql::Run u(*update);
        if (Status s = u->bind(1, std::string_view(hash)).bind(2, *id).run(); !s) return s.error();
        sql::Run r(*revoke);
        // Changing a password deletes every token of the account in the same transaction as the
        // new hash.
        if (Status s = r->bind(1, *id).run(); !s) return s.error();
    }
    if (Status s = tx.commit(); !s) return s.error();
    return !id.has_value();
}

Result<std::optional<Token>> Ledger::login(std::string_view name, std::string_view password, std::int64_t now) {
    std::optional<std::int64_t> id;
    std::string hash;
    {
        std::lock_guard hold(reader_.mutex);
        auto find = reader_.db->prepare("SELECT id, hash FROM accounts WHERE name = ?");
        if (!find) return failed();
        sql::Run q(*find);
        q->bind(1, name);
        if (q->next()) {
            id = q->integer(0);
            hash = q->text(1);
        }
        if (q->failed()) return failed();
    }
    // The hash is checked outside the connections' locks: it takes a while on purpose.
    const std::string& against = id ? hash : dummyHash_;
    bool right = false;
    {
        std::lock_guard hashing(hashing_);
        right = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
    }
    if (!right || !id) return std::optional<Token>();

    unsigned char random[tokenBytes];
    randombytes_buf(random, sizeof random);
    // 32 random bytes become a 64-character hex token that expires 180 days after `now`. The raw
    // bytes are zeroed once they are written out.
    Token token{.text = hex(random, sizeof random), .expires = now + tokenLifetimeMs};
    sodium_memzero(random, sizeof random);

    std::lock_guard hold(writer_.mutex);
    sql::Transaction tx(*writer_.db);
    auto insert = writer_.db->prepare("INSERT INTO tokens(hash, account, expires) VALUES(?, ?, ?)");
    // Deletes the account's expired tokens and all but the 1000 with the latest expiry. The new
    // token is inserted first and has the latest expiry, so it is kept. Example: with 1001 live
    // tokens, the one expiring soonest goes.
    auto prune = writer_.db->prepare(
        "DELETE FROM tokens WHERE account = ?1 AND (expires <= ?2 OR hash NOT IN "
        "(SELECT hash FROM tokens WHERE account = ?1 ORDER BY expires DESC LIMIT ?3))");
    if (!insert || !prune || !tx.begin()) return failed();
    {
        sql::Run q(*insert);
        if (!q->bindBlob(1, tokenHash(token.text)).bind(2, *id).bind(3, token.expires).run()) return failed();
    }
    {
        sql::Run q(*prune);
        if (!q->bind(1, *id).bind(2, now).bind(3, std::int64_t{maxTokensPerAccount}).run()) return failed();
    }
    if (!tx.commit()) return failed();
    return std::optional<Token>(std::move(token));
}

Result<std::optional<std::int64_t>> Ledger::account(std::string_view token, std::int64_t now) {
    std::lock_guard hold(reader_.mutex);
    auto find = reader_.db->prepare("SELECT account, expires FROM tokens WHERE hash = ?");
    if (!find) return failed();
    sql::Run q(*find);
    q->bindBlob(1, tokenHash(token));
    std::optional<std::int64_t> account;
    // A token is valid only while `expires > now`. An expired token is not deleted here; the prune
    // at the account's next login removes it.
    if (q->next() && q->integer(1) > now) account = q->integer(0);
    if (q->failed()) return failed();
    return account;
}

Status Ledger::logout(std::string_view token) {
    std::lock_guard hold(writer_.mutex);
    auto revoke = writer_.db->prepare("DELETE FROM tokens WHERE hash = ?");
    if (!revoke) return failed();
    sql::Run q(*revoke);
    // Deleting an unknown hash touches no row and still succeeds.
    if (!q->bindBlob(1, tokenHash(token)).run()) return failed();
    return {};
}

Result<std::shared_ptr<const Rows>> Ledger::cachedRows(sql::Database& db, std::int64_t account) {
    {
        std::lock_guard hold(cacheMutex_);
        // The lookup holds `cacheMutex_` only briefly. The database read below runs under the
        // caller's connection lock, not under the cache lock.
        if (auto it = cache_.find(account); it != cache_.end()) return it->second;
    }
    auto select = db.prepare("SELECT ip, sw, port, note, rev, at FROM rows WHERE account = ?");
    if (!select) return failed();
    sql::Run q(*select);
    q->bind(1, account);
    auto rows = std::make_shared<Rows>();
    while (q->next())
        rows->emplace_hint(rows->end(), q->text(0),
                           Tag{.sw = q->text(1), .port = q->text(2), .note = q->text(3), .rev = q->text(4),
                               .dirty = false, .at = q->integer(5)});
    if (q->failed()) return failed();
    // A commit may have cached a newer state meanwhile; it wins.
    std::lock_guard hold(cacheMutex_);
    // `try_emplace` keeps an entry that a commit stored during the read, and returns that entry
    // instead of the rows just read.
    return cache_.try_emplace(account, std::move(rows)).first->second;
}

Result<std::shared_ptr<const Rows>> Ledger::rows(std::int64_t account) {
    std::lock_guard hold(reader_.mutex);
    return cachedRows(*reader_.db, account);
}

Result<Ledger::Applied> Ledger::apply(std::int64_t account, const std::vector<Change>& changes, std::int64_t now) {
    std::lock_guard hold(writer_.mutex);
    sql::Database& db = *writer_.db;
    sql::Transaction tx(db);
    if (!tx.begin()) return failed();
    // The state is read through the writer inside the transaction, so it cannot change before the
    // commit.
    auto state = cachedRows(db, account);
    if (!state) return state.error();
    // An empty batch writes nothing and returns the current state.
    if (changes.empty()) return Applied{*state, {}};
    Rows rows = **state;

    auto counter = db.prepare("SELECT revision FROM accounts WHERE id = ?");
    if (!counter) return failed();
    std::int64_t revision = 0;
    {
        sql::Run q(*counter);
        q->bind(1, account);
        if (!q->next()) return failed();
        revision = q->integer(0);
    }

    std::vector<const std::string*> changed;
    for (const Change& c : changes) {
        auto it = rows.find(c.ip);
        const std::string& current = it == rows.end() ? std::string() : it->second.rev;
        // A new row has no revision, so it is accepted only with an empty base.
        if (c.base != current) continue;  // stale: the answer shows the ledger's row
        // Each accepted change takes the next value of the account's counter. Example: with
        // revision 7, two accepted changes get revs "8" and "9", and the account's revision
        // becomes 9.
        ++revision;
        auto [at, _] = rows.insert_or_assign(c.ip, Tag{.sw = c.sw, .port = c.port, .note = c.note,
                                                       .rev = std::to_string(revision), .dirty = false,
                                                       .at = now});
        // Pointers to keys in `rows` stay valid while later changes insert further rows.
        changed.push_back(&at->first);
    }
    // When every change is stale, nothing is written and the state stays as it was.
    if (changed.empty()) return Applied{*state, {}};
    // Both limits are checked on the whole result before any write. A refusal is returned as
    // `refused` with null rows, not as an error.
    if (rows.size() > maxRows) return Applied{nullptr, std::string(tooManyRowsMessage)};
    if (localBookBytes(rows) > maxBookBytes) return Applied{nullptr, std::string(bookTooLargeMessage)};

    auto upsert = db.prepare(
        "INSERT INTO rows(account, ip, sw, port, note, rev, at) VALUES(?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(account, ip) DO UPDATE SET sw = excluded.sw, port = excluded.port, "
        "note = excluded.note, rev = excluded.rev, at = excluded.at");
    auto bump = db.prepare("UPDATE accounts SET revision = ? WHERE id = ?");
    if (!upsert || !bump) return failed();
    // One address changed twice in a batch yields the same key pointer twice. Example: base "" and
    // then base "8" for one address gives revs "8" and "9"; after sorting and deduplication it is
    // written once, with rev "9".
    std::ranges::sort(changed);
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const std::string* ip : changed) {
        const Tag& t = rows.at(*ip);
        sql::Run q(*upsert);
        if (!q->bind(1, account).bind(2, *ip).bind(3, t.sw).bind(4, t.port).bind(5, t.note).bind(6, t.rev)
                 .bind(7, t.at).run())
            return failed();
    }
    {
        sql::Run q(*bump);
        if (!q->bind(1, revision).bind(2, account).run()) return failed();
    }
    if (!tx.commit()) return failed();
    // The cache is replaced only after a successful commit, so it never shows rows that are not on
    // disk.
    auto after = std::make_shared<const Rows>(std::move(rows));
    std::lock_guard cached(cacheMutex_);
    cache_[account] = after;
    return Applied{after, {}};
}
