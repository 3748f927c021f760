// The ledger's tables, created or brought up to date when a connection
// that writes opens the file, with the schema's version number kept in the
// file (SQLite's user_version), apart from PostgreSQL's.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "online/store/sqlite/sqlite.hpp"

inline constexpr std::int64_t sqliteSchemaVersion = 1;

Status createSchema(sql::Database& db);
