// The ledger's tables in PostgreSQL, made or brought up to date at start-up
// by whichever process comes first: under an advisory lock held for the
// transaction, so that processes starting together take turns, with the
// schema's version number kept in the database.
#pragma once

#include "common/result.hpp"
#include "online/store/postgres/pg.hpp"

inline constexpr int postgresSchemaVersion = 2;

Status preparePostgresSchema(pg::Connection& c);
