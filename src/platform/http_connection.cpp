#include "platform/http_connection.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace velmorant {

namespace asio = boost::asio;
using boost::system::error_code;

bool readyForReuse(asio::ip::tcp::socket& socket) {
    // A peek that never waits: nothing to read is the one good answer. No
    // byte at all means the app closed the connection while it sat idle, and
    // bytes are ones that belong to no request of ours.
    char byte = 0;
    const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::size_t sendNow(asio::ip::tcp::socket& socket, const RequestBuffers& message, error_code& ec) {
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    const std::size_t sent = ec ? 0 : socket.send(message, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return sent;
}

bool statusLineBelow400(std::string_view head) {
    // "HTTP/1.1 200 OK" and its line end: the code is the three digits after
    // the version and one space.
    const auto end = head.find('\n');
    if (end == std::string_view::npos) return false;
    const std::string_view line = head.substr(0, end);
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[8] != ' ') return false;
    unsigned code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        code = 10 * code + static_cast<unsigned>(line[i] - '0');
    }
    return code >= 100 && code < 400;
}

std::size_t dropEmptyLines(boost::beast::flat_buffer& buffer) {
    const auto* data = static_cast<const char*>(buffer.data().data());
    const std::size_t size = buffer.size();
    std::size_t end = 0;
    while (end < size) {
        if (data[end] == '\n') {
            end += 1;
        } else if (data[end] == '\r' && end + 1 < size && data[end + 1] == '\n') {
            end += 2;
        } else {
            break;
        }
    }
    buffer.consume(end);
    return end;
}

}  // namespace velmorant
