#pragma once
// The request line and header fields of a request, as the bytes that go on
// the wire.
#include <string>

#include "platform/http_client.hpp"

namespace velmorant {

// False when a header name or value holds a line break (a pairing token
// pasted with its newline), which would end the field early and let the rest
// read as fields of its own.
bool headersAreSafe(const HttpRequest& request);

// The request line and the fields as one text: Host first, the caller's
// fields in their order with their values as given, then Content-Length when
// there is a body or the method takes one.
std::string requestHead(const HttpRequest& request, unsigned short port);

}  // namespace velmorant
