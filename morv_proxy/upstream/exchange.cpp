#include "morv_proxy/upstream/exchange.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "morv_engine/headers.hpp"
#include "morv_proxy/upstream/response_head.hpp"

namespace morv_proxy::server {
namespace {

namespace asio = boost::asio;
using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;
using morv_engine::headers::iequals;

// Reads of the response head.
constexpr std::size_t kHeadRead = 8192;

IoError malformed() { return IoError(ErrorKind::InvalidData, "malformed upstream response"); }
IoError too_large() { return IoError(ErrorKind::InvalidData, "upstream headers too large"); }

// Fields that describe the upstream connection or that the server writes itself.
bool dropped(std::string_view name, bool head_request) {
  if (iequals(name, "content-length")) return !head_request;
  return iequals(name, "connection") || iequals(name, "date") || iequals(name, "server") ||
         iequals(name, "x-pad") || iequals(name, "transfer-encoding");
}

std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = morv_engine::headers::ascii_lower(c);
  return out;
}

// The end of the next head when the connection's buffer holds all of it; an error
// when it cannot hold a head of the allowed size.
IoResult<std::optional<std::size_t>> head_in_buffer(UpStream& conn, HeadScan& scan) {
  if (const auto end = scan.find(conn.buffer().data())) {
    // However the bytes arrived, a head longer than the limit is refused.
    if (*end > kMaxResponseHead) return std::unexpected(too_large());
    return *end;
  }
  if (conn.buffer().size() > kMaxResponseHead) return std::unexpected(too_large());
  return std::nullopt;
}

// The parsed head lives outside the coroutine frame, whose 64 field slots would otherwise be
// cleared for every exchange. It is read only between two suspensions, so one per thread serves
// every exchange of that thread; it holds views only, nothing to release.
ResponseHead& parsed_head() {
  thread_local ResponseHead head;
  return head;
}

void append_server(Response& r) { r.headers.emplace_back("server", std::string(signature())); }

}  // namespace

Response& BodyOutcome::response() noexcept {
  return std::visit([](auto& v) -> Response& { return v.response; }, value);
}

asio::awaitable<IoResult<void>> fill_to(UpStream& conn, std::size_t want, Duration period) {
  while (conn.buffer().size() < want) {
    // Asking for more than is missing shows bytes the upstream sent past the body.
    const std::size_t missing = want - conn.buffer().size();
    auto n = co_await conn.read_more(std::max(missing, kHeadRead), period);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(upstream_closed());
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<BodyOutcome>> exchange(UpStream conn, const UpstreamTimeouts& timeouts,
                                                UpstreamBody body, std::string_view head,
                                                bool head_request) {
  conn.buffer().reset();
  if (const Bytes* bytes = body.bytes()) {
    // The head and a buffered body leave in one write.
    const asio::const_buffer parts[] = {asio::buffer(head), asio::buffer(bytes->view())};
    const std::size_t count = bytes->empty() ? 1 : 2;
    auto sent = co_await conn.write(std::span(parts, count), timeouts.send);
    if (!sent) co_return std::unexpected(sent.error());
  } else {
    auto sent = co_await conn.write(asio::buffer(head), timeouts.send);
    if (!sent) co_return std::unexpected(sent.error());
    auto streamed = co_await body.write_to(conn, timeouts.send, timeouts.client_body);
    if (!streamed) co_return std::unexpected(streamed.error());
  }

  std::size_t head_end = 0;
  HeadFraming framing = HeadFraming::None;
  for (std::size_t interim = 0;; ++interim) {
    // Read here rather than in a coroutine of its own: one frame less per response.
    HeadScan scan;
    while (true) {
      auto end = head_in_buffer(conn, scan);
      if (!end) co_return std::unexpected(end.error());
      if (*end) {
        head_end = **end;
        break;
      }
      if (conn.buffer().empty()) {
        // The answer cannot be there yet: a read now would find nothing and cost a system
        // call. The other ready work goes first, which gives the upstream time to answer.
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
      auto n = co_await conn.read_more(kHeadRead, timeouts.read);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return std::unexpected(upstream_closed());
    }
    const std::string_view bytes = conn.buffer().data().substr(0, head_end);
    ResponseHead& parsed = parsed_head();
    if (parse_response_head(bytes, parsed) != HeadParse::Ok) co_return std::unexpected(malformed());
    if (parsed.status < 100) co_return std::unexpected(malformed());
    framing = framing_of(parsed, head_request);
    if (framing != HeadFraming::Interim) break;
    // A 100 Continue or 103 Early Hints head: the final head follows.
    if (interim == kMaxInterimHeads) co_return std::unexpected(malformed());
    conn.buffer().consume(head_end);
  }

  Response response;
  // What the rest needs of the head, taken before anything can suspend.
  const bool upstream_closes = parsed_head().close;
  const std::optional<std::uint64_t> declared = parsed_head().content_length;
  {
    const ResponseHead& parsed = parsed_head();
    response.status = parsed.status;
    response.headers.reserve(parsed.fields().size() + 3);
    for (const ResponseField& f : parsed.fields()) {
      if (dropped(f.name, head_request)) continue;
      response.headers.emplace_back(lower(f.name), std::string(f.value));
    }
  }

  switch (framing) {
    case HeadFraming::Upgrade:
      response.headers.emplace_back("connection", "upgrade");
      append_server(response);
      conn.buffer().consume(head_end);
      co_return BodyOutcome{BodyOutcome::Upgrade{std::move(response), std::move(conn)}};
    case HeadFraming::None: {
      append_server(response);
      // Anything after the head belongs to no response: the connection is not reused.
      const bool clean = conn.buffer().size() == head_end;
      if (upstream_closes || !clean)
        co_return BodyOutcome{BodyOutcome::Complete{std::move(response)}};
      conn.buffer().reset();
      co_return BodyOutcome{BodyOutcome::CompleteReusable{std::move(response), std::move(conn)}};
    }
    case HeadFraming::Length:
      response.headers.emplace_back("content-length", std::to_string(*declared));
      append_server(response);
      if (*declared <= kMaxFullBody) {
        const auto length = static_cast<std::size_t>(*declared);
        if (conn.buffer().size() < head_end + length) {
          auto filled = co_await fill_to(conn, head_end + length, timeouts.read);
          if (!filled) co_return std::unexpected(filled.error());
        }
        const std::string_view data = conn.buffer().data();
        response.body = Body::full(std::string(data.substr(head_end, length)));
        const bool clean = data.size() == head_end + length;
        if (upstream_closes || !clean) {
          co_return BodyOutcome{BodyOutcome::Complete{std::move(response)}};
        }
        conn.buffer().reset();
        co_return BodyOutcome{BodyOutcome::CompleteReusable{std::move(response), std::move(conn)}};
      }
      break;
    case HeadFraming::Chunked:
    case HeadFraming::UntilClose:
      append_server(response);
      break;
    case HeadFraming::Interim:
      break;
  }

  conn.buffer().consume(head_end);
  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = body_channel(executor);
  BodyOutcome::Stream stream{{}, Framing::UntilClose, 0, std::move(conn), std::move(sender), false};
  if (framing == HeadFraming::Chunked) {
    stream.framing = Framing::Chunked;
    stream.reusable = !upstream_closes;
    response.body = Body::streaming(std::move(receiver), std::nullopt);
  } else if (framing == HeadFraming::Length) {
    stream.framing = Framing::ContentLength;
    stream.length = *declared;
    stream.reusable = !upstream_closes;
    response.body = Body::streaming(std::move(receiver), stream.length);
  } else {
    response.body = Body::streaming(std::move(receiver), std::nullopt);
  }
  stream.response = std::move(response);
  co_return BodyOutcome{std::move(stream)};
}

}  // namespace morv_proxy::server
