/*
 * Checks a session's scan plan, expands it into the addresses to watch, and moves the plan to and
 * from JSON. readJson fills a ScanPlan from a request body; targets validates the plan and turns a
 * range or a pasted list into sorted, distinct private addresses; probeTarget then builds the
 * probe for each address. A refusal carries either parsePrivateAddress's own error or one of the
 * messages below, two of them filled with the limit of 512.
 */
#include "monitor/plan.hpp"

#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace {

constexpr const char* badMethod = "请选一种查摄像机的办法";
constexpr const char* badPort = "请照摄像机设置填服务号，数字在 1 到 65535 之间";
constexpr const char* rangeReversed = "开头放小号，结尾放大号";
constexpr const char* rangeTooLong = "一次最多查 %d 个 IP，请分开查";
constexpr const char* listSize = "请粘贴 1 到 %d 个不同的 IP";
constexpr const char* badMode = "请选择填开头和结尾，或粘贴一串 IP";

constexpr std::array<json::Name<PlanMode>, 2> modeNames{{{PlanMode::range, "range"}, {PlanMode::list, "list"}}};
constexpr std::array<json::Name<ProbeMethod>, 2> methodNames{
    {{ProbeMethod::icmp, "icmp"}, {ProbeMethod::tcp, "tcp"}}};

}  // namespace

void writeJson(json::Writer& w, const ScanPlan& plan) {
    w.beginObject();
    w.key("mode").string(json::nameOf(modeNames, plan.mode));
    w.key("start").string(plan.start);
    w.key("end").string(plan.end);
    if (plan.ips && !plan.ips->empty()) {
        w.key("ips").beginArray();
        for (const auto& ip : *plan.ips) w.string(ip);
        w.endArray();
    }
    w.key("method").string(json::nameOf(methodNames, plan.method));
    w.key("port").integer(plan.port);
    w.endObject();
}

bool readJson(const json::Value& v, ScanPlan& plan) {
    const std::array<json::Field, 6> fields{{
        json::namedField("mode", modeNames, plan.mode),
        json::textField("start", plan.start),
        json::textField("end", plan.end),
        json::textListField("ips", plan.ips),
        json::namedField("method", methodNames, plan.method),
        json::intField("port", plan.port),
    }};
    return json::readObject(v, fields, json::Unknown::refuse);
}

Result<std::vector<Address>> targets(const ScanPlan& plan) {
    // The method is checked before the mode, so a plan that is bad in both gets the method's
    // message; the port matters only for tcp.
    if (!plan.method) return Error{badMethod};
    if (plan.method == ProbeMethod::tcp && (plan.port < 1 || plan.port > 65535)) return Error{badPort};
    const std::string limit = std::to_string(maxTargets);

    if (plan.mode == PlanMode::range) {
        auto first = parsePrivateAddress(plan.start);
        if (!first) return first.error();
        auto last = parsePrivateAddress(plan.end);
        if (!last) return last.error();
        if (*first > *last) return Error{rangeReversed};
        if (*last - *first >= maxTargets) return Error{fill(rangeTooLong, limit)};
        std::vector<Address> list;
        list.reserve(*last - *first + 1);
        // The loop stops on equality after pushing, so it never steps past last, and a range of
        // one address yields just that address.
        for (Address a = *first;; ++a) {
            list.push_back(a);
            if (a == *last) break;
        }
        return list;
    }
    if (plan.mode == PlanMode::list) {
        std::vector<Address> list;
        std::unordered_set<Address> seen;
        if (plan.ips) {
            for (const auto& entry : *plan.ips) {
                auto address = parsePrivateAddress(entry);
                if (!address) return address.error();
                // A repeated entry is dropped and its first copy kept; a single unparsable entry
                // refuses the whole list.
                if (seen.insert(*address).second) list.push_back(*address);
            }
        }
        // The count is taken after duplicates are dropped, so 600 pasted entries holding 100
        // distinct addresses pass; an absent or empty list gets this same message.
        if (list.empty() || list.size() > maxTargets) return Error{fill(listSize, limit)};
        std::sort(list.begin(), list.end());
        return list;
    }
    return Error{badMode};
}

ProbeTarget probeTarget(const ScanPlan& plan, Address address) {
    // With no method it falls back to icmp. The port is kept only for tcp with a valid port, so
    // tcp on 554 probes port 554 and icmp always gets 0.
    const ProbeMethod method = plan.method.value_or(ProbeMethod::icmp);
    const bool tcp = method == ProbeMethod::tcp && plan.port >= 1 && plan.port <= 65535;
    return ProbeTarget{.address = address, .method = method, .port = tcp ? static_cast<std::uint16_t>(plan.port) : std::uint16_t{0}};
}
