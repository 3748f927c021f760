// The HTTP/1.1 server beneath both programs: it accepts connections, reads
// each request within its deadlines and size bounds, asks the program's
// HttpHandler once per request what the request is to become, and acts on
// that decision. It knows no route and no program.
#pragma once

#include "common/result.hpp"
#include "http/body_budget.hpp"
#include "http/message.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
    // deadline of a response. Past it, work not yet begun is dropped
    // (answered 503) and the answers already begun get `lastAnswers` more
    // to be made and written before the rest is cut. Work begun that is
    // still making its answer then (a commit under way cannot be taken
    // back) is waited for up to `begunWork` more, and its answer gets a
    // second to be written.
    std::chrono::milliseconds finishing{12000};
    std::chrono::milliseconds lastAnswers{3000};
    std::chrono::milliseconds begunWork{10000};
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
    // The bytes of request bodies the process holds, leased as they arrive
    // (see BodyBudget). A body that would go past its client's share or
    // the whole is answered 503 and its connection closed.
    BodyBudgetLimits bodies;
    // Open connections at most; lowered further when the descriptor limit
    // would not leave room for the program's own files and sockets. At the
    // cap, the connection idle longest is closed to make room, or else the
    // one whose request has been arriving longest.
    std::size_t connectionLimit = 512;
    // Open connections per client (0: no such cap). A client at its cap
    // makes room the same way among its own connections; when none of them
    // can go, the new one is closed.
    std::size_t clientConnectionLimit = 0;
    // Peers not held to the per-client cap as themselves: behind a reverse
    // proxy every connection comes from the proxy. Their requests count
    // against the client the program names (Route::client).
    bool loopbackUncapped = false;
    std::vector<std::string> uncappedPeers;
    int connectionThreads = 2;
    // Threads for the routes that may wait (see Route::waits).
    int workerThreads = 2;
};

// The way back to its connection for an answer made away from the
// connection's thread. Copies share one answer: the first one given is
// sent, later ones are ignored; when the last copy goes without one, the
// request is answered 503.
class Reply {
public:
    // What the server puts behind a Reply (tests may put their own).
    struct Receiver {
        virtual ~Receiver() = default;
        // Whether the work for the answer may begin (see Reply::begin).
        virtual bool begin() = 0;
        virtual void deliver(Response res) = 0;
    };
    explicit Reply(std::shared_ptr<Receiver> receiver) : receiver_(std::move(receiver)) {}

    // Called before work that changes something (a commit): false when the
    // server has given up on the request (it is stopping), so that nothing
    // is done that could not be answered. Once true, the server waits for
    // the answer within ServerTimeouts::lastAnswers.
    bool begin() const { return receiver_->begin(); }
    void operator()(Response res) const { receiver_->deliver(std::move(res)); }

private:
    std::shared_ptr<Receiver> receiver_;
};

// What a request becomes once its headers are in, when it is not refused.
struct Route {
    // The answer to the request with its body read. `req.bodyTooLarge` tells
    // that the announced body went past `bodyLimit` (it was not read, and
    // the connection is closed after the answer).
    std::function<Response(const Request&)> answer;
    // Instead of `answer`: starts the answer, which is given later through
    // the Reply from any thread (work queued elsewhere). It must not wait
    // itself beyond what `waits` allows; the request lives until answered.
    std::function<void(const Request&, Reply)> answerLater;
    // Tried first, on the connection thread, where it must not wait: the
    // answer when it can be made from memory at once; nothing to go on as
    // above.
    std::function<std::optional<Response>(const Request&)> answerAtOnce;
    // Whether answering may wait on the disk or other slow work. Such routes
    // run on the server's worker threads, so that a slow disk never holds up
    // the connection threads and the answers served there.
    bool waits = false;
    // A check of the head that may wait (a token looked up), run on a
    // worker before any byte of the body is read: a refusal, or nothing to
    // go on. Only for a request that announces a body.
    std::function<std::optional<Response>(const Request&)> checkBeforeBody;
    // The most body bytes the route takes; 0: none, and a request that
    // announces a body is refused with 413 before any of it is read.
    std::size_t bodyLimit = 0;
    // The client the request counts against (its share of the body
    // allowance and of the connection slots); empty: the peer address.
    std::string client;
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
// the route's answer (waited for, when it comes later). For callers
// without sockets (tests).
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
    // the last one is closed; at `ServerTimeouts::finishing` the work not
    // yet begun is answered 503, and `lastAnswers` later the rest is
    // dropped. The worker threads are joined before `serve` returns.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
