// The HTTP/1.1 server beneath both programs: it accepts connections, reads
// each request within its deadlines and size bounds, and hands it to the
// program's HttpHandler. It knows no route and no program.
#pragma once

#include "common/result.hpp"
#include "http/message.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct ServerTimeouts {
    std::chrono::milliseconds headers{4000};    // reading the request headers
    std::chrono::milliseconds request{10000};   // reading the whole request, body included
    std::chrono::milliseconds response{12000};  // writing the answer, from the end of the headers
    std::chrono::milliseconds idle{30000};      // between two requests of a kept-alive connection
};

struct ServerSettings {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal: "0.0.0.0", "::"
    unsigned short port = 0;            // 0: any free port (see HttpServer::port)
    ServerTimeouts timeouts;
    std::size_t bodyLimit = 2 * 1024 * 1024;
    // Request line and headers together. A chunk-size line or the trailer
    // of a chunked body is cut off at 64 KiB beyond it.
    std::size_t headerLimit = 8 * 1024;
    // Open connections at most; lowered further when the descriptor limit
    // would not leave room for the program's own files and sockets. At the
    // cap, the connection idle longest is closed to make room.
    std::size_t connectionLimit = 512;
    int connectionThreads = 2;
    // Threads for the handlers that may wait (see HttpHandler::waits).
    int workerThreads = 2;
};

// What a program supplies to the server. Called from several threads at
// once, so it must be safe to call concurrently.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;

    // Looks at a request whose headers are in and whose body is not yet
    // read (`body` empty). An answer refuses the request: it is sent without
    // reading the body, and a connection with a body announced is closed.
    virtual std::optional<Response> screen(const Request& head) const {
        (void)head;
        return std::nullopt;
    }

    // Whether answering may wait on the disk or other slow work. Such
    // requests run on the server's worker threads, so that a slow disk never
    // holds up the connection threads and the answers served there.
    virtual bool waits(const Request& req) const {
        (void)req;
        return false;
    }

    // The answer to a complete request. `req.bodyTooLarge` tells that the
    // body went past the limit (the connection is closed after the answer).
    virtual Response handle(const Request& req) const = 0;
};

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

private:
    struct State;
    std::unique_ptr<State> state_;
};
