/* The floor for any stdio-to-HTTP relay, for the benchmark only: a line from
 * standard input goes out as one POST on a kept-alive connection to the app on
 * 127.0.0.1:PORT (VELMORANT_RELAY_PORT, 48620 when unset), the JSON answer's
 * body goes to standard output as one line. Blocking calls, no event loop, no
 * checks beyond what the stand-in app needs: no discovery, no recovery, no
 * event streams, no timeouts. Run the benchmark with it in place of the
 * connector (--connector) to see what the connector's figures are measured
 * against. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static char head[64 * 1024];
static size_t headFill;  /* bytes in head[] not yet consumed */
static char session[256];

static void fail(const char* what) {
    perror(what);
    exit(1);
}

/* The value of a header in a received head, or NULL. */
static const char* findHeader(const char* text, const char* name, size_t* length) {
    const size_t nameLength = strlen(name);
    for (const char* line = strstr(text, "\r\n"); line && line[2] != '\r'; line = strstr(line + 2, "\r\n")) {
        const char* start = line + 2;
        if (strncasecmp(start, name, nameLength) == 0 && start[nameLength] == ':') {
            const char* value = start + nameLength + 1;
            while (*value == ' ') ++value;
            *length = (size_t)(strstr(value, "\r\n") - value);
            return value;
        }
    }
    return NULL;
}

int main(void) {
    const char* portText = getenv("VELMORANT_RELAY_PORT");
    const int port = portText ? atoi(portText) : 48620;
    const int app = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(app, (struct sockaddr*)&address, sizeof address) != 0) fail("connect");
    const int one = 1;
    setsockopt(app, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    char* line = NULL;
    size_t capacity = 0;
    char* body = NULL;
    size_t bodyCapacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) > 0) {
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
        if (length == 0) continue;
        char request[1024];
        const int requestLength = snprintf(request, sizeof request,
                                           "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                           "Content-Type: application/json\r\n"
                                           "Accept: application/json, text/event-stream\r\n"
                                           "%s%s%sContent-Length: %zd\r\n\r\n",
                                           port, session[0] ? "Mcp-Session-Id: " : "", session,
                                           session[0] ? "\r\n" : "", length);
        struct iovec out[2] = {{request, (size_t)requestLength}, {line, (size_t)length}};
        if (writev(app, out, 2) != requestLength + length) fail("writev");

        /* The head, then the body of stated length. */
        char* end;
        while (!(end = memmem(head, headFill, "\r\n\r\n", 4))) {
            const ssize_t got = read(app, head + headFill, sizeof head - 1 - headFill);
            if (got <= 0) fail("read");
            headFill += (size_t)got;
        }
        const size_t headLength = (size_t)(end - head) + 4;
        const char saved = head[headLength];
        head[headLength] = '\0';
        size_t valueLength = 0;
        const char* value = findHeader(head, "Content-Length", &valueLength);
        const size_t bodyLength = value ? strtoul(value, NULL, 10) : 0;
        if (!session[0] && (value = findHeader(head, "Mcp-Session-Id", &valueLength)) &&
            valueLength < sizeof session) {
            memcpy(session, value, valueLength);
            session[valueLength] = '\0';
        }
        head[headLength] = saved;
        if (bodyCapacity < bodyLength + 1) {
            bodyCapacity = bodyLength + 1;
            body = realloc(body, bodyCapacity);
            if (!body) fail("realloc");
        }
        size_t have = headFill - headLength < bodyLength ? headFill - headLength : bodyLength;
        memcpy(body, head + headLength, have);
        const size_t leftOver = headFill - headLength - have;
        memmove(head, head + headLength + have, leftOver);
        headFill = leftOver;
        while (have < bodyLength) {
            const ssize_t got = read(app, body + have, bodyLength - have);
            if (got <= 0) fail("read");
            have += (size_t)got;
        }
        if (bodyLength == 0) continue;  /* a notification's 202 */
        body[bodyLength] = '\n';
        if (write(1, body, bodyLength + 1) != (ssize_t)(bodyLength + 1)) fail("write");
    }
    return 0;
}
