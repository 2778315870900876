#include "morv_proxy/upstream/exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "morv_core/pooled_frame.hpp"
#include "morv_core/yield.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_proxy/http/joined_write.hpp"
#include "morv_proxy/http/token_name.hpp"
#include "morv_proxy/upstream/response_head.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
namespace {

namespace asio = boost::asio;
using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;

// Reads of the response head.
constexpr std::size_t kHeadRead = 8192;
// The whole request went at once.
constexpr std::size_t kAllSent = static_cast<std::size_t>(-1);

IoError malformed() { return IoError(ErrorKind::InvalidData, "malformed upstream response"); }
IoError too_large() { return IoError(ErrorKind::InvalidData, "upstream headers too large"); }

// The values of the head's connection fields, which name more fields that stay behind.
auto connection_values(std::span<const ResponseField> fields) {
  return fields |
         std::views::filter([](const ResponseField& f) { return token_is(f.name, "connection"); }) |
         std::views::transform([](const ResponseField& f) { return f.value; });
}

// Fields that describe the upstream connection (hop-by-hop ones and those the head's connection
// fields name) or that the server writes itself. A switch to another protocol keeps its upgrade
// field: the client needs it, and the server adds the connection field that goes with it.
// `fields` are the head's fields, or none when it has no connection field.
bool dropped(std::string_view name, bool head_request, HeadFraming framing,
             std::span<const ResponseField> fields) {
  if (token_is(name, "content-length")) return !head_request;
  if (token_is(name, "date") || token_is(name, "server") || token_is(name, "x-pad")) return true;
  if (framing == HeadFraming::Upgrade && token_is(name, "upgrade")) return false;
  return morv_engine::http_syntax::stays_behind(name, connection_values(fields));
}

// The parsed head lives outside the coroutine frame, whose 64 field slots would otherwise be
// cleared for every exchange. It is read only between two suspensions, so one per thread serves
// every exchange of that thread; it holds views only, nothing to release.
ResponseHead& parsed_head() {
  thread_local ResponseHead head;
  return head;
}

void append_server(Response& r) { r.headers.emplace_back("server", signature()); }

// Where reading a response head stands after looking at the buffer.
enum class HeadState : std::uint8_t { NeedMore, Final, Interim, TooLarge, Malformed };

// Looks for the next head in the connection's buffer and parses it when it is all there; sets
// `head_end` and `framing` for a parsed head.
HeadState next_head(UpStream& conn, HeadScan& scan, bool head_request, std::size_t& head_end,
                    HeadFraming& framing) {
  const std::string_view data = conn.buffer().data();
  const auto end = scan.find(data);
  // However the bytes arrived, a head longer than the limit is refused.
  if (!end) return data.size() > kMaxResponseHead ? HeadState::TooLarge : HeadState::NeedMore;
  if (*end > kMaxResponseHead) return HeadState::TooLarge;
  ResponseHead& parsed = parsed_head();
  if (parse_response_head(data.substr(0, *end), parsed) != HeadParse::Ok) {
    return HeadState::Malformed;
  }
  if (parsed.status < 100) return HeadState::Malformed;
  head_end = *end;
  framing = framing_of(parsed, head_request);
  // A body whose end cannot be found could leave the rest of it to be read as the next response.
  if (framing == HeadFraming::Unreadable) return HeadState::Malformed;
  return framing == HeadFraming::Interim ? HeadState::Interim : HeadState::Final;
}

// The client response of a parsed final head and what its body still needs.
struct Settled {
  Response response;
  bool upstream_closes = false;
  std::optional<std::uint64_t> declared;
  // Set when the whole body is read within the exchange: the buffer size that holds it.
  std::optional<std::size_t> read_to;
};

Settled settle_head(HeadFraming framing, std::size_t head_end, bool head_request) {
  const ResponseHead& parsed = parsed_head();
  Settled out;
  out.upstream_closes = parsed.close;
  out.declared = parsed.content_length;
  Response& response = out.response;
  response.status = parsed.status;
  response.headers.reserve(parsed.fields().size() + 3);
  // Most heads have no connection field: they are not searched for one per field.
  const bool has_connection = std::ranges::any_of(
      parsed.fields(), [](const ResponseField& f) { return token_is(f.name, "connection"); });
  const std::span<const ResponseField> named_by =
      has_connection ? parsed.fields() : std::span<const ResponseField>();
  for (const ResponseField& f : parsed.fields()) {
    if (dropped(f.name, head_request, framing, named_by)) continue;
    // Made in place and lowered there: no temporary strings to move in.
    std::string& name = response.headers.emplace_back(f.name, f.value).first;
    for (char& c : name) c = morv_ir::ascii_lower(c);
  }
  switch (framing) {
    case HeadFraming::Upgrade:
      response.headers.emplace_back("connection", "upgrade");
      break;
    case HeadFraming::Length: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *out.declared).ptr;
      response.headers.emplace_back("content-length", std::string_view(digits, end));
      if (*out.declared <= kMaxFullBody) {
        out.read_to = head_end + static_cast<std::size_t>(*out.declared);
      }
      break;
    }
    case HeadFraming::None:
      // The answer to HEAD keeps the upstream's length, or announces none when the upstream gave
      // none (a chunked answer): an empty body would announce 0.
      if (head_request && !out.declared && parsed.status != 204 && parsed.status != 304) {
        response.body = Body::streaming(BodyReceiver{}, std::nullopt);
      }
      break;
    case HeadFraming::Chunked:
    case HeadFraming::UntilClose:
    case HeadFraming::Interim:
    case HeadFraming::Unreadable:
      break;
  }
  append_server(response);
  return out;
}

// An outcome whose response and connection are moved once, straight into their place.
template <typename Kind, typename... Parts>
BodyOutcome outcome(Parts&&... parts) {
  return BodyOutcome{
      decltype(BodyOutcome::value)(std::in_place_type<Kind>, std::forward<Parts>(parts)...)};
}

// The outcome of an exchange whose head is settled; a body read within the exchange is in the
// buffer. Takes the connection and the response.
BodyOutcome outcome_of(UpStream& conn, Settled& settled, HeadFraming framing,
                       std::size_t head_end) {
  Response& response = settled.response;
  if (framing == HeadFraming::Upgrade) {
    conn.buffer().consume(head_end);
    return outcome<BodyOutcome::Upgrade>(std::move(response), std::move(conn));
  }
  if (framing == HeadFraming::None || settled.read_to) {
    const std::string_view data = conn.buffer().data();
    const std::size_t end = settled.read_to.value_or(head_end);
    if (settled.read_to)
      response.body = Body::full(std::string(data.substr(head_end, end - head_end)));
    // Anything after the response belongs to no response: the connection is not reused.
    const bool clean = data.size() == end;
    if (settled.upstream_closes || !clean)
      return outcome<BodyOutcome::Complete>(std::move(response));
    conn.buffer().reset();
    return outcome<BodyOutcome::CompleteReusable>(std::move(response), std::move(conn));
  }

  conn.buffer().consume(head_end);
  auto [sender, receiver] = body_channel(conn.socket().get_executor());
  // The relay reads the upstream only as the client connection asks for the next piece: a
  // client that stops reading (an HTTP/2 stream whose window stays closed above all) pins no
  // upstream bytes, and the upstream is held back by its own socket instead.
  receiver.pull_on_demand();
  BodyOutcome::Stream stream{{}, Framing::UntilClose, 0, std::move(conn), std::move(sender), false};
  if (framing == HeadFraming::Chunked) {
    stream.framing = Framing::Chunked;
    stream.reusable = !settled.upstream_closes;
    response.body = Body::streaming(std::move(receiver), std::nullopt);
  } else if (framing == HeadFraming::Length) {
    stream.framing = Framing::ContentLength;
    stream.length = *settled.declared;
    stream.reusable = !settled.upstream_closes;
    response.body = Body::streaming(std::move(receiver), stream.length);
  } else {
    response.body = Body::streaming(std::move(receiver), std::nullopt);
  }
  stream.response = std::move(response);
  return BodyOutcome{std::move(stream)};
}

// The head, then a body that streams from the client.
asio::awaitable<IoResult<void>> send_streamed(UpStream& conn, const UpstreamTimeouts& timeouts,
                                              UpstreamBody& body, std::string_view head) {
  auto sent = co_await conn.write(asio::buffer(head), timeouts.left(timeouts.send));
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await body.write_to(conn, timeouts.left(timeouts.send),
                                   timeouts.left(timeouts.client_body));
}

// The buffered request sent at once, without waiting, on a plain connection; `sent` is set to
// the bytes the socket took, or kAllSent. A request almost always fits the socket's buffer, so
// the write coroutines and their timer are needed only for a rest. A large head and body are left
// to the gather write there.
IoResult<void> send_at_once(UpStream& conn, std::string_view head, const UpstreamBody& body,
                            std::size_t& sent) {
  sent = 0;
  const Bytes* bytes = body.bytes();
  if (bytes == nullptr || conn.is_tls()) return {};
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(head), asio::buffer(bytes->view())};
  JoinRoom room;
  const auto one = joined_write(parts, room);
  if (!one) return {};
  const ssize_t n =
      ::send(conn.socket().native_handle(), one->data(), one->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n) == one->size() ? kAllSent : static_cast<std::size_t>(n);
    return {};
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  return std::unexpected(
      upstream_error(boost::system::error_code(errno, boost::system::system_category())));
}

// Buffered requests for plain upstreams leave together: the first one a pass of the loop queues
// posts the handler that sends them all, which runs after the rest of the ready work has queued
// its own. An upstream woken by the first of a group finds the others when it looks; sent one by
// one as they were ready, with gaps between them, they wake it again and again, and waking a
// sleeping peer costs the sending thread more than the send itself (on a busy thread, a fifth of
// a proxied request's cost went there).
struct QueuedSend {
  UpStream* conn;
  std::string_view head;
  const UpstreamBody* body;
  std::size_t* sent;
  IoResult<void>* result;
};

std::vector<QueuedSend>& queued_sends() {
  thread_local std::vector<QueuedSend> queue;
  return queue;
}

// Sends every queued request; a send neither suspends nor queues.
void send_queued() {
  std::vector<QueuedSend>& queue = queued_sends();
  for (const QueuedSend& q : queue) *q.result = send_at_once(*q.conn, q.head, *q.body, *q.sent);
  queue.clear();
}

// Takes a request that was never sent out of the queue: its exchange is destroyed while waiting,
// as when its io_context goes away with the handler that would have resumed it.
struct LeaveQueue {
  const IoResult<void>* result;
  explicit LeaveQueue(const IoResult<void>* r) : result(r) {}
  LeaveQueue(const LeaveQueue&) = delete;
  LeaveQueue& operator=(const LeaveQueue&) = delete;
  ~LeaveQueue() {
    std::erase_if(queued_sends(), [this](const QueuedSend& q) { return q.result == result; });
  }
};

// The request leaves: the head and a buffered body in one write from `parts`, which must outlive
// the operation, or the head and then the streamed body. The first `sent` bytes of a buffered
// request are already gone. Not a coroutine: no frame of its own.
asio::awaitable<IoResult<void>> send_request(UpStream& conn, const UpstreamTimeouts& timeouts,
                                             UpstreamBody& body, std::string_view head,
                                             std::size_t sent,
                                             std::array<asio::const_buffer, 2>& parts) {
  const Bytes* bytes = body.bytes();
  if (bytes == nullptr) return send_streamed(conn, timeouts, body, head);
  const std::string_view rest = bytes->view();
  const std::size_t from_head = std::min(sent, head.size());
  parts = {asio::buffer(head.substr(from_head)), asio::buffer(rest.substr(sent - from_head))};
  const std::size_t count = parts[0].size() == 0 ? 0 : 1;
  if (parts[1].size() == 0) {
    return conn.write(std::span<const asio::const_buffer>(parts.data(), 1),
                      timeouts.left(timeouts.send));
  }
  return conn.write(std::span<const asio::const_buffer>(parts.data() + (1 - count), 1 + count),
                    timeouts.left(timeouts.send));
}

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

}  // namespace morv_proxy::upstream

// The frame of every exchange comes from the thread's free list: it is larger than Asio recycles.
template <>
struct std::coroutine_traits<
    boost::asio::awaitable<morv_core::IoResult<morv_proxy::upstream::BodyOutcome>>,
    morv_proxy::http::UpStream, const morv_proxy::upstream::UpstreamTimeouts&,
    morv_proxy::http::UpstreamBody, std::string_view, bool,
    morv_proxy::upstream::ExchangeProgress*> {
  using promise_type =
      morv_core::PooledFrame<morv_core::IoResult<morv_proxy::upstream::BodyOutcome>>;
};

namespace morv_proxy::upstream {

asio::awaitable<IoResult<BodyOutcome>> exchange(UpStream conn, const UpstreamTimeouts& timeouts,
                                                UpstreamBody body, std::string_view head,
                                                bool head_request, ExchangeProgress* progress) {
  // The frame of this coroutine is allocated for every proxied request: the steps that need no
  // suspension live in plain functions, and the rare streamed send in a coroutine of its own, so
  // that the frame stays small enough for the allocator's recycling.
  conn.buffer().reset();
  // One result slot for every step that only succeeds or fails: each named result is a slot.
  IoResult<void> step;
  std::array<asio::const_buffer, 2> parts;
  std::size_t sent = 0;
  // Set when the coroutine has just let the other ready work go first.
  bool yielded = false;
  if (body.bytes() != nullptr && !conn.is_tls()) {
    std::vector<QueuedSend>& queue = queued_sends();
    if (queue.empty()) asio::post(conn.socket().get_executor(), [] { send_queued(); });
    queue.push_back({&conn, head, &body, &sent, &step});
    const LeaveQueue leave{&step};
    // Waiting here also gives the upstream time to answer before the first read.
    co_await morv_core::yield_turn();
    // Sent by now, unless this resumption overtook the sending.
    send_queued();
    yielded = true;
  } else {
    step = send_at_once(conn, head, body, sent);
  }
  if (!step) co_return std::unexpected(step.error());
  if (sent != kAllSent) {
    step = co_await send_request(conn, timeouts, body, head, sent, parts);
    if (!step) co_return std::unexpected(step.error());
  }
  if (progress != nullptr) progress->written = true;

  std::size_t head_end = 0;
  HeadFraming framing = HeadFraming::None;
  std::size_t interim = 0;
  // Read here rather than in a coroutine of its own: one frame less per response.
  HeadScan scan;
  while (true) {
    const HeadState state = next_head(conn, scan, head_request, head_end, framing);
    if (state == HeadState::Final) break;
    if (state == HeadState::TooLarge) co_return std::unexpected(too_large());
    if (state == HeadState::Malformed) co_return std::unexpected(malformed());
    if (state == HeadState::Interim) {
      // A 100 Continue or 103 Early Hints head: the final head follows.
      if (interim == kMaxInterimHeads) co_return std::unexpected(malformed());
      ++interim;
      conn.buffer().consume(head_end);
      scan = HeadScan{};
      continue;
    }
    if (conn.buffer().empty() && !yielded) {
      // The answer cannot be there yet: a read now would find nothing and cost a system
      // call. The other ready work goes first, which gives the upstream time to answer.
      co_await morv_core::yield_turn();
      yielded = true;
    }
    // After the wait the answer is most likely there. The read that waits is a statement of its
    // own: g++ destroys the temporaries of a conditional expression holding a co_await twice.
    IoResult<std::size_t> n = 0;
    if (const std::optional<std::size_t> at_once =
            std::exchange(yielded, false) ? conn.try_read_more(kHeadRead) : std::nullopt) {
      n = *at_once;
    } else {
      n = co_await conn.read_more(kHeadRead, timeouts.left(timeouts.read));
    }
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(upstream_closed());
    if (progress != nullptr) progress->responded = true;
  }

  // Taken before anything can suspend: the parsed head views the read buffer.
  Settled settled = settle_head(framing, head_end, head_request);
  if (settled.read_to && conn.buffer().size() < *settled.read_to) {
    step = co_await fill_to(conn, *settled.read_to, timeouts.left(timeouts.read));
    if (!step) co_return std::unexpected(step.error());
  }
  co_return outcome_of(conn, settled, framing, head_end);
}

}  // namespace morv_proxy::upstream
