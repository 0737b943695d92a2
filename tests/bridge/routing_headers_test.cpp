#include "bridge/routing_headers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmorant {
namespace {

using Headers = std::vector<HeaderField>;

const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

// A tools/call of the stateless revision with these arguments.
std::string call(const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":)" + tool +
           R"(,"arguments":)" + arguments + "," + meta + "}}";
}

const Headers callHeaders = {
    {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "route"}};

Headers with(Headers headers, const std::vector<HeaderField>& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// The schemas after relaying `list` as the answer to a tools/list request.
ToolHeaderSchemas learned(const std::string& list, const std::string& request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})") {
    ToolHeaderSchemas schemas;
    schemas.learn(ClientMessage::from(request), R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + list + "}}");
    return schemas;
}

// One tool, "route", with a string, an integer, a boolean and a nested
// argument marked for headers, and one that is not.
const std::string routeTool = R"([{"name":"route","inputSchema":{"type":"object","properties":{
    "region":{"type":"string","x-mcp-header":"Region"},
    "count":{"type":"integer","x-mcp-header":"Count"},
    "dry":{"type":"boolean","x-mcp-header":"Dry-Run"},
    "where":{"type":"object","properties":{"zone":{"type":"string","x-mcp-header":"Zone"}}},
    "query":{"type":"string"}}}}])";

TEST(RoutingHeaders, MessagesOfTheSessionEraGetNothing) {
    const ToolHeaderSchemas none;
    for (const std::string& message : {
             std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"route"}})"),
             std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"),
             std::string(R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"_meta":{"protocolVersion":"2026-07-28"}}})"),
             std::string(R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})"),
             std::string(R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"),
             std::string(R"([{"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + meta + "}}]"),
             std::string(R"({"method":"ping","params":{)" + meta + "}"),  // not JSON: cut short
         }) {
        const auto routing = routingHeaders(message, none);
        EXPECT_FALSE(routing.stateless) << message;
        EXPECT_TRUE(routing.headers.empty()) << message;
        EXPECT_FALSE(routing.refusal) << message;
    }
}

TEST(RoutingHeaders, StandardHeadersInTheirOrder) {
    const ToolHeaderSchemas none;
    struct Case {
        std::string message;
        Headers expected;
    };
    const auto request = [](const std::string& method, const std::string& params) {
        return R"({"jsonrpc":"2.0","id":"a","method":")" + method + R"(","params":{)" + params + meta + "}}";
    };
    const Case cases[] = {
        {request("server/discover", ""), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "server/discover"}}},
        {request("tools/call", R"("name":"echo",)"),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "echo"}}},
        {request("prompts/get", R"("name":"greet",)"),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "prompts/get"}, {"Mcp-Name", "greet"}}},
        {request("resources/read", R"("name":"not this","uri":"file:///a b.txt",)"),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "resources/read"}, {"Mcp-Name", "file:///a b.txt"}}},
        {request("tasks/get", R"("taskId":"t-1",)"),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tasks/get"}, {"Mcp-Name", "t-1"}}},
        {request("tasks/cancel", R"("taskId":"t-1",)"),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tasks/cancel"}, {"Mcp-Name", "t-1"}}},
        // The member is missing or not a string: no Mcp-Name, as the SDK does.
        {request("tools/call", ""), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}}},
        {request("tools/call", R"("name":42,)"), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}}},
        {request("resources/read", R"("uri":null,)"),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "resources/read"}}},
        // Other methods never name anything.
        {request("subscriptions/listen", R"("name":"x",)"),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "subscriptions/listen"}}},
        // A notification: the version and method only.
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"name":"x",)" + meta + "}}",
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "notifications/cancelled"}}},
        // The envelope's version, whatever it names.
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})",
         {{"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "ping"}}},
        // Escaped member names are the same members.
        {R"({"jsonrpc":"2.0","id":1,"method":"tools\/call","params":{"name":"\u0065cho","_meta":{"io.modelcontextprotocol\/protocolVersion":"2026-07-28"}}})",
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "echo"}}},
    };
    for (const auto& c : cases) {
        const auto routing = routingHeaders(c.message, none);
        EXPECT_TRUE(routing.stateless) << c.message;
        EXPECT_FALSE(routing.refusal) << c.message;
        EXPECT_EQ(routing.headers, c.expected) << c.message;
    }
}

TEST(RoutingHeaders, NamesThatAreNotPlainHeaderTextAreEncoded) {
    const ToolHeaderSchemas none;
    struct Case {
        std::string jsonName;  // as JSON
        std::string header;
    };
    const Case cases[] = {
        {R"("a b\tc")", "a b\tc"},  // inner blanks stay
        {R"("Hello, 世界")", "=?base64?SGVsbG8sIOS4lueVjA==?="},
        {R"(" padded ")", "=?base64?IHBhZGRlZCA=?="},
        {R"("\ttab")", "=?base64?CXRhYg==?="},
        {R"("line1\nline2")", "=?base64?bGluZTEKbGluZTI=?="},
        {R"("a\r\nMcp-Method: x")", "=?base64?YQ0KTWNwLU1ldGhvZDogeA==?="},
        {R"("nul\u0000")", "=?base64?bnVsAA==?="},
        {R"("del\u007f")", "=?base64?ZGVsfw==?="},
        {R"("")", R"(=?base64??=)"},
        {R"("=?base64?literal?=")", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
        {R"("=?base64?=")", "=?base64?PT9iYXNlNjQ/PQ==?="},  // prefix and suffix share the "?"
        {R"("=?base64?x")", "=?base64?x"},
    };
    for (const auto& c : cases) {
        const auto message = R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":)" + c.jsonName + "," +
                             meta + "}}";
        const auto routing = routingHeaders(message, none);
        ASSERT_EQ(routing.headers.size(), 3u) << c.jsonName;
        EXPECT_EQ(routing.headers[2], (HeaderField{"Mcp-Name", c.header})) << c.jsonName;
    }
    const std::string longName(20000, 'x');
    const auto routing = routingHeaders(call("\"" + longName + "\"", "{}"), none);
    EXPECT_EQ(routing.headers.back().second, longName);
}

TEST(RoutingHeaders, AVersionOrMethodThatIsNotHeaderTextIsRefused) {
    const ToolHeaderSchemas none;
    for (const std::string_view version : {R"("2026-07-28\r\nX-Evil: 1")", R"("")", R"(" 2026-07-28")", R"("2026\u0000")",
                                      R"("2026-07-28é")"}) {
        const auto routing = routingHeaders(
            R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":)" +
                std::string(version) + "}}}",
            none);
        EXPECT_TRUE(routing.stateless) << version;
        EXPECT_TRUE(routing.headers.empty()) << version;
        EXPECT_EQ(routing.refusal.value_or(""),
                  "Not sent to Velmorant: the protocol version in _meta cannot be sent as an MCP-Protocol-Version header")
            << version;
    }
    for (const std::string_view method : {R"("tools/call\nX: 1")", R"("")", R"("pïng")", R"("ping ")"}) {
        const auto routing = routingHeaders(R"({"jsonrpc":"2.0","id":1,"method":)" + std::string(method) + R"(,"params":{)" + meta + "}}",
                                            none);
        EXPECT_TRUE(routing.headers.empty()) << method;
        EXPECT_EQ(routing.refusal.value_or(""), "Not sent to Velmorant: the method cannot be sent as an Mcp-Method header")
            << method;
    }
}

TEST(RoutingHeaders, ArgumentsMarkedForHeaders) {
    const auto schemas = learned(routeTool);
    struct Case {
        std::string arguments;
        Headers params;
    };
    const Case cases[] = {
        {R"({"region":"us-west1","count":42,"dry":true,"where":{"zone":"b"},"query":"SELECT 1"})",
         {{"Mcp-Param-Region", "us-west1"}, {"Mcp-Param-Count", "42"}, {"Mcp-Param-Dry-Run", "true"}, {"Mcp-Param-Zone", "b"}}},
        // Absent, null and non-primitive values are left out.
        {R"({"region":null,"dry":false,"where":{"zone":["b"]}})", {{"Mcp-Param-Dry-Run", "false"}}},
        {R"({"where":"flat","count":{"n":1}})", {}},
        {R"({})", {}},
        {R"([1,2])", {}},
        {R"("region")", {}},
        // Numbers as JavaScript writes them; integers beyond 2^53 - 1 are left out.
        {R"({"count":-7})", {{"Mcp-Param-Count", "-7"}}},
        {R"({"count":42.0})", {{"Mcp-Param-Count", "42"}}},
        {R"({"count":-0.0})", {{"Mcp-Param-Count", "0"}}},
        {R"({"count":1.5})", {{"Mcp-Param-Count", "1.5"}}},
        {R"({"count":0.1})", {{"Mcp-Param-Count", "0.1"}}},
        {R"({"count":1e-7})", {{"Mcp-Param-Count", "1e-7"}}},
        {R"({"count":0.000001})", {{"Mcp-Param-Count", "0.000001"}}},
        {R"({"count":1.5e-300})", {{"Mcp-Param-Count", "1.5e-300"}}},
        {R"({"count":1.5e300})", {}},  // an integer to JavaScript, beyond 2^53 - 1
        {R"({"count":9007199254740991})", {{"Mcp-Param-Count", "9007199254740991"}}},
        {R"({"count":-9007199254740991})", {{"Mcp-Param-Count", "-9007199254740991"}}},
        {R"({"count":9007199254740992})", {}},
        {R"({"count":18446744073709551615})", {}},
        {R"({"count":1e21})", {}},
        {R"({"count":123456.75})", {{"Mcp-Param-Count", "123456.75"}}},
        // A string where an integer is declared goes as the string.
        {R"({"count":"12"})", {{"Mcp-Param-Count", "12"}}},
        // Values that are not plain header text are encoded.
        {R"({"region":"Hello, 世界"})", {{"Mcp-Param-Region", "=?base64?SGVsbG8sIOS4lueVjA==?="}}},
        {R"({"region":"eu\r\nMcp-Name: other"})", {{"Mcp-Param-Region", "=?base64?ZXUNCk1jcC1OYW1lOiBvdGhlcg==?="}}},
        {R"({"region":"a\u0000b"})", {{"Mcp-Param-Region", "=?base64?YQBi?="}}},
        {R"({"region":"two words"})", {{"Mcp-Param-Region", "two words"}}},
        {R"({"region":"trailing "})", {{"Mcp-Param-Region", "=?base64?dHJhaWxpbmcg?="}}},
    };
    for (const auto& c : cases) {
        const auto routing = routingHeaders(call("\"route\"", c.arguments), schemas);
        EXPECT_FALSE(routing.refusal) << c.arguments;
        EXPECT_EQ(routing.headers, with(callHeaders, c.params)) << c.arguments;
    }
    // A long value is encoded whole, in one header.
    const std::string longValue(100000, 'v');
    auto routing = routingHeaders(call("\"route\"", R"({"region":")" + longValue + "\"}"), schemas);
    EXPECT_EQ(routing.headers.back(), (HeaderField{"Mcp-Param-Region", longValue}));
    routing = routingHeaders(call("\"route\"", R"({"region":")" + longValue + "\\n\"}"), schemas);
    EXPECT_EQ(routing.headers.back().second.size(), std::string(R"(=?base64??=)").size() + (longValue.size() + 1 + 2) / 3 * 4);
    // Another tool, or one not listed, sends only the standard headers.
    routing = routingHeaders(call("\"other\"", R"({"region":"x"})"), schemas);
    EXPECT_EQ(routing.headers.size(), 3u);
}

TEST(RoutingHeaders, NoHeaderValueCarriesALineBreakOrNul) {
    for (const std::string_view value : {"\\r", "\\n", "\\u0000", "x\\r\\ny", "\\u2028", "é", "\\t", " "}) {
        const std::string text(value);
        const auto routing =
            routingHeaders(call("\"" + text + "\"", R"({"region":")" + text + R"(","where":{"zone":")" + text + "\"}}"),
                           learned(R"([{"name":")" + text + R"(","inputSchema":{"type":"object","properties":{
                               "region":{"type":"string","x-mcp-header":"Region"}}}}])"));
        ASSERT_FALSE(routing.refusal) << value;
        for (const auto& [name, text] : routing.headers) {
            EXPECT_EQ(text.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << value << " in " << name;
        }
        EXPECT_EQ(routing.headers.size(), 4u) << value;
    }
}

TEST(ToolHeaderSchemas, InvalidDeclarationsRejectTheTool) {
    struct Case {
        std::string properties;  // the input schema's "properties"
        std::string reason;
    };
    const Case cases[] = {
        {R"({"a":{"type":"string","x-mcp-header":""}})", "a: x-mcp-header must be a non-empty string"},
        {R"({"a":{"type":"string","x-mcp-header":7}})", "a: x-mcp-header must be a non-empty string"},
        {R"({"a":{"type":"string","x-mcp-header":"Bad Name"}})", "a: x-mcp-header 'Bad Name' is not a token"},
        {R"({"a":{"type":"string","x-mcp-header":"X\r\nY"}})", "a: x-mcp-header 'X\r\nY' is not a token"},
        {R"({"a":{"type":"array","x-mcp-header":"A"}})",
         "a: x-mcp-header is only permitted on string, integer and boolean properties"},
        {R"({"a":{"x-mcp-header":"A"}})", "a: x-mcp-header is only permitted on string, integer and boolean properties"},
        {R"({"a":{"type":"string","x-mcp-header":"Same"},"b":{"type":"string","x-mcp-header":"same"}})",
         "x-mcp-header 'same' is declared twice (also as 'Same')"},
        {R"({"a":{"type":"array","items":{"type":"string","x-mcp-header":"A"}}})",
         "a.<items>: x-mcp-header is only permitted on properties reached through 'properties' alone"},
        {R"({"a":{"anyOf":[{"type":"string"},{"type":"string","x-mcp-header":"A"}]}})",
         "a.<anyOf>: x-mcp-header is only permitted on properties reached through 'properties' alone"},
    };
    for (const auto& c : cases) {
        const auto schemas = learned(R"([{"name":"t","inputSchema":{"type":"object","properties":)" + c.properties +
                                     R"(}},{"name":"fine","inputSchema":{"type":"object"}}])");
        const auto* tool = schemas.find("t");
        ASSERT_NE(tool, nullptr) << c.properties;
        EXPECT_EQ(tool->rejected.value_or(""), c.reason) << c.properties;
        ASSERT_NE(schemas.find("fine"), nullptr);
        EXPECT_FALSE(schemas.find("fine")->rejected);
        const auto routing = routingHeaders(call("\"t\"", "{}"), schemas);
        EXPECT_TRUE(routing.headers.empty());
        EXPECT_EQ(routing.refusal.value_or(""), "Not sent to Velmorant: the tool \"t\" was listed with an invalid "
                                                "x-mcp-header declaration (" + c.reason + ")");
    }
    // On the root schema itself.
    const auto schemas = learned(R"([{"name":"t","inputSchema":{"type":"object","x-mcp-header":"Root"}}])");
    EXPECT_EQ(schemas.find("t")->rejected.value_or(""),
              "<root>: x-mcp-header is only permitted on properties reached through 'properties' alone");
}

TEST(ToolHeaderSchemas, EachListReplacesTheLastAndLaterPagesAdd) {
    const auto list = [](const std::string& name, const std::string& header) {
        return R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":")" + name +
               R"(","inputSchema":{"type":"object","properties":{"a":{"type":"string","x-mcp-header":")" + header +
               R"("}}}}],"nextCursor":"2"}})";
    };
    const auto listRequest = ClientMessage::from(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const auto pageRequest = ClientMessage::from(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"2"}})");
    ToolHeaderSchemas schemas;
    schemas.learn(listRequest, list("one", "A"));
    schemas.learn(pageRequest, list("two", "B"));
    ASSERT_NE(schemas.find("one"), nullptr);
    ASSERT_NE(schemas.find("two"), nullptr);
    schemas.learn(pageRequest, list("two", "C"));
    EXPECT_EQ(schemas.find("two")->params.at(0).name, "C");
    // A new list forgets what the last one had.
    schemas.learn(listRequest, list("three", "D"));
    EXPECT_EQ(schemas.find("one"), nullptr);
    EXPECT_EQ(schemas.find("two"), nullptr);
    EXPECT_EQ(schemas.find("three")->params.at(0).path, std::vector<std::string>{"a"});

    // Lines that are not a tools/list result change nothing.
    const auto call = ClientMessage::from(R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})");
    for (const auto& [request, line] : std::vector<std::pair<ClientMessage, std::string>>{
             {call, list("four", "E")},
             {listRequest, R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"tools":[]}})"},
             {listRequest, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"no"}})"},
             {listRequest, R"({"jsonrpc":"2.0","id":1,"result":{"tools":{}}})"},
             {listRequest, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"},
         }) {
        schemas.learn(request, line);
        EXPECT_NE(schemas.find("three"), nullptr) << line;
        EXPECT_EQ(schemas.find("four"), nullptr) << line;
    }
    // Tools without a name or a schema: the nameless are skipped, the rest
    // have no header arguments.
    schemas.learn(listRequest, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"inputSchema":{}},{"name":"bare"},7]}})");
    ASSERT_NE(schemas.find("bare"), nullptr);
    EXPECT_TRUE(schemas.find("bare")->params.empty());
    EXPECT_EQ(schemas.find("three"), nullptr);
}

}  // namespace
}  // namespace velmorant
