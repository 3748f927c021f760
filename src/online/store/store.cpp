#include "online/store/store.hpp"

#include "online/store/postgres/ledger.hpp"
#include "online/store/sqlite/ledger.hpp"

bool isPostgresUri(std::string_view where) {
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

Result<std::unique_ptr<LedgerStore>> openLedgerStore(std::string_view where, PasswordCost cost,
                                                     LimiterRules rules) {
    if (isPostgresUri(where)) {
        auto ledger = PostgresLedger::open(std::string(where), cost, rules);
        if (!ledger) return ledger.error();
        return std::unique_ptr<LedgerStore>(std::move(*ledger));
    }
    auto ledger = SqliteLedger::open(std::filesystem::path(where), cost, rules);
    if (!ledger) return ledger.error();
    return std::unique_ptr<LedgerStore>(std::move(*ledger));
}
