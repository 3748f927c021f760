// Moving a crew up: an SQLite ledger copied whole into an empty PostgreSQL
// ledger (accounts with their hashes, tokens, rows and revisions, known
// addresses), in one transaction, so that nobody has to log in again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

struct CopiedCounts {
    std::int64_t accounts = 0;
    std::int64_t tokens = 0;
    std::int64_t rows = 0;
    std::int64_t known = 0;
};

// Refuses a target that holds any account; the file must exist.
Result<CopiedCounts> copyLedger(const std::filesystem::path& file, const std::string& uri);
