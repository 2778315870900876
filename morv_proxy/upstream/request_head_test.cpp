/*
 * Compares the heads from build_proxy_request with expected text byte for byte, so field order,
 * spelling and line ends all count. The small helpers build header edits, and `head` fills in the
 * rest of the input with defaults that a test overrides where it needs to. The tests cover whole
 * heads, then the interplay of edits with one fixed set of client fields, then bytes that must not
 * reach the wire as they are.
 */
#include "morv_proxy/upstream/request_head.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morv_proxy::upstream {

namespace {

using morv_engine::headers::HeaderMap;
using morv_engine::phases::HeaderEdit;

HeaderEdit set(std::string name, std::string value) {
  return HeaderEdit{HeaderEdit::Set{std::move(name), std::move(value)}};
}
HeaderEdit add(std::string name, std::string value) {
  return HeaderEdit{HeaderEdit::Add{std::move(name), std::move(value)}};
}
HeaderEdit remove(std::string name) { return HeaderEdit{HeaderEdit::Remove{std::move(name)}}; }

// The host is fixed to "backend", so a client's own host value showing up in a result would be a
// mistake. The input holds only views and references, which is fine for temporaries such as `{}`
// because the head is built before the call returns.
std::string head(const HeaderMap& headers, const std::vector<HeaderEdit>& edits,
                 std::string_view uri = "/a?b=1", std::optional<std::uint64_t> length = 0,
                 bool http11 = true, std::string_view method = "GET") {
  return build_proxy_request({.method = method,
                              .headers = headers,
                              .uri = uri,
                              .edits = edits,
                              .content_length = length,
                              .http11 = http11,
                              .host = "backend"});
}

TEST(ProxyRequestHead, GoldenHeads) {
  // Mixes fields that pass with ones that stay behind. The client's length of 12 gives way to the
  // 0 passed by `head`, and the two accept values stay separate lines in their order.
  const HeaderMap client{{"host", "example.com"},  {"user-agent", "curl/8"},
                         {"accept", "*/*"},        {"connection", "keep-alive"},
                         {"keep-alive", "300"},    {"te", "trailers"},
                         {"upgrade", "websocket"}, {"transfer-encoding", "chunked"},
                         {"content-length", "12"}, {"accept", "text/html"}};
  EXPECT_EQ(head(client, {}),
            "GET /a?b=1 HTTP/1.1\r\n"
            "host: backend\r\n"
            "user-agent: curl/8\r\n"
            "accept: */*\r\n"
            "accept: text/html\r\n"
            "content-length: 0\r\n"
            "connection: close\r\n"
            "\r\n");

  // The connection edit is skipped among the set edits and written last. Upgrade is sent although
  // a client's own would be dropped, because the hop-by-hop rule applies to client fields and not
  // to edits.
  EXPECT_EQ(head({},
                 {set("X-Real-IP", "10.0.0.1"), set("Connection", "upgrade"),
                  set("Upgrade", "websocket")},
                 "/ws", 5, false, "POST"),
            "POST /ws HTTP/1.0\r\n"
            "X-Real-IP: 10.0.0.1\r\n"
            "Upgrade: websocket\r\n"
            "host: backend\r\n"
            "content-length: 5\r\n"
            "connection: upgrade\r\n"
            "\r\n");
}

TEST(ProxyRequestHead, Edits) {
  const HeaderMap client{{"host", "example.com"}, {"x-a", "client"}, {"x-b", "client"}};
  // `connection` defaults to the line written when no edit names that field, so only the cases
  // about it set their own.
  struct Case {
    const char* name;
    std::vector<HeaderEdit> edits;
    std::string want;  // the fields between the request line and content-length
    std::string connection = "connection: close\r\n";
  };
  // Edits are matched against the whole list, not in sequence: remove("X-A") stands last and still
  // cancels the set and add before it. An empty set value still counts as replacing the client's
  // field, though no line is written for it. The explicit length 3 keeps the NUL inside the x-d
  // value.
  const Case cases[] = {
      {"set replaces the client's field",
       {set("X-A", "edit")},
       "X-A: edit\r\nhost: backend\r\nx-b: client\r\n"},
      {"add comes after the client's values",
       {add("x-a", "added")},
       "host: backend\r\nx-a: client\r\nx-b: client\r\nx-a: added\r\n"},
      {"remove drops the client field and every edit of that name",
       {set("x-a", "s"), add("x-a", "a"), remove("X-A")},
       "host: backend\r\nx-b: client\r\n"},
      {"empty set value removes without a line",
       {set("x-a", "")},
       "host: backend\r\nx-b: client\r\n"},
      {"empty host set removes both host lines",
       {set("host", "")},
       "x-a: client\r\nx-b: client\r\n"},
      {"add host is sent besides the host line",
       {add("host", "extra")},
       "host: backend\r\nx-a: client\r\nx-b: client\r\nhost: extra\r\n"},
      {"framing edits are ignored",
       {set("content-length", "99"), add("Content-Length", "98"),
        set("transfer-encoding", "chunked"), add("Transfer-Encoding", "gzip")},
       "host: backend\r\nx-a: client\r\nx-b: client\r\n"},
      {"empty connection edit leaves no connection line",
       {set("connection", "")},
       "host: backend\r\nx-a: client\r\nx-b: client\r\n",
       ""},
      {"the last connection edit decides",
       {set("connection", "upgrade"), add("connection", "keep-alive")},
       "host: backend\r\nx-a: client\r\nx-b: client\r\n",
       "connection: keep-alive\r\n"},
      {"removed connection leaves no line",
       {set("connection", "upgrade"), remove("Connection")},
       "host: backend\r\nx-a: client\r\nx-b: client\r\n",
       ""},
      {"names that are not tokens and values that break lines are not sent",
       {set("bad name", "v"), set("x-c", "a\r\nx-evil: 1"), add("x-d", std::string("a\0b", 3)),
        add("x-e", "fine"), set("x:f", "v")},
       "host: backend\r\nx-a: client\r\nx-b: client\r\nx-e: fine\r\n"},
  };
  for (const Case& c : cases) {
    const std::string want =
        "GET /a?b=1 HTTP/1.1\r\n" + c.want + "content-length: 0\r\n" + c.connection + "\r\n";
    // EXPECT_EQ lets the loop go on after a mismatch, and the case name tells which one failed.
    EXPECT_EQ(head(client, c.edits), want) << c.name;
  }
}

TEST(ProxyRequestHead, UnsafeClientFieldsAndTargets) {
  HeaderMap client;
  client.append("x-ok", "1");
  client.append("x-bad", "a\rb");
  client.append("bad name", "1");
  client.append("x-nul", std::string("a\0", 2));
  // Space, control bytes, DEL and bytes above ASCII become %XX, while the existing %20 stays as it
  // is and does not turn into %2520. Of the client's fields only x-ok passes: the others have a CR
  // or NUL in the value or a space in the name.
  EXPECT_EQ(head(client, {}, "/p a\x01\x7f%20?q=\t\xc3\xa9"),
            "GET /p%20a%01%7F%20?q=%09%C3%A9 HTTP/1.1\r\n"
            "host: backend\r\n"
            "x-ok: 1\r\n"
            "content-length: 0\r\n"
            "connection: close\r\n"
            "\r\n");
  EXPECT_TRUE(head({}, {}, "").starts_with("GET / HTTP/1.1\r\n"));
  // A streamed body of unknown length goes chunked.
  EXPECT_EQ(head({}, {}, "/up", std::nullopt, true, "PUT"),
            "PUT /up HTTP/1.1\r\nhost: backend\r\ntransfer-encoding: chunked\r\n"
            "connection: close\r\n\r\n");
  // An encoded CR LF keeps the whole target on the request line, so the text after it can't become
  // a field of its own.
  EXPECT_TRUE(
      head({}, {}, "/x\r\nHost: evil").starts_with("GET /x%0D%0AHost:%20evil HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace morv_proxy::upstream
