// The HTTP side of the API routes: each reads its request, calls the
// monitor, the label store or the switch lookup, and writes the answer.
// None of them knows HTTP; this is where their values meet it.
#pragma once

#include "http/message.hpp"
#include "labels/store.hpp"
#include "main/web.hpp"
#include "monitor/monitor.hpp"
#include "switches/port_lookup.hpp"

#include <string_view>

inline constexpr std::string_view badPlanBody = "IP 没填好，请照示例再填一次";
inline constexpr std::string_view unreadableBodyMessage = "网线记录没有读出来，请再试一次";
inline constexpr std::string_view staleVersionMessage = "有人刚保存了记录，请再试一次";
inline constexpr std::string_view notSavedMessage = "没有存好。请检查电脑磁盘是否已满，或换一个可以保存文件的位置";
inline constexpr std::string_view unreadableLookupMessage = "查交换机口的请求没读出来，请刷新网页再试一次";

// GET and HEAD /api/state, POST /api/start, POST /api/stop.
void serveState(Monitor& monitor, const Request& req, Response& res);
void serveStart(Monitor& monitor, const Request& req, Response& res);
void serveStop(Monitor& monitor, const Request& req, Response& res);

// GET and HEAD /api/labels, POST /api/labels.
void serveLabels(LabelStore& store, const Request& req, Response& res);
void saveLabels(LabelStore& store, const Request& req, Response& res);

// GET and HEAD /api/switches: {"switches":[{"address","community","name"}]}.
// POST /api/switches with the same shape replaces the kept list (writes the
// disk): 200 with the list kept; 400 for a body that is not that shape or a
// list that is refused (the first fault's message); 500 when the file could
// not be written (nothing changed then).
void serveSwitches(switches::SwitchList& list, const Request& req, Response& res);
void replaceSwitches(switches::SwitchList& list, const Request& req, Response& res);

// GET and HEAD /api/ports, POST /api/ports: the last lookup, of the current
// session's addresses only; the POST first starts a lookup of them.
void servePorts(switches::PortLookup& lookup, Monitor& monitor, const Request& req, Response& res);
void lookUpPorts(switches::PortLookup& lookup, Monitor& monitor, const Request& req, Response& res);

// The routes over one monitor, one store and one switch lookup, all of
// which must outlive the handlers.
ApiHandlers apiHandlers(Monitor& monitor, LabelStore& store, switches::PortLookup& lookup);
