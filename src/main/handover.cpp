#include "main/handover.hpp"

#include "common/identity.hpp"
#include "json/json.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Enough for any state answer; the rest of a longer body is not needed.
constexpr std::size_t answerLimit = 4 * 1024 * 1024;

bool hasSession(std::string_view body) {
    auto parsed = json::parseFirst(body);
    if (!parsed.value || parsed.value->kind != json::Value::Kind::object) return false;
    for (const auto& member : parsed.value->members)
        if (member.first == "session") return true;
    return false;
}

asio::awaitable<bool> ask(beast::tcp_stream& stream, unsigned short port) {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4(identity::listenHost), port);
    co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    http::request<http::empty_body> request(http::verb::get, "/api/state", 11);
    request.set(http::field::host, std::string(identity::listenHost) + ":" + std::to_string(port));
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(answerLimit);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // Only the start of the body counts: decide as soon as it holds a whole
    // value, even if the holder keeps the rest coming or never ends it.
    while (!parser.is_done()) {
        co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        if (hasSession(parser.get().body())) co_return true;
    }
    co_return hasSession(parser.get().body());
}

}  // namespace

bool runningCopyAnswers(unsigned short port, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    bool answered = false;
    // One deadline for the whole exchange: connect, request, answer.
    stream.expires_after(timeout);
    asio::co_spawn(io, ask(stream, port), [&](std::exception_ptr, bool yes) { answered = yes; });
    io.run();
    beast::error_code ec;
    stream.socket().close(ec);
    return answered;
}
