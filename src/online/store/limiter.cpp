/*
 * Implements the login brake's arithmetic over AddressStrikes and AccountWindow values. Limiter
 * keeps those values in two maps guarded by one mutex. Calls to admit and finish must come in
 * pairs: admit raises both in-flight counts, and finish lowers them and records the outcome.
 * clientKey reduces an address to the key these maps use, so one IPv6 host shares one entry per
 * /64.
 */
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
    // The interface half is zeroed. Example: "2001:db8:1:2:aa:bb:cc:dd" becomes
    // "2001:db8:1:2::/64".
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
    // Example with the defaults: 7 failures give 2 doublings, a wait of 240 s after the last
    // failure. From 11 failures on (60 000 << 6 exceeds 3 600 000) the wait is the one-hour cap.
    // The limit of 30 keeps the shift in range.
    int doublings = std::min(s.failures - rules.freeFailures, 30);
    s.until = s.last + std::min(rules.longestWaitMs, rules.firstWaitMs << doublings);
}

void openWindow(const LimiterRules& rules, AccountWindow& w, std::int64_t now) {
    // The window is fixed, not sliding: it restarts only once accountWindowMs has passed since its
    // start.
    if (now - w.start < rules.accountWindowMs) return;
    w.start = now;
    w.failures = 0;  // attempts in flight stay counted
}

}  // namespace

std::optional<std::int64_t> admitAttempt(const LimiterRules& rules, AddressStrikes& s, AccountWindow& w, bool known,
                                         std::int64_t now) {
    // The address's own wait and its in-flight cap are checked before the account window is
    // touched.
    if (s.until > now) return s.until - now;
    if (s.inFlight >= rules.inFlightPerAddress) return rules.inFlightWaitMs;
    openWindow(rules, w, now);
    // Attempts in flight count against the account until they are decided,
    // so that a burst from many addresses cannot slip past the window.
    if (!known && w.failures + w.inFlight >= rules.accountFailures) {
        const std::int64_t windowLeft = w.start + rules.accountWindowMs - now;
        // In a held account, an address with failures of its own waits out the window. A clean
        // address passes at most once per spacing. Example: a passage at 10 000 sets 13 000, so
        // another clean address at 11 000 waits 2 000.
        if (s.failures > 0) return windowLeft;
        if (w.nextPassage > now) return std::min(windowLeft, w.nextPassage - now);
        w.nextPassage = now + rules.heldAccountSpacingMs;
    }
    ++s.inFlight;
    ++w.inFlight;
    return std::nullopt;
}

void endAttempt(const LimiterRules& rules, AddressStrikes& s, AccountWindow& w, std::string_view account,
                LoginOutcome outcome, std::int64_t now) {
    // The counts are clamped at zero, so a finish on an entry that was pruned or recreated cannot
    // go negative.
    s.inFlight = std::max(0, s.inFlight - 1);
    w.inFlight = std::max(0, w.inFlight - 1);
    if (outcome == LoginOutcome::failed) {
        openWindow(rules, w, now);
        ++w.failures;
        ++s.failures;
        s.last = now;
        // Past accountsPerAddress distinct accounts, a failure raises only the address's total.
        if (auto it = s.byAccount.find(account); it != s.byAccount.end())
            ++it->second;
        else if (s.byAccount.size() < rules.accountsPerAddress)
            s.byAccount.emplace(account, 1);
        setWait(rules, s);
    } else if (outcome == LoginOutcome::succeeded) {
        if (auto it = s.byAccount.find(account); it != s.byAccount.end()) {
            // Example: 6 failures, 2 of them at this account, leave 4. That is below freeFailures,
            // so the wait clears. An undecided outcome only releases the in-flight counts.
            s.failures = std::max(0, s.failures - it->second);
            s.byAccount.erase(it);
            setWait(rules, s);
        }
    }
}

bool worthKeeping(const LimiterRules& rules, const AddressStrikes& s, std::int64_t now) {
    // An entry is kept while an attempt is in flight, the address is waiting, or a failure is
    // recent enough to matter for a wait.
    return s.inFlight > 0 || s.until > now || (s.failures > 0 && now - s.last <= rules.longestWaitMs);
}

bool worthKeeping(const LimiterRules& rules, const AccountWindow& w, std::int64_t now) {
    return w.inFlight > 0 || now - w.start < rules.accountWindowMs || w.nextPassage > now;
}

std::optional<std::int64_t> Limiter::admit(std::string_view account, std::string_view address, bool known,
                                           std::int64_t now) {
    std::lock_guard hold(mutex_);
    // Pruning runs only past maxTracked. operator[] then creates entries for unseen keys.
    if (addresses_.size() + accounts_.size() > rules_.maxTracked) prune(now);
    return admitAttempt(rules_, addresses_[std::string(address)], accounts_[std::string(account)], known, now);
}

void Limiter::finish(std::string_view account, std::string_view address, LoginOutcome outcome, std::int64_t now) {
    std::lock_guard hold(mutex_);
    AddressStrikes& s = addresses_[std::string(address)];
    endAttempt(rules_, s, accounts_[std::string(account)], account, outcome, now);
    // An empty address entry is dropped at once; account entries wait for prune.
    if (!worthKeeping(rules_, s, now)) addresses_.erase(std::string(address));
}

void Limiter::prune(std::int64_t now) {
    std::erase_if(addresses_, [&](const auto& e) { return !worthKeeping(rules_, e.second, now); });
    std::erase_if(accounts_, [&](const auto& e) { return !worthKeeping(rules_, e.second, now); });
    // Still too many (a flood from fresh addresses): forget those not waiting.
    // The account windows still bound the guessing.
    if (addresses_.size() + accounts_.size() > rules_.maxTracked)
        std::erase_if(addresses_, [&](const auto& e) { return e.second.until <= now && e.second.inFlight == 0; });
}
