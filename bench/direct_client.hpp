#pragma once
// The floor: an MCP client that talks to the app itself, over one keep-alive
// HTTP/1.1 connection, with plain blocking Beast calls. It sends the same
// headers the connector sends and reads answers the way a lean client would:
// the body lands in one buffer, event-stream lines are handed out as soon as
// the read that completes them returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace bench {

class DirectClient {
public:
    // Connects at once (one TCP connection for the client's whole life).
    explicit DirectClient(unsigned short port);

    // Called with each JSON-RPC message of an answer and the time the read
    // that completed it returned: the whole body for a JSON answer, each
    // "data:" payload for an event stream.
    using OnMessage = std::function<void(std::string_view message, std::int64_t readNs)>;

    // POSTs one message and reads the answer to its end; returns the status.
    int post(std::string_view body, const OnMessage& onMessage);
    // POSTs one message and returns the answer's body as text (for set-up).
    std::string postText(std::string_view body);

    // Sends all of `requests` (already built with request()) while reading
    // `count` answers: HTTP/1.1 pipelining on the one connection.
    void pipeline(const std::string& requests, std::size_t count);
    // The wire bytes of one POST of `body`, as post() sends it.
    std::string request(std::string_view body) const;

    // "initialize" and "notifications/initialized": opens a session.
    void openSession();
    // Sends its requests in a session another client opened.
    void joinSession(const std::optional<std::string>& session) { session_ = session; }

    const std::optional<std::string>& session() const { return session_; }
    // When the first byte of the last answer's body was read.
    std::int64_t firstBodyNs() const { return firstBody_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    unsigned short port_;
    std::optional<std::string> session_;
    std::unique_ptr<char[]> body_;
    std::size_t bodyCapacity_ = 0;
    std::int64_t firstBody_ = 0;
};

}  // namespace bench
