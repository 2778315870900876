/*
 * Checks the evaluator of request variables by interning slots in a small table, filling a request
 * state by hand, building a context from both and comparing what each slot reads. State facts
 * changed after a read show whether a value was kept or dropped, so the order of reads, sets and
 * invalidations within a test is part of what it checks. The context borrows its table, maps,
 * header maps and texts, which is why the tests keep these in locals declared before it. The last
 * tests cover log escaping and the joining of upstream attempts, where only the rendered log line
 * needs a context.
 */
#include "morv_engine/vars.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_engine::vars {
namespace {

using morv_ir::IpAddr;
using morv_ir::SocketAddr;
using morv_ir::pattern::CaptureRange;
using morv_ir::var::Intrinsic;
using morv_ir::var::MapRef;
using morv_ir::var::VarKind;

// `value()` unwraps the result of the table's `intern`, so a name that cannot be interned stops
// the test here instead of handing a wrong slot to the checks that follow.
VarRef intern(VarTable& t, std::string_view name, VarKind kind) {
  return t.intern(name, std::move(kind)).value();
}

// Parts mix literal text and slots, so a braced list such as `{"[", uri, "]"}` reads in the order
// it is rendered.
Template tpl(std::vector<morv_ir::var::TemplatePart> parts) { return Template(std::move(parts)); }

TEST(VarContext, IntrinsicFormats) {
  headers::HeaderMap req;
  req.append("X-Forwarded-For", "10.0.0.1");
  // The control byte keeps this value out of the joined forwarding list expected below, while the
  // values before and after it stay in order. The differing case of the name shows that all three
  // lines count as one header.
  req.append("x-forwarded-for", "bad\x01");
  req.append("X-Forwarded-For", "10.0.0.2, 10.0.0.3");

  RequestState st;
  st.request_length = 321;
  st.connection = 7;
  st.uri = "/a/b";
  st.args = "x=1";
  st.client = SocketAddr(IpAddr::v4(192, 168, 1, 200), 5555);
  st.method = "GET";
  st.request_uri = "/a/b?x=1";
  st.headers = &req;
  st.host = "example.com";
  st.server_name = "srv.test";
  st.scheme = "https";
  st.protocol = "HTTP/1.1";
  st.body_bytes_sent = 42;
  st.request_time_ms = 61005;
  st.upstream_addr = "1.2.3.4:80, 1.2.3.5:80";
  st.upstream_cache_status = "HIT";
  // 1234567 ms is 1234 s and 567 ms after the epoch. 1234 s is 20 minutes and 34 seconds, hence
  // 00:20:34 in both date forms and "1234.567" for `Msec`; the date forms drop the milliseconds.
  st.time_ms = 1234567;
  st.server_port = 8443;
  st.server_addr = IpAddr::v4(127, 0, 0, 1);

  struct Case {
    Intrinsic which;
    std::string expected;
  };
  // The position of a row is also its slot number, so rows may be added or moved freely but no
  // intrinsic may appear twice. Facts left unset read as empty, except the status, which reads
  // "0". The binary address is written as one UTF-8 character per address byte: 192 becomes C3 80
  // and 168 becomes C2 A8, while 1 stays a single byte.
  const Case cases[] = {
      {Intrinsic::Uri, "/a/b"},
      {Intrinsic::RequestUri, "/a/b?x=1"},
      {Intrinsic::Args, "x=1"},
      {Intrinsic::RequestMethod, "GET"},
      {Intrinsic::Scheme, "https"},
      {Intrinsic::Host, "example.com"},
      {Intrinsic::ServerName, "srv.test"},
      {Intrinsic::ServerPort, "8443"},
      {Intrinsic::RemoteAddr, "192.168.1.200"},
      {Intrinsic::RemotePort, "5555"},
      {Intrinsic::Status, "0"},
      {Intrinsic::BodyBytesSent, "42"},
      {Intrinsic::RequestTime, "61.005"},
      {Intrinsic::DocumentRoot, ""},
      {Intrinsic::UpstreamAddr, "1.2.3.4:80, 1.2.3.5:80"},
      {Intrinsic::UpstreamStatus, ""},
      {Intrinsic::UpstreamCacheStatus, "HIT"},
      {Intrinsic::Request, "GET /a/b?x=1 HTTP/1.1"},
      {Intrinsic::TimeLocal, "01/Jan/1970:00:20:34 +0000"},
      {Intrinsic::TimeIso8601, "1970-01-01T00:20:34+00:00"},
      {Intrinsic::ServerProtocol, "HTTP/1.1"},
      {Intrinsic::RequestLength, "321"},
      {Intrinsic::BytesSent, ""},
      {Intrinsic::Connection, "7"},
      {Intrinsic::ConnectionRequests, ""},
      {Intrinsic::Msec, "1234.567"},
      {Intrinsic::ProxyAddXForwardedFor, "10.0.0.1, 10.0.0.2, 10.0.0.3, 192.168.1.200"},
      {Intrinsic::BinaryRemoteAddr, "\xC3\x80\xC2\xA8\x01\xC3\x88"},
      {Intrinsic::ServerAddr, "127.0.0.1"},
      {Intrinsic::Https, "on"},
      {Intrinsic::MorvVersion, "0.2.0"},
  };
  VarTable table;
  // Interning in row order into an empty table gives row i the slot i, which the reading loop
  // relies on when it builds its `VarRef` from the index.
  for (const Case& c : cases) intern(table, morv_ir::var::name(c.which), c.which);
  VarContext ctx = VarContext::with_maps(table, {}, st);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ctx.get(VarRef{static_cast<std::uint16_t>(i)}), cases[i].expected)
        << morv_ir::var::name(cases[i].which);
  }
}

TEST(VarContext, TimeAndAddressForms) {
  EXPECT_EQ(format_ms(0), "0.000");
  // The milliseconds are padded to three digits: 5 gives "0.005", not "0.5", and 61005 splits into
  // 61 and 005.
  EXPECT_EQ(format_ms(5), "0.005");
  EXPECT_EQ(format_ms(1234), "1.234");
  EXPECT_EQ(format_ms(61005), "61.005");
  EXPECT_EQ(format_msec(1234567), "1234.567");
  EXPECT_EQ(format_msec(0), "0.000");

  VarTable t;
  const VarRef local = intern(t, "time_local", Intrinsic::TimeLocal);
  const VarRef iso = intern(t, "time_iso8601", Intrinsic::TimeIso8601);
  const VarRef host = intern(t, "host", Intrinsic::Host);
  const VarRef https = intern(t, "https", Intrinsic::Https);
  const VarRef remote = intern(t, "remote_addr", Intrinsic::RemoteAddr);
  const VarRef binary = intern(t, "binary_remote_addr", Intrinsic::BinaryRemoteAddr);
  const VarRef xff = intern(t, "proxy_add_x_forwarded_for", Intrinsic::ProxyAddXForwardedFor);

  // No start time is set, so `time_ms` stays 0 and both date forms show the epoch itself.
  RequestState st;
  st.server_name = "fallback.test";
  st.scheme = "HTTPS";
  st.client = SocketAddr(IpAddr::parse("2001:db8::1").value(), 1);
  VarContext ctx = VarContext::with_maps(t, {}, st);
  EXPECT_EQ(ctx.get(local), "01/Jan/1970:00:00:00 +0000");
  EXPECT_EQ(ctx.get(iso), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(ctx.get(host), "fallback.test");  // no Host name: the server name
  EXPECT_EQ(ctx.get(https), "");              // only the exact scheme "https"
  EXPECT_EQ(ctx.get(remote), "2001:db8::1");
  // Sixteen address bytes are expected: 20 01 0D B8, eleven zeros and 01. B8 lies above 7F and so
  // takes two bytes, C2 B8, which makes the first piece five bytes long. The zeros are built by
  // count because a plain C string would end at the first one.
  EXPECT_EQ(ctx.get(binary),
            std::string("\x20\x01\x0D\xC2\xB8", 5) + std::string(11, '\0') + "\x01");
  EXPECT_EQ(ctx.get(xff), "2001:db8::1");  // no header: the client address alone
}

TEST(VarContext, HeadersArgsAndCookies) {
  headers::HeaderMap req;
  req.append("X-Real-Thing", "first");
  req.append("x-real-thing", "second");
  req.append("X-Bin", "caf\xC3\xA9");
  // The header is split at ";", blanks around each piece are trimmed, and the first "=" then ends
  // the key. "c=x=y" therefore gives "x=y" for c, and " a=1 " gives "1" for a.
  req.append("Cookie", " a=1 ;  b = 2;c=x=y; flag ;d=");
  req.append("Cookie", "e=5");
  headers::HeaderMap sent;
  // Date and Server are present in the map, yet their slots are expected to read empty;
  // Content-Type shows that other response headers do come through.
  sent.append("Date", "Mon, 14 Dec 2026 00:00:00 GMT");
  sent.append("Server", "morv");
  sent.append("Content-Type", "text/html");

  VarTable t;
  struct Case {
    VarKind kind;
    std::string expected;
  };
  const Case cases[] = {
      {VarKind::Header{"x_real_thing"}, "first"},  // "_" reads as "-"; repeats are not joined
      {VarKind::Header{"X-REAL-THING"}, "first"},
      {VarKind::Header{"x-bin"}, ""},  // not visible ASCII
      {VarKind::Header{"missing"}, ""},
      {VarKind::SentHeader{"content-type"}, "text/html"},
      {VarKind::SentHeader{"date"}, ""},
      {VarKind::SentHeader{"Server"}, ""},
      {VarKind::Arg{"a"}, "1"},
      {VarKind::Arg{"flag"}, ""},  // no "="
      {VarKind::Arg{"enc"}, "%20x"},
      {VarKind::Arg{"b"}, "2=3"},
      {VarKind::Arg{"A"}, ""},
      {VarKind::Arg{"zz"}, ""},
      {VarKind::Cookie{"a"}, "1"},
      {VarKind::Cookie{"b"}, ""},  // key is "b " after the split
      {VarKind::Cookie{"c"}, "x=y"},
      {VarKind::Cookie{"d"}, ""},
      {VarKind::Cookie{"e"}, ""},  // only the first Cookie header counts
      {VarKind::Assigned{}, ""},
      {VarKind::Unknown{}, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The name only has to be unique so that each row gets its own slot; what the slot reads is
    // decided by its kind.
    intern(t, "v" + std::to_string(i), cases[i].kind);
  }
  RequestState st;
  st.headers = &req;
  st.sent_headers = &sent;
  // The first of two equal names wins, so a reads "1" and not "9". Values stay percent-encoded,
  // names are matched with their case, and only the first "=" splits, giving "2=3" for b.
  st.args = "a=1&flag&enc=%20x&b=2=3&a=9";
  VarContext ctx = VarContext::with_maps(t, {}, st);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ctx.get(VarRef{static_cast<std::uint16_t>(i)}), cases[i].expected)
        << cases[i].kind.name() << " case " << i;
  }

  // Response headers not known yet read as empty.
  st.sent_headers = nullptr;
  // A second context is needed because the first one holds its own copy of the state and does not
  // see the change to `st`. Slot 4 is the content-type row, which read "text/html" before.
  VarContext before = VarContext::with_maps(t, {}, st);
  EXPECT_EQ(before.get(VarRef{4}), "");
}

TEST(VarContext, CacheAndInvalidation) {
  morv_ir::var::MapTable by_uri;
  VarTable t;
  const VarRef uri = intern(t, "uri", Intrinsic::Uri);
  const VarRef args = intern(t, "args", Intrinsic::Args);
  const VarRef root = intern(t, "document_root", Intrinsic::DocumentRoot);
  const VarRef mapped = intern(t, "m", VarKind::Mapped{MapRef{0}});
  const VarRef script = intern(t, "fastcgi_script_name", Intrinsic::FastCgiScriptName);
  const VarRef cap1 = intern(t, "1", VarKind::Capture{1});
  const VarRef cap2 = intern(t, "2", VarKind::Capture{2});
  by_uri.input = uri;
  by_uri.exact = {{"/old", "was-old"}, {"/new", "is-new"}};
  // The vector copies the map table, so its input and entries must be filled in before this line.
  // The context keeps only a span over the vector, which has to live as long as the context.
  const std::vector<morv_ir::var::MapTable> maps = {by_uri};

  RequestState st;
  st.uri = "/old";
  st.args = "q";
  VarContext ctx = VarContext::with_maps(t, maps, st);
  EXPECT_EQ(ctx.get(mapped), "was-old");

  // Stored values survive changes of the facts until their slot is invalidated.
  ctx.state.uri = "/new";
  ctx.state.args = "r";
  ctx.state.document_root = "/srv";
  // The URI slot was never read directly before this line. Evaluating the map read it as the map's
  // input and stored "/old", which now hides the changed fact.
  EXPECT_EQ(ctx.get(uri), "/old");
  ctx.set(args, "assigned");
  EXPECT_EQ(ctx.get(args), "assigned");

  EXPECT_FALSE(ctx.uri_changed);
  ctx.invalidate_uri_dependent();
  EXPECT_TRUE(ctx.uri_changed);
  EXPECT_EQ(ctx.get(uri), "/new");
  EXPECT_EQ(ctx.get(root), "/srv");
  EXPECT_EQ(ctx.get(mapped), "was-old");  // maps keep the value computed before
  // Arguments do not count as derived from the URI, so an assigned value survives the URI's
  // invalidation.
  EXPECT_EQ(ctx.get(args), "assigned");

  ctx.set(script, "overridden");
  // A new split drops the values derived from the old one, including one placed there by `set`.
  ctx.set_fastcgi({"/index.php", "/info"});
  EXPECT_EQ(ctx.get(script), "/index.php");

  // Captures: a non-participating group and a missing group read as empty.
  ctx.set_captures("xb", {CaptureRange{1, 2}, std::nullopt, CaptureRange{1, 2}});
  // Index 0 is the whole match, so group 1 is the `nullopt` entry, and group 2 is the range from 1
  // up to but not including 2 of "xb", which is "b".
  EXPECT_EQ(ctx.get(cap1), "");
  EXPECT_EQ(ctx.get(cap2), "b");
  ctx.set_captures("", {});
  EXPECT_EQ(ctx.get(cap2), "");

  // Slots outside the table are empty and never stored.
  ctx.set(VarRef{999}, "x");
  EXPECT_EQ(ctx.get(VarRef{999}), "");
  // The cache has one entry per table slot and does not grow for a slot number beyond the table.
  EXPECT_EQ(ctx.values.size(), t.len());

  ctx.set_location_prefix_valid(false);
  EXPECT_FALSE(ctx.location_prefix_valid);
}

TEST(VarContext, RequestTextsAndCapturesReadWithoutCopies) {
  // Values read straight from the request or the capture subject still give way to a `set`, and
  // captures follow the latest match.
  VarTable t;
  const VarRef scheme = intern(t, "scheme", Intrinsic::Scheme);
  const VarRef cap1 = intern(t, "1", VarKind::Capture{1});
  RequestState st;
  st.scheme = "http";
  VarContext ctx = VarContext::with_maps(t, {}, st);
  EXPECT_EQ(ctx.get(scheme), "http");
  ctx.set(scheme, "https");
  EXPECT_EQ(ctx.get(scheme), "https");
  ctx.set_captures("ab", {CaptureRange{0, 2}, CaptureRange{1, 2}});
  EXPECT_EQ(ctx.get(cap1), "b");
  // An assigned capture value holds only until the next match: the second `set_captures` drops it,
  // and group 1 then reads the first byte of "cd".
  ctx.set(cap1, "set");
  EXPECT_EQ(ctx.get(cap1), "set");
  ctx.set_captures("cd", {CaptureRange{0, 2}, CaptureRange{0, 1}});
  EXPECT_EQ(ctx.get(cap1), "c");
}

TEST(VarContext, CapturesOfTheUriOutliveItsReplacement) {
  // Captures taken from the URI read it in place; replacing the URI must leave them reading the
  // text they came from, however often it changes afterwards.
  VarTable t;
  const VarRef cap1 = intern(t, "1", VarKind::Capture{1});
  const VarRef uri = intern(t, "uri", Intrinsic::Uri);
  const auto api =
      morv_ir::pattern::Pattern::create("^/api/(.*)$", false, morv_ir::pattern::Dialect::Pcre)
          .value();
  RequestState st;
  st.uri = "/api/users/42/profile";
  VarContext ctx = VarContext::with_maps(t, {}, st);
  // Asserted rather than expected, because the steps below mean nothing without captures. Group 1
  // covers positions 5 to 21 of the URI, which is "users/42/profile".
  ASSERT_TRUE(ctx.capture_uri(api));
  EXPECT_EQ(ctx.get(cap1), "users/42/profile");
  // The new URI is built as a string of its own before the old one is replaced, since the captured
  // text is still a view into the old URI. Were the ranges applied to the new text, which is one
  // byte shorter in front, group 1 would start at "sers".
  ctx.replace_uri("/v1/" + std::string(ctx.get(cap1)));
  EXPECT_EQ(ctx.get(uri), "/v1/users/42/profile");
  EXPECT_EQ(ctx.get(cap1), "users/42/profile");
  // After the first replacement the captures read the text handed over to them, so a second one
  // must leave that text alone instead of storing the current URI over it.
  ctx.replace_uri("/elsewhere/entirely/and/longer/than/before");
  EXPECT_EQ(ctx.get(cap1), "users/42/profile");

  // A later match of the URI takes over, and a failed one leaves no captures.
  ctx.replace_uri("/api/next");
  ASSERT_TRUE(ctx.capture_uri(api));
  EXPECT_EQ(ctx.get(cap1), "next");
  ctx.replace_uri("/other");
  // Replacing the URI alone would have kept "next" readable; it is the failed match that clears
  // the captures.
  EXPECT_FALSE(ctx.capture_uri(api));
  EXPECT_EQ(ctx.get(cap1), "");
}

TEST(VarContext, SlotListsFollowATableThatGrew) {
  // Slot lists built before the table gained slots must not be used for it: the new capture,
  // URI-dependent and header slots still follow their invalidations and names.
  VarTable t;
  const VarRef uri = intern(t, "uri", Intrinsic::Uri);
  // The lists are built while the table holds one slot, and three more follow, so their recorded
  // length no longer equals the table's when the context is made.
  const SlotLists lists = SlotLists::of(t);
  const VarRef cap1 = intern(t, "1", VarKind::Capture{1});
  const VarRef root = intern(t, "document_root", Intrinsic::DocumentRoot);
  const VarRef agent = intern(t, "http_user_agent", VarKind::Header{"user_agent"});
  const morv_engine::headers::HeaderMap request_headers{{"User-Agent", "probe/1"}};
  RequestState st;
  st.uri = "/a";
  st.headers = &request_headers;
  VarContext ctx = VarContext::with_maps(t, {}, st, lists);
  ctx.set_captures("ab", {CaptureRange{0, 2}, CaptureRange{1, 2}});
  EXPECT_EQ(ctx.get(cap1), "b");
  // With the stale lists, which know of no capture slot, this assigned value would outlive the
  // next `set_captures` and the check for "c" would fail.
  ctx.set(cap1, "set");
  ctx.set_captures("cd", {CaptureRange{0, 2}, CaptureRange{0, 1}});
  EXPECT_EQ(ctx.get(cap1), "c");
  // Read once while still empty, so that a value wrongly kept from here would show after the
  // invalidation.
  EXPECT_EQ(ctx.get(root), "");
  ctx.state.document_root = "/srv";
  ctx.invalidate_uri_dependent();
  EXPECT_EQ(ctx.get(root), "/srv");
  EXPECT_EQ(ctx.get(uri), "/a");
  EXPECT_EQ(ctx.get(agent), "probe/1");
}

TEST(VarContext, MapsAndTheirDepthLimit) {
  VarTable t;
  const VarRef self = intern(t, "self", VarKind::Mapped{MapRef{0}});
  const VarRef dangling = intern(t, "dangling", VarKind::Mapped{MapRef{7}});
  const VarRef host = intern(t, "host", Intrinsic::Host);
  const VarRef by_host = intern(t, "by_host", VarKind::Mapped{MapRef{1}});

  // Each level maps the value of the level below it to the next number.
  morv_ir::var::MapTable counter;
  // The map takes its own slot as input, so each evaluation asks for the same slot again until the
  // depth limit answers with the empty text. That maps to "1", and each level on the way out adds
  // one, which gives "16" at the outermost.
  counter.input = self;
  counter.exact.emplace("", "1");
  // The entries run well past the limit, so the result is decided by the depth and not by the
  // table running out.
  for (int i = 1; i < 40; ++i) counter.exact.emplace(std::to_string(i), std::to_string(i + 1));
  morv_ir::var::MapTable hosts;
  hosts.input = host;
  hosts.hostnames = true;
  hosts.exact.emplace("shop.a.test", "exact");
  // This suffix matches "Shop.A.TEST" as well; the expected "exact" shows that an exact entry goes
  // first and that host names are compared without regard to case.
  hosts.suffix = {{".a.test", "suffix"}};
  hosts.default_value = "default";
  const std::vector<morv_ir::var::MapTable> maps = {counter, hosts};

  RequestState st;
  st.host = "Shop.A.TEST";
  VarContext ctx = VarContext::with_maps(t, maps, st);
  // Sixteen levels map; the seventeenth yields the empty text.
  EXPECT_EQ(ctx.get(self), "16");
  // The depth must return to zero after a limited evaluation, or later maps in the same request
  // would start with fewer levels left.
  EXPECT_EQ(ctx.map_depth, 0u);
  EXPECT_EQ(ctx.get(dangling), "");
  EXPECT_EQ(ctx.get(by_host), "exact");

  st.host = "other.test";
  VarContext other = VarContext::with_maps(t, maps, st);
  EXPECT_EQ(other.get(by_host), "default");
}

TEST(VarContext, RenderTemplates) {
  VarTable t;
  const VarRef uri = intern(t, "uri", Intrinsic::Uri);
  const VarRef user = intern(t, "user", VarKind::Unknown{});
  RequestState st;
  st.uri = "/p";
  VarContext ctx = VarContext::with_maps(t, {}, st);
  EXPECT_EQ(ctx.render(Template::literal("plain")), "plain");
  EXPECT_EQ(ctx.render(Template()), "");
  // An unknown variable and a slot outside the table both render as nothing, and the literals
  // around them stay in place.
  EXPECT_EQ(ctx.render(tpl({"[", uri, "|", user, "|", VarRef{500}, "]"})), "[/p||]");
  // `render_into` appends, so text already in the buffer stays in front.
  std::string buf = "keep:";
  ctx.render_into(tpl({uri, uri}), buf);
  EXPECT_EQ(buf, "keep:/p/p");
}

TEST(LogEscaping, Table) {
  struct Case {
    std::string_view value;
    std::string_view plain;  // Default
    std::string_view json;
    std::string_view none;
  };
  // Default writes quotes, backslashes, control bytes and bytes from 7F up as \xHH. None still
  // does so for control bytes and 7F, so a line break in a value cannot split the log line. Json
  // keeps valid UTF-8 and writes a stray byte with a doubled backslash, which a JSON reader turns
  // back into the text \xFF. The split literal keeps the "b" from being read as another hex digit,
  // and the explicit length keeps the leading zero byte.
  const Case cases[] = {
      {"abc 123", "abc 123", "abc 123", "abc 123"},
      {"a\tb", "a\\x09b", "a\\tb", "a\\x09b"},
      {"say \"hi\"", "say \\x22hi\\x22", "say \\\"hi\\\"", "say \"hi\""},
      {"back\\slash", "back\\x5Cslash", "back\\\\slash", "back\\slash"},
      {"caf\xC3\xA9", "caf\\xC3\\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x08\x0A\x0C\x0D", "\\x08\\x0A\\x0C\\x0D", "\\b\\n\\f\\r", "\\x08\\x0A\\x0C\\x0D"},
      {std::string_view("\x00\x01\x1F", 3), "\\x00\\x01\\x1F", "\\u0000\\u0001\\u001F",
       "\\x00\\x01\\x1F"},
      {"a\x7F\x7F"
       "b",
       "a\\x7F\\x7Fb", "a\\u007F\\u007Fb", "a\\x7F\\x7Fb"},
      // Not UTF-8 (a lone byte, a sequence cut short, a surrogate): each such byte as text.
      {"\xFF/\xC3/\xED\xA0\x80\xC3\xA9", "\\xFF/\\xC3/\\xED\\xA0\\x80\\xC3\\xA9",
       "\\\\xFF/\\\\xC3/\\\\xED\\\\xA0\\\\x80\xC3\xA9", "\xFF/\xC3/\xED\xA0\x80\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string out;
    escape_log_value(c.value, LogEscape::Default, out);
    EXPECT_EQ(out, c.plain);
    out.clear();
    escape_log_value(c.value, LogEscape::Json, out);
    EXPECT_EQ(out, c.json);
    // The function appends, so the buffer is emptied between the first two modes, and here it
    // starts with a byte that has to survive.
    out = "x";
    escape_log_value(c.value, LogEscape::None, out);
    EXPECT_EQ(out, "x" + std::string(c.none));
  }
}

TEST(LogEscaping, RenderLogLine) {
  VarTable t;
  const VarRef uri = intern(t, "uri", Intrinsic::Uri);
  const VarRef empty = intern(t, "upstream_addr", Intrinsic::UpstreamAddr);
  RequestState st;
  st.uri = "/a\"b";
  VarContext ctx = VarContext::with_maps(t, {}, st);
  // Only the values are escaped; the literal parts, including the backslash and quote in the last
  // one, appear unchanged in all three modes.
  const Template format = tpl({"\"", uri, "\" ", empty, " \"lit\\\""});
  std::string line = "stale content";
  ctx.render_log_into(format, LogEscape::Default, line);
  // An empty value is written as "-" in the Default mode, whereas the Json and None lines below
  // leave nothing between the two spaces.
  EXPECT_EQ(line, "\"/a\\x22b\" - \"lit\\\"");
  ctx.render_log_into(format, LogEscape::Json, line);
  EXPECT_EQ(line, "\"/a\\\"b\"  \"lit\\\"");
  ctx.render_log_into(format, LogEscape::None, line);
  EXPECT_EQ(line, "\"/a\"b\"  \"lit\\\"");
}

TEST(JoinUpstreamField, Groups) {
  using Groups = std::vector<std::vector<std::string>>;
  const auto same = [](const std::string& s) { return s; };
  EXPECT_EQ(join_upstream_field(Groups{{"a", "b"}, {"c"}}, same), "a, b : c");
  // Empty groups add no separator, wherever they stand: " : " is written only when a later group
  // has a first attempt to add and some text exists already.
  EXPECT_EQ(join_upstream_field(Groups{{}, {"a"}, {}, {"b", "c"}}, same), "a : b, c");
  // With no attempt at all the result is `nullopt` and not an empty string, so a caller can tell
  // the two apart.
  EXPECT_EQ(join_upstream_field(Groups{{}, {}}, same), std::nullopt);
  EXPECT_EQ(join_upstream_field(Groups{}, same), std::nullopt);
  // One group of two attempts, so they are joined with ", ". The elements are numbers, which works
  // because `format` turns each into text before it is appended.
  const std::vector<std::vector<int>> statuses = {{502, 200}};
  EXPECT_EQ(join_upstream_field(statuses, [](int s) { return std::to_string(s); }), "502, 200");
}

}  // namespace
}  // namespace morv_engine::vars
