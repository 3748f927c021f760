#include "online/store/sqlite/ledger.hpp"

#include <sodium.h>


namespace {

constexpr std::string_view noRandomMessage = "libsodium 没能启动";

}  // namespace

Result<std::unique_ptr<Ledger>> Ledger::open(const std::filesystem::path& file, PasswordCost cost) {
    if (sodium_init() < 0) return Error{std::string(noRandomMessage)};
    std::unique_ptr<Ledger> ledger(new Ledger());
    auto connections = Connections::open(file);
    if (!connections) return connections.error();
    ledger->connections_ = std::move(*connections);
    auto accounts = Accounts::open(*ledger->connections_, cost);
    if (!accounts) return accounts.error();
    ledger->accounts_ = std::move(*accounts);
    ledger->rows_ = std::make_unique<RowStore>(*ledger->connections_);
    auto checkpoints = Checkpoints::start(file);
    if (!checkpoints) return checkpoints.error();
    ledger->checkpoints_ = std::move(*checkpoints);
    return ledger;
}

Ledger::~Ledger() = default;
