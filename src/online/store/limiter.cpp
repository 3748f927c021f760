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

void Limiter::setWait(Strikes& s) const {
    if (s.failures < rules_.freeFailures) {
        s.until = 0;
        return;
    }
    int doublings = std::min(s.failures - rules_.freeFailures, 30);
    s.until = s.last + std::min(rules_.longestWaitMs, rules_.firstWaitMs << doublings);
}

std::optional<std::int64_t> Limiter::attempt(std::string_view account, std::string_view address, bool known,
                                             std::int64_t now) {
    std::lock_guard hold(mutex_);
    if (addresses_.size() + accounts_.size() > rules_.maxTracked) prune(now);

    Strikes& s = addresses_[std::string(address)];
    if (s.until > now) return s.until - now;
    Window& w = accounts_[std::string(account)];
    if (now - w.start >= rules_.accountWindowMs) w = Window{.start = now, .failures = 0};
    if (!known && w.failures >= rules_.accountFailures) return w.start + rules_.accountWindowMs - now;

    // Counted as failed until it proves otherwise, so that parallel tries
    // cannot slip past the count.
    ++w.failures;
    ++s.failures;
    s.last = now;
    if (auto it = s.byAccount.find(std::string(account)); it != s.byAccount.end())
        ++it->second;
    else if (s.byAccount.size() < rules_.accountsPerAddress)
        s.byAccount.emplace(account, 1);
    setWait(s);
    return std::nullopt;
}

void Limiter::succeeded(std::string_view account, std::string_view address, std::int64_t) {
    std::lock_guard hold(mutex_);
    if (auto a = addresses_.find(std::string(address)); a != addresses_.end()) {
        Strikes& s = a->second;
        if (auto it = s.byAccount.find(std::string(account)); it != s.byAccount.end()) {
            s.failures -= it->second;
            s.byAccount.erase(it);
            setWait(s);
        }
        if (s.failures <= 0) addresses_.erase(a);
    }
    if (auto it = accounts_.find(std::string(account)); it != accounts_.end() && it->second.failures > 0)
        --it->second.failures;
}

void Limiter::prune(std::int64_t now) {
    std::erase_if(addresses_, [&](const auto& e) {
        return e.second.until <= now && now - e.second.last > rules_.longestWaitMs;
    });
    std::erase_if(accounts_, [&](const auto& e) { return now - e.second.start >= rules_.accountWindowMs; });
    // Still too many (a flood from fresh addresses): forget those not waiting.
    // The account windows still bound the guessing.
    if (addresses_.size() + accounts_.size() > rules_.maxTracked)
        std::erase_if(addresses_, [&](const auto& e) { return e.second.until <= now; });
}
