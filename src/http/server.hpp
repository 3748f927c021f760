// The HTTP/1.1 server beneath both programs: it accepts connections, reads
// each request within its deadlines and size bounds, asks the program's
// HttpHandler once per request what the request is to become, and acts on
// that decision. It knows no route and no program.
#pragma once

#include "common/result.hpp"
#include "http/message.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

struct ServerTimeouts {
    std::chrono::milliseconds headers{4000};   // reading the request headers
    std::chrono::milliseconds request{10000};  // reading the whole request, body included
    // A body being read and an answer being written must each move at least
    // `progressBytes` (or finish) within every window this long: a slow
    // download goes on as long as it moves, a stalled one ends.
    std::chrono::milliseconds progress{5000};
    std::size_t progressBytes = 4096;
    std::chrono::milliseconds idle{30000};  // between two requests of a kept-alive connection
    // How long a graceful stop waits for the answers in flight: the
    // deadline of a response.
    std::chrono::milliseconds finishing{12000};
};

// The largest request body a route of either program takes.
inline constexpr std::size_t defaultBodyLimit = 2 * 1024 * 1024;

struct ServerSettings {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal: "0.0.0.0", "::"
    unsigned short port = 0;            // 0: any free port (see HttpServer::port)
    ServerTimeouts timeouts;
    // Request line and headers together. A chunk-size line or the trailer
    // of a chunked body is cut off at 64 KiB beyond it.
    std::size_t headerLimit = 8 * 1024;
    // The bytes of request bodies the whole process holds at once. A body
    // that would go past it is refused with 503 before it is read.
    std::size_t bodiesInFlight = 32 * 1024 * 1024;
    // Open connections at most; lowered further when the descriptor limit
    // would not leave room for the program's own files and sockets. At the
    // cap, the connection idle longest is closed to make room, or else the
    // one whose request has been arriving longest.
    std::size_t connectionLimit = 512;
    // Open connections per client address (0: no such cap). A client at its
    // cap makes room the same way among its own connections; when none of
    // them can go, the new one is closed.
    std::size_t clientConnectionLimit = 0;
    // Loopback peers are not held to the per-client cap: behind a reverse
    // proxy on the same machine every connection comes from the proxy.
    bool loopbackUncapped = false;
    int connectionThreads = 2;
    // Threads for the routes that may wait (see Route::waits).
    int workerThreads = 2;
};

// What a request becomes once its headers are in, when it is not refused.
struct Route {
    // The answer to the request with its body read. `req.bodyTooLarge` tells
    // that the announced body went past `bodyLimit` (it was not read, and
    // the connection is closed after the answer).
    std::function<Response(const Request&)> answer;
    // Whether answering may wait on the disk or other slow work. Such routes
    // run on the server's worker threads, so that a slow disk never holds up
    // the connection threads and the answers served there.
    bool waits = false;
    // The most body bytes the route takes; 0: none, and a request that
    // announces a body is refused with 413 before any of it is read.
    std::size_t bodyLimit = 0;
};

// A refusal (sent without reading the body; a connection with a body
// announced is closed after it) or the route that answers.
using Decision = std::variant<Response, Route>;

// What a program supplies to the server. Called from several threads at
// once, so it must be safe to call concurrently.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;

    // Decides a request whose headers are in and whose body is not yet read
    // (`body` empty). Runs on a connection thread: it must not wait.
    virtual Decision decide(const Request& head) const = 0;
};

// The answer the server gives to a request whose body is already in `req`:
// the handler's refusal, the refusal of a body the route does not take, or
// the route's answer. For callers without sockets (tests).
Response respond(const HttpHandler& handler, const Request& req);

class HttpServer {
public:
    explicit HttpServer(ServerSettings settings);
    ~HttpServer();

    // Binds the listener. The error text names the address and carries the
    // system's text: "listen tcp 127.0.0.1:17671: bind: …".
    Status bind();
    // The bound port, once bound.
    unsigned short port() const;
    void close();

    // Serves until serving fails or `stop` is called; returns why it ended.
    Status serve(const HttpHandler& handler);
    // Ends serving from another thread; open connections are dropped.
    void stop();
    // Ends serving from another thread, gently: no new connection is taken,
    // idle ones are closed, and each of the others ends once its current
    // request is answered (with "Connection: close"). `serve` returns when
    // the last one is closed, or at `ServerTimeouts::finishing`, when the
    // rest are dropped.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
