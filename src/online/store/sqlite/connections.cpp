#include "online/store/sqlite/connections.hpp"

#include "online/store/sqlite/schema.hpp"
#include "platform/platform.hpp"

#include <string>

namespace {

// The WAL file is cut back to this after each checkpoint that empties it.
constexpr std::string_view walLimit = "PRAGMA journal_size_limit=4194304";

}  // namespace

Error databaseFailed(std::string_view detail) {
    platform::writeText(stderr, "ledger database: " + std::string(detail) + "\n");
    return Error{std::string(ledgerFailedMessage)};
}

Error databaseFailed(const sql::Database& db) { return databaseFailed(db.lastError()); }

Error databaseFailed(const Error& sqlite) { return databaseFailed(sqlite.message); }

Result<std::unique_ptr<Connections>> Connections::open(const std::filesystem::path& file) {
    auto c = std::make_unique<Connections>();
    auto writer = sql::Database::open(file);
    if (!writer) return databaseFailed(writer.error());
    if (Status s = createSchema(**writer); !s) return databaseFailed(s.error());
    // The writer never checkpoints itself: a thread of the ledger does,
    // so that no answered commit waits for a checkpoint and its flush.
    if (Status s = (*writer)->exec(std::string(walLimit) + "; PRAGMA wal_autocheckpoint=0"); !s)
        return databaseFailed(s.error());
    auto reader = sql::Database::open(file);
    if (!reader) return databaseFailed(reader.error());
    if (Status s = (*reader)->exec(walLimit); !s) return databaseFailed(s.error());
    c->writer.db = std::move(*writer);
    c->reader.db = std::move(*reader);
    return c;
}
