#include "online/store/limiter.hpp"

#include <arpa/inet.h>

#include <algorithm>

std::string clientKey(std::string_view address) {
    std::string text(address);
    unsigned char bytes[16];
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
    if (bytes[0] == 0 && bytes[1] == 0 && bytes[10] == 0xFF && bytes[11] == 0xFF)
        return text.substr(text.rfind(':') + 1);  // an IPv4 client on a dual-stack socket
    char out[INET6_ADDRSTRLEN];
    std::fill(bytes + 8, bytes + 16, 0);
    inet_ntop(AF_INET6, bytes, out, sizeof out);
    return std::string(out) + "/64";
}

namespace {

void setWait(const LimiterRules& rules, AddressStrikes& s) {
    if (s.failures < rules.freeFailures) {
        s.until = 0;
        return;
    }
    int doublings = std::min(s.failures - rules.freeFailures, 30);
    s.until = s.last + std::min(rules.longestWaitMs, rules.firstWaitMs << doublings);
}

}  // namespace

std::optional<std::int64_t> countAttempt(const LimiterRules& rules, AddressStrikes& s, AccountWindow& w,
                                         std::string_view account, bool known, std::int64_t now) {
    if (s.until > now) return s.until - now;
    if (now - w.start >= rules.accountWindowMs) w = AccountWindow{.start = now, .failures = 0};
    if (!known && w.failures >= rules.accountFailures) return w.start + rules.accountWindowMs - now;

    // Counted as failed until it proves otherwise, so that parallel tries
    // cannot slip past the count.
    ++w.failures;
    ++s.failures;
    s.last = now;
    if (auto it = s.byAccount.find(account); it != s.byAccount.end())
        ++it->second;
    else if (s.byAccount.size() < rules.accountsPerAddress)
        s.byAccount.emplace(account, 1);
    setWait(rules, s);
    return std::nullopt;
}

void countSuccess(const LimiterRules& rules, AddressStrikes& s, AccountWindow& w, std::string_view account) {
    if (auto it = s.byAccount.find(account); it != s.byAccount.end()) {
        s.failures -= it->second;
        s.byAccount.erase(it);
        setWait(rules, s);
    }
    if (w.failures > 0) --w.failures;
}

bool forgettable(const LimiterRules& rules, const AddressStrikes& s, std::int64_t now) {
    return s.failures <= 0 || (s.until <= now && now - s.last > rules.longestWaitMs);
}

bool forgettable(const LimiterRules& rules, const AccountWindow& w, std::int64_t now) {
    return now - w.start >= rules.accountWindowMs;
}

std::optional<std::int64_t> Limiter::attempt(std::string_view account, std::string_view address, bool known,
                                             std::int64_t now) {
    std::lock_guard hold(mutex_);
    if (addresses_.size() + accounts_.size() > rules_.maxTracked) prune(now);
    AddressStrikes& s = addresses_[std::string(address)];
    if (s.until > now) return s.until - now;
    return countAttempt(rules_, s, accounts_[std::string(account)], account, known, now);
}

void Limiter::succeeded(std::string_view account, std::string_view address, std::int64_t) {
    std::lock_guard hold(mutex_);
    auto a = addresses_.find(std::string(address));
    auto w = accounts_.find(std::string(account));
    AddressStrikes none;
    AccountWindow empty;
    countSuccess(rules_, a == addresses_.end() ? none : a->second, w == accounts_.end() ? empty : w->second,
                 account);
    if (a != addresses_.end() && a->second.failures <= 0) addresses_.erase(a);
}

void Limiter::prune(std::int64_t now) {
    std::erase_if(addresses_, [&](const auto& e) { return forgettable(rules_, e.second, now); });
    std::erase_if(accounts_, [&](const auto& e) { return forgettable(rules_, e.second, now); });
    // Still too many (a flood from fresh addresses): forget those not waiting.
    // The account windows still bound the guessing.
    if (addresses_.size() + accounts_.size() > rules_.maxTracked)
        std::erase_if(addresses_, [&](const auto& e) { return e.second.until <= now; });
}
