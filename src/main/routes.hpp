// The HTTP side of the five API routes: each reads its request, calls the
// engine or the label store, and writes the answer. The engine and the
// store know nothing of HTTP; this is where their values meet it.
#pragma once

#include "http/message.hpp"
#include "labels/store.hpp"
#include "main/web.hpp"
#include "monitor/monitor.hpp"

#include <string_view>

inline constexpr std::string_view badPlanBody = "IP 没填好，请照示例再填一次";
inline constexpr std::string_view unreadableBodyMessage = "网线记录没有读出来，请再试一次";
inline constexpr std::string_view staleVersionMessage = "有人刚保存了记录，请再试一次";
inline constexpr std::string_view notSavedMessage = "没有存好。请检查电脑磁盘是否已满，或换一个可以保存文件的位置";

// GET and HEAD /api/state, POST /api/start, POST /api/stop.
void serveState(Monitor& monitor, const Request& req, Response& res);
void serveStart(Monitor& monitor, const Request& req, Response& res);
void serveStop(Monitor& monitor, const Request& req, Response& res);

// GET and HEAD /api/labels, POST /api/labels.
void serveLabels(LabelStore& store, const Request& req, Response& res);
void saveLabels(LabelStore& store, const Request& req, Response& res);

// The five routes over one engine and one store, both of which must
// outlive the handlers.
ApiHandlers apiHandlers(Monitor& monitor, LabelStore& store);
