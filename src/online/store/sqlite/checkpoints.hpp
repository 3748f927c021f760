// The thread that copies the ledger's WAL back into the database file, on
// a connection of its own, so that no answered commit waits for that (and
// its flush) itself. It keeps the WAL small: a passive copy after commits,
// a restart of the WAL when it has grown large under steady commits, and
// an emptied WAL once the ledger is idle. Stops (and empties the WAL a last
// time) when destroyed.
#pragma once

#include "common/result.hpp"
#include "online/store/sqlite/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

class Checkpoints {
public:
    static Result<std::unique_ptr<Checkpoints>> start(const std::filesystem::path& file);
    ~Checkpoints();

private:
    Checkpoints(std::unique_ptr<sql::Database> db, std::filesystem::path wal);
    void loop(std::stop_token stop);
    // One turn: what the commits since the last turn call for.
    void turn();
    std::uintmax_t walBytes() const;

    std::unique_ptr<sql::Database> db_;
    std::filesystem::path wal_;
    std::int64_t seen_ = -1;  // data_version at the last turn
    bool emptied_ = false;    // the WAL was emptied since the last commit
    std::jthread thread_;     // last: stops before the connection closes
};
