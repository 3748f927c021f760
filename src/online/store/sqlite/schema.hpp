// The ledger's tables, created or brought up to date when a connection
// that writes opens the file.
#pragma once

#include "common/result.hpp"
#include "online/store/sqlite/sqlite.hpp"

Status createSchema(sql::Database& db);
