#include "main/routes.hpp"

#include "json/json.hpp"

#include <set>

// The answer's bytes are shared, not copied, and written after the lock is
// released, so a client that does not read can never hold the Monitor lock.
void serveState(Monitor& monitor, const Request&, Response& res) {
    auto body = monitor.state().body;
    reply(res, 200, {});  // the status and headers of every JSON answer
    res.body.clear();
    res.shared = std::move(body);
}

void serveStart(Monitor& monitor, const Request& req, Response& res) {
    ScanPlan plan;
    if (!readBody(req, [&](const json::Value& v) { return readJson(v, plan); }).empty()) {
        replyError(res, 400, badPlanBody);
        return;
    }
    Status started = monitor.start(plan);
    if (!started) {
        replyError(res, 400, started.error().message);
        return;
    }
    reply(res, 200, "true");
}

void serveStop(Monitor& monitor, const Request&, Response& res) {
    monitor.stop();
    reply(res, 200, "true");
}

// Both label handlers serialise their answer while they hold the lock and
// leave the writing to the server after it is released: the answer is
// already fixed, and a slow client then never holds up the other saves.

void serveLabels(LabelStore& store, const Request&, Response& res) {
    std::string answer = bookJson(store.lock().book());
    reply(res, 200, answer);
}

void saveLabels(LabelStore& store, const Request& req, Response& res) {
    Book body;
    if (!readBody(req, [&](const json::Value& v) { return readJson(v, body); }).empty()) {
        replyError(res, 400, unreadableBodyMessage);
        return;
    }
    if (Status checked = checkRows(body.rows); !checked) {
        replyError(res, 400, checked.error().message);
        return;
    }
    int status = 200;
    std::string answer;
    {
        // The version compare and the commit under one lock: of two saves
        // based on the same version exactly one succeeds.
        LabelStore::Locked locked = store.lock();
        if (body.version != locked.book().version) {
            status = 409;
            answer = json::errorBody(staleVersionMessage);
        } else if (!locked.commit(std::move(*body.rows))) {
            status = 500;  // the cause is neither shown nor logged
            answer = json::errorBody(notSavedMessage);
        } else {
            answer = bookJson(locked.book());
        }
    }
    reply(res, status, answer);
}

// The switch routes and the port lookup (switches/port_lookup.hpp):
//   GET  /api/switches  the kept list: {"switches":[{"address","community"[,"name"]}]}
//   POST /api/switches  the same shape replaces the kept list (writes the
//                       disk): 200 with the list kept; 400 for a body of
//                       another shape or a refused list (the first fault);
//                       500 when it could not be written (nothing changed)
//   GET  /api/ports     the lookup's latest answer, for the session's addresses
//   POST /api/ports     starts a lookup of the session's addresses (or
//                       joins the running one) and answers as GET does
void serveSwitches(switches::SwitchList& list, const Request&, Response& res) {
    reply(res, 200, switches::switchesJson(list.switches()));
}

void replaceSwitches(switches::SwitchList& list, const Request& req, Response& res) {
    Result<std::vector<switches::Switch>> asked = Error{std::string(switches::unreadableSwitchesMessage)};
    if (!req.bodyTooLarge) asked = switches::readSwitchesJson(req.body);
    if (!asked) {
        replyError(res, 400, asked.error().message);
        return;
    }
    switches::ListChange change = list.replace(std::move(*asked));
    switch (change.outcome) {
    case switches::ListChange::Outcome::saved:
        reply(res, 200, switches::switchesJson(change.switches));
        return;
    case switches::ListChange::Outcome::refused:
        replyError(res, 400, change.message);
        return;
    case switches::ListChange::Outcome::notSaved:
        replyError(res, 500, change.message);
        return;
    }
}

namespace {

// The lookup's answer restricted to the session's addresses: a lookup of
// an earlier session may have named others.
void replyPorts(switches::PortLookup& lookup, Monitor& monitor, Response& res) {
    switches::Snapshot snapshot = lookup.snapshot();
    const auto addresses = monitor.sessionAddresses();
    const std::set<std::string> current(addresses.begin(), addresses.end());
    std::erase_if(snapshot.ports, [&](const auto& entry) { return !current.contains(entry.first); });
    reply(res, 200, switches::portsJson(snapshot));
}

}  // namespace

void servePorts(switches::PortLookup& lookup, Monitor& monitor, const Request&, Response& res) {
    replyPorts(lookup, monitor, res);
}

void lookUpPorts(switches::PortLookup& lookup, Monitor& monitor, const Request& req, Response& res) {
    auto isObject = [](const json::Value& v) { return v.kind == json::Value::Kind::object; };
    if (!readBody(req, isObject).empty()) {
        replyError(res, 400, unreadableLookupMessage);
        return;
    }
    lookup.lookUp(monitor.sessionAddresses(), true);  // the crew asked: read in full; joins a running one
    replyPorts(lookup, monitor, res);
}

ApiHandlers apiHandlers(Monitor& monitor, LabelStore& store, switches::PortLookup& lookup) {
    return ApiHandlers{
        .state = [&monitor](const Request& req, Response& res) { serveState(monitor, req, res); },
        .start = [&monitor](const Request& req, Response& res) { serveStart(monitor, req, res); },
        .stop = [&monitor](const Request& req, Response& res) { serveStop(monitor, req, res); },
        .labelsRead = [&store](const Request& req, Response& res) { serveLabels(store, req, res); },
        .labelsSave = [&store](const Request& req, Response& res) { saveLabels(store, req, res); },
        .switchesRead = [&lookup](const Request& req, Response& res) { serveSwitches(lookup.list(), req, res); },
        .switchesSave = [&lookup](const Request& req, Response& res) { replaceSwitches(lookup.list(), req, res); },
        .portsRead = [&lookup, &monitor](const Request& req, Response& res) { servePorts(lookup, monitor, req, res); },
        .portsLookUp = [&lookup, &monitor](const Request& req, Response& res) {
            lookUpPorts(lookup, monitor, req, res);
        },
    };
}
