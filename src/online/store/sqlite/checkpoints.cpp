#include "online/store/sqlite/checkpoints.hpp"

#include "online/store/sqlite/connections.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace {

constexpr auto turnInterval = std::chrono::milliseconds(250);
// Beyond this the WAL is started over from its beginning (RESTART), which
// holds up commits for the moment of the copy. Commits of a few pages come
// in at well under this per turn, so the file stays under twice this.
constexpr std::uintmax_t restartBytes = 16ull * 1024 * 1024;

}  // namespace

Result<std::unique_ptr<Checkpoints>> Checkpoints::start(const std::filesystem::path& file) {
    auto db = sql::Database::open(file);
    if (!db) return databaseFailed(db.error());
    std::unique_ptr<Checkpoints> c(new Checkpoints(std::move(*db), file.string() + "-wal"));
    c->thread_ = std::jthread([self = c.get()](std::stop_token stop) { self->loop(stop); });
    return c;
}

Checkpoints::Checkpoints(std::unique_ptr<sql::Database> db, std::filesystem::path wal)
    : db_(std::move(db)), wal_(std::move(wal)) {}

Checkpoints::~Checkpoints() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    (void)db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::uintmax_t Checkpoints::walBytes() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(wal_, ec);
    return ec ? 0 : size;
}

void Checkpoints::turn() {
    auto version = db_->dataVersion();
    if (!version) return;  // tried again at the next turn
    if (*version != seen_) {
        seen_ = *version;
        emptied_ = false;
        // PASSIVE copies what no reader still needs and never blocks a commit.
        (void)db_->exec("PRAGMA wal_checkpoint(PASSIVE)");
        if (walBytes() > restartBytes) (void)db_->exec("PRAGMA wal_checkpoint(RESTART)");
        return;
    }
    if (emptied_) return;
    // Idle for a whole turn: copy everything and cut the WAL to nothing.
    (void)db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    emptied_ = walBytes() == 0;
}

void Checkpoints::loop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock hold(m);
    for (;;) {
        wake.wait_for(hold, stop, turnInterval, [] { return false; });
        if (stop.stop_requested()) return;
        turn();
    }
}
