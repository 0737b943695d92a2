#include "platform/http_request_head.hpp"

#include <string_view>

namespace velmorant {

namespace http = boost::beast::http;

bool headersAreSafe(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return false;
    }
    return true;
}

// Built here because Beast's serializer walks a deep buffer sequence on every
// write, which cost more than the rest of a small message's relay.
std::string requestHead(const HttpRequest& request, unsigned short port) {
    const auto method = http::to_string(request.method);
    std::size_t size = 64 + request.target.size();
    for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
    std::string head;
    head.reserve(size);
    head.append(method.data(), method.size()).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    // Values go out byte for byte, blanks at either end included: an event id
    // must come back exactly as the app gave it, and a token as configured.
    for (const auto& [name, value] : request.headers) head.append(name).append(": ").append(value).append("\r\n");
    const bool takesBody = request.method == http::verb::post || request.method == http::verb::put ||
                           request.method == http::verb::options;
    if (!request.body.empty() || takesBody)
        head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    head.append("\r\n");
    return head;
}

}  // namespace velmorant
