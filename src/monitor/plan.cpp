#include "plan.hpp"

#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace {

constexpr const char* badAddress = "这个 IP 填错了，或者不属于内网（%s）";
constexpr const char* badMethod = "请选一种查摄像机的办法";
constexpr const char* badPort = "请照摄像机设置填服务号，数字在 1 到 65535 之间";
constexpr const char* rangeReversed = "开头放小号，结尾放大号";
constexpr const char* rangeTooLong = "一次最多查 %d 个 IP，请分开查";
constexpr const char* listSize = "请粘贴 1 到 %d 个不同的 IP";
constexpr const char* badMode = "请选择填开头和结尾，或粘贴一串 IP";

bool inPrivateBlock(Address a) {
    unsigned first = a >> 24, second = (a >> 16) & 0xFF;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) ||
           (first == 192 && second == 168);
}

}  // namespace

void writeJson(json::Writer& w, const Config& plan) {
    w.beginObject();
    w.key("mode").string(plan.mode);
    w.key("start").string(plan.start);
    w.key("end").string(plan.end);
    if (plan.ips && !plan.ips->empty()) {
        w.key("ips").beginArray();
        for (const auto& ip : *plan.ips) w.string(ip);
        w.endArray();
    }
    w.key("method").string(plan.method);
    w.key("port").integer(plan.port);
    w.endObject();
}

bool readJson(const json::Value& v, Config& plan) {
    const std::array<json::Field, 6> fields{{
        {"mode", [&](const json::Value& x) { return json::readText(x, plan.mode); }},
        {"start", [&](const json::Value& x) { return json::readText(x, plan.start); }},
        {"end", [&](const json::Value& x) { return json::readText(x, plan.end); }},
        {"ips", [&](const json::Value& x) { return json::readTextList(x, plan.ips); }},
        {"method", [&](const json::Value& x) { return json::readText(x, plan.method); }},
        {"port", [&](const json::Value& x) { return json::readInt(x, plan.port); }},
    }};
    return json::readObject(v, fields, json::Unknown::refuse);
}

std::string addressText(Address a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' +
           std::to_string((a >> 8) & 0xFF) + '.' + std::to_string(a & 0xFF);
}

std::optional<Address> parseAddress(std::string_view text) {
    Address address = 0;
    int fields = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t begin = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - begin < 4) {
            value = value * 10 + unsigned(text[i] - '0');
            ++i;
        }
        std::size_t digits = i - begin;
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        if (digits > 1 && text[begin] == '0') return std::nullopt;  // leading zero
        address = (address << 8) | value;
        if (++fields == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

Result<Address> isPrivate(std::string_view text) {
    auto address = parseAddress(text);
    if (!address || !inPrivateBlock(*address)) return Error{fill(badAddress, text)};
    return *address;
}

Result<std::vector<std::string>> targets(const Config& plan) {
    if (plan.method != "icmp" && plan.method != "tcp") return Error{badMethod};
    if (plan.method == "tcp" && (plan.port < 1 || plan.port > 65535)) return Error{badPort};
    const std::string limit = std::to_string(maxTargets);

    if (plan.mode == "range") {
        auto first = isPrivate(plan.start);
        if (!first) return first.error();
        auto last = isPrivate(plan.end);
        if (!last) return last.error();
        if (*first > *last) return Error{rangeReversed};
        if (*last - *first >= maxTargets) return Error{fill(rangeTooLong, limit)};
        std::vector<std::string> list;
        list.reserve(*last - *first + 1);
        for (Address a = *first;; ++a) {
            list.push_back(addressText(a));
            if (a == *last) break;
        }
        return list;
    }

    if (plan.mode == "list") {
        std::vector<Address> list;
        std::unordered_set<Address> seen;
        if (plan.ips) {
            for (const auto& entry : *plan.ips) {
                auto address = isPrivate(entry);
                if (!address) return address.error();
                if (seen.insert(*address).second) list.push_back(*address);
            }
        }
        if (list.empty() || list.size() > maxTargets) return Error{fill(listSize, limit)};
        std::sort(list.begin(), list.end());
        std::vector<std::string> texts;
        texts.reserve(list.size());
        for (Address a : list) texts.push_back(addressText(a));
        return texts;
    }

    return Error{badMode};
}
