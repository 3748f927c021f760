// The HTTP/1.1 listener on the loopback address: accepts connections and
// runs each one's request loop with the service's time-outs, handing every
// request to the Web handler.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <memory>

class Web;

struct ServerTimeouts {
    std::chrono::milliseconds headers{4000};    // reading the request headers
    std::chrono::milliseconds request{10000};   // reading the whole request, body included
    std::chrono::milliseconds response{12000};  // writing the answer, from the end of the headers
    std::chrono::milliseconds idle{30000};      // between two requests of a kept-alive connection
};

inline constexpr std::size_t requestBodyLimit = 2 * 1024 * 1024;

class HttpServer {
public:
    HttpServer();
    ~HttpServer();

    // Binds the listener on 127.0.0.1:port. The error text is the system's.
    Status bind(unsigned short port);
    void close();

    // Serves until serving fails; returns that failure.
    Status serve(const Web& web, ServerTimeouts timeouts = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};
