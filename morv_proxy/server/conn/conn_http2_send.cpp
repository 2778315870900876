// What goes to the client: response heads, bodies pulled under the client's windows and the
// send budget, the frames gathered for one write, and the watch on streams the client stalls.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_proxy/server/conn/conn_http2_detail.hpp"

namespace morv_proxy::server::conn::http2::detail {

ssize_t Conn::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                      void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (c.out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  c.out_.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

void Conn::end_with_trailers(Stream& s, std::int32_t stream_id, std::uint32_t* flags) {
  const Trailers* trailers =
      s.failure_trailers.empty() ? s.response->body.trailers() : &s.failure_trailers;
  if (trailers == nullptr) return;
  const auto bytes = [](std::string_view t) {
    return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(t.data()));
  };
  std::vector<nghttp2_nv> nv;
  nv.reserve(trailers->size());
  // The upstream's names come lower case and checked by its session; what this side cannot send
  // on HTTP/2 is left out all the same.
  for (const auto& [name, value] : *trailers) {
    if (name.empty() || name.front() == ':' || http_syntax::is_hop_by_hop(name)) continue;
    const auto v = http_syntax::outgoing_value(value);
    if (name == "content-length" || !v) continue;
    nv.push_back(nghttp2_nv{bytes(name), bytes(*v), name.size(), v->size(), NGHTTP2_NV_FLAG_NONE});
  }
  if (nv.empty()) return;
  // The trailing HEADERS frame ends the stream instead of the last DATA frame.
  if (nghttp2_submit_trailer(session_, stream_id, nv.data(), nv.size()) == 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }
}

ssize_t Conn::on_read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t*,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void* user) {
  auto& c = *static_cast<Conn*>(user);
  auto& s = *static_cast<Stream*>(source->ptr);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  switch (s.source) {
    case Stream::Source::Full: {
      const std::size_t total = s.response->body.full_bytes().size();
      const std::size_t n = std::min(length, total - s.full_sent);
      if (s.full_sent + n == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    case Stream::Source::File:
      return c.read_file(s, length, flags);
    case Stream::Source::Streaming: {
      if (s.out_bytes == 0) {
        if (s.body_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (s.body_done) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          *flags &= ~static_cast<std::uint32_t>(NGHTTP2_DATA_FLAG_NO_COPY);
          c.end_with_trailers(s, stream_id, flags);
          return 0;
        }
        s.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      const std::size_t n = std::min(length, s.out_bytes);
      if (n == s.out_bytes && s.body_done && !s.body_failed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        c.end_with_trailers(s, stream_id, flags);
      }
      return static_cast<ssize_t>(n);
    }
    case Stream::Source::None:
      break;
  }
  *flags = NGHTTP2_DATA_FLAG_EOF;
  return 0;
}

ssize_t Conn::read_file(Stream& s, std::size_t length, std::uint32_t* flags) {
  sendfile::Region* region = s.response->body.file_region();
  if (s.file_sent == s.file_chunk.size()) {
    s.file_chunk.clear();
    s.file_sent = 0;
    if (region == nullptr || region->len == 0) {
      *flags = NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // A file let go while the stream waited, or one read without holding it, is opened again;
    // one replaced meanwhile resets the stream.
    if (!region->file && !region->reopen()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t want =
        region->len < kFileChunk ? static_cast<std::size_t>(region->len) : kFileChunk;
    // Past the connection's budget nothing is read ahead: only what goes out now.
    if (!under_budget()) want = std::min(want, length);
    s.file_chunk.resize(want);
    ssize_t got = 0;
    do {
      got = ::pread(region->file.get(), s.file_chunk.data(), want,
                    static_cast<off_t>(region->offset));
    } while (got < 0 && errno == EINTR);
    // A read error, or a file that shrank while it was being sent: the stream is reset.
    if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s.file_chunk.resize(static_cast<std::size_t>(got));
    hold_ahead(s.file_chunk.size());
    region->offset += static_cast<std::uint64_t>(got);
    region->len -= static_cast<std::uint64_t>(got);
    if (region->len == 0) {
      let_file_go(s, *region);
    } else {
      hold_or_close(s, *region);
    }
  }
  const std::size_t n = std::min(length, s.file_chunk.size() - s.file_sent);
  if (s.file_sent + n == s.file_chunk.size() && region->len == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

void Conn::hold_or_close(Stream& s, sendfile::Region& region) noexcept {
  if (s.holds_file || !region.file) return;
  if (held_files_ < kHeldFiles || !region.origin) {
    s.holds_file = true;
    ++held_files_;
    return;
  }
  region.file.reset();
}

void Conn::let_file_go(Stream& s, sendfile::Region& region) noexcept {
  if (s.holds_file) {
    s.holds_file = false;
    --held_files_;
  }
  region.file.reset();
}

int Conn::on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* source, void* user) {
  auto& c = *static_cast<Conn*>(user);
  auto& s = *static_cast<Stream*>(source->ptr);
  if (c.out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  c.out_.append(reinterpret_cast<const char*>(framehd), 9);
  const std::size_t padlen = frame->data.padlen;
  if (padlen > 0) c.out_.push_back(static_cast<char>(padlen - 1));
  switch (s.source) {
    case Stream::Source::Full:
      c.out_.append(s.response->body.full_bytes().substr(s.full_sent, length));
      s.full_sent += length;
      break;
    case Stream::Source::File:
      c.out_.append(s.file_chunk, s.file_sent, length);
      s.file_sent += length;
      c.release_ahead(length);
      break;
    case Stream::Source::Streaming: {
      std::size_t left = length;
      while (left != 0 && !s.out.empty()) {
        const Body::Frame& f = s.out.front();
        const std::size_t avail = f.data.size() - s.out_front_sent;
        const std::size_t take = std::min(avail, left);
        c.out_.append(static_cast<const char*>(f.data.data()) + s.out_front_sent, take);
        left -= take;
        s.out_front_sent += take;
        if (s.out_front_sent == f.data.size()) {
          s.out.pop();
          s.out_front_sent = 0;
        }
      }
      s.out_bytes -= length - left;
      s.streamed_sent += length - left;
      if (s.wake && s.out_bytes < http2::kSendBufferBytes) s.wake->notify();
      c.release_ahead(length - left);
      break;
    }
    case Stream::Source::None:
      break;
  }
  if (padlen > 1) c.out_.append(padlen - 1, '\0');
  if (c.watches_stalls()) {
    s.since = std::chrono::steady_clock::now();
    c.limits_.sent(s.since);
  }
  return 0;
}

void Conn::answer(Stream& s, Response&& response) {
  s.responded = true;
  if (response.status < 200 || response.status > 999) {
    // No interim status (a 101 above all) can end an HTTP/2 exchange.
    Response bad;
    bad.status = 502;
    bad.headers.emplace_back("server", std::string(signature()));
    response = std::move(bad);
  }
  s.response.emplace(std::move(response));
  Response& r = *s.response;
  const bool no_content = r.status == 204 || r.status == 304;
  const bool head = s.method == "HEAD";
  const std::optional<std::uint64_t> length =
      no_content ? std::nullopt : (head ? head_length(r) : r.body.size_hint());

  nv_.clear();
  const auto bytes = [](std::string_view t) {
    return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(t.data()));
  };
  // The session copies every name and value as the response is submitted.
  const auto add = [this, &bytes](std::string_view name, std::string_view value) {
    nv_.push_back(
        nghttp2_nv{bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  char status[4];
  const auto st = std::to_chars(status, status + sizeof status, r.status);
  add(":status", std::string_view(status, static_cast<std::size_t>(st.ptr - status)));
  bool has_date = false;
  for (auto& [name, value] : r.headers) {
    // One rule for every field this server writes, on either protocol; hop-by-hop fields have no
    // place on HTTP/2 at all. The server's own names come lower case, and are not copied.
    bool token = !name.empty();
    bool upper = false;
    for (const char c : name) {
      token = token && http_syntax::is_token_char(c);
      upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (!token) continue;
    // The response is the stream's own and is not read for its names again.
    if (upper) {
      for (char& c : name) c = morv_engine::headers::ascii_lower(c);
    }
    if (name == "content-length" || http_syntax::is_hop_by_hop(name)) continue;
    const auto v = http_syntax::outgoing_value(value);
    if (!v) continue;
    if (name == "date") has_date = true;
    add(name, *v);
  }
  if (!has_date) add("date", http_date_now());
  char digits[24];
  if (length) {
    const auto d = std::to_chars(digits, digits + sizeof digits, *length);
    add("content-length", std::string_view(digits, static_cast<std::size_t>(d.ptr - digits)));
  }

  s.source = Stream::Source::None;
  if (!no_content && !head) {
    if (r.body.is_full()) {
      if (!r.body.full_bytes().empty()) s.source = Stream::Source::Full;
    } else if (r.body.file_region() != nullptr) {
      if (r.body.file_region()->len != 0) {
        s.source = Stream::Source::File;
        hold_or_close(s, *r.body.file_region());
      }
    } else if (!r.body.is_file()) {
      s.source = Stream::Source::Streaming;
      s.declared = length;
    }
  }
  // A body that will not be sent is dropped now, so that whoever produces it stops.
  if (s.source == Stream::Source::None) r.body = Body::empty();
  if (watches_stalls()) s.since = std::chrono::steady_clock::now();

  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = on_read_data;
  const int rv = nghttp2_submit_response(session_, s.id, nv_.data(), nv_.size(),
                                         s.source == Stream::Source::None ? nullptr : &provider);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
  if (s.source != Stream::Source::Streaming) s.body_done = true;
  kick();
}

bool Conn::end_grpc_failure(Stream& s, const morv_core::IoError* error) {
  const auto type = s.response->header("content-type");
  if (!type || !is_grpc_type(*type) || s.declared) return false;
  // What was relayed stands; the trailers tell the client how the call ended, in terms its
  // library acts on: a backend that went away mid-call is UNAVAILABLE, which clients may retry,
  // and a stream that ran out of time DEADLINE_EXCEEDED.
  const bool timed_out = error != nullptr && error->kind() == morv_core::ErrorKind::TimedOut;
  s.failure_trailers = {
      {"grpc-status", timed_out ? "4" : "14"},
      {"grpc-message", timed_out ? "gateway: the stream timed out"
                                 : "gateway: the backend failed after its answer began"}};
  return true;
}

boost::asio::awaitable<void> Conn::pump(Stream& s) {
  Body& body = s.response->body;
  if (!s.wake) s.wake.emplace(ex_);
  bool held_by_window = false;
  while (!s.closed && !s.body_done) {
    if (s.out_bytes >= http2::kSendBufferBytes) {
      co_await s.wake->wait();
      continue;
    }
    if (static_cast<std::int64_t>(s.out_bytes) >= window_of(s)) {
      // A response held back by closed windows from now: the client has the send timeout to open
      // them. Updates that open no window of this stream's do not restart it.
      if (!held_by_window && s.out_bytes == 0 && watches_stalls()) {
        s.since = std::chrono::steady_clock::now();
      }
      held_by_window = true;
      s.wants_window = true;
      ++window_waiters_;
      co_await s.wake->wait();
      --window_waiters_;
      s.wants_window = false;
      continue;
    }
    held_by_window = false;
    if (!under_budget()) {
      if (!s.wants_budget) {
        s.wants_budget = true;
        // Entries of streams that have gone are dropped before they could pile up.
        if (budget_waiters_.size() >= 2 * kMaxLiveHandlers) {
          budget_waiters_.retain([](const std::weak_ptr<Stream>& w) {
            const auto waiter = w.lock();
            return waiter && !waiter->closed && waiter->wants_budget;
          });
        }
        budget_waiters_.push(open_[s.slot]);
      }
      co_await s.wake->wait();
      continue;
    }
    s.wants_budget = false;
    // A frame that is there is taken without a coroutine of its own.
    Body::Frame f = body.poll_frame();
    if (f.kind == Body::Frame::Kind::Pending) f = co_await body.next_frame();
    if (s.closed) break;
    switch (f.kind) {
      case Body::Frame::Kind::Data: {
        const std::size_t size = f.data.size();
        if (size == 0) break;
        s.produced += size;
        if (s.declared && s.produced > *s.declared) {
          s.body_failed = true;
          s.body_done = true;
          break;
        }
        // Bytes waiting where none did: the client has the send timeout from now to take them.
        if (s.out_bytes == 0 && watches_stalls()) s.since = std::chrono::steady_clock::now();
        s.out.push(std::move(f));
        s.out_bytes += size;
        hold_ahead(size);
        note_send_buffered(s.out_bytes);
        break;
      }
      case Body::Frame::Kind::End:
      case Body::Frame::Kind::Pending:
        s.body_done = true;
        // A body shorter than its announced length must not look complete.
        if (s.declared && s.produced != *s.declared) s.body_failed = true;
        break;
      case Body::Frame::Kind::Error:
        s.body_done = true;
        if (!end_grpc_failure(s, f.error.get())) s.body_failed = true;
        break;
    }
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
      kick();
    }
    pass_budget_on();
  }
}

void Conn::pass_budget_on() {
  while (under_budget() && !budget_waiters_.empty()) {
    const std::shared_ptr<Stream> next = budget_waiters_.pop().lock();
    if (!next || next->closed || !next->wants_budget) continue;
    next->wants_budget = false;
    if (next->wake) next->wake->notify();
    // The one woken passes it on once it has taken its piece.
    return;
  }
}

bool Conn::waits_on_window(Stream& s) noexcept {
  if (s.closed || s.stall_reset || !s.response) return false;
  bool waiting = false;
  switch (s.source) {
    case Stream::Source::Full:
      waiting = s.full_sent < s.response->body.full_bytes().size();
      break;
    case Stream::Source::File: {
      const sendfile::Region* region = s.response->body.file_region();
      waiting = s.file_sent < s.file_chunk.size() || (region != nullptr && region->len != 0);
      break;
    }
    case Stream::Source::Streaming:
      waiting = s.out_bytes != 0 || s.wants_window;
      break;
    case Stream::Source::None:
      break;
  }
  if (!waiting) return false;
  return nghttp2_session_get_stream_remote_window_size(session_, s.id) <= 0 ||
         nghttp2_session_get_remote_window_size(session_) <= 0;
}

bool Conn::check_stalls(std::optional<std::chrono::steady_clock::time_point>& next) {
  const auto now = std::chrono::steady_clock::now();
  const auto due = [&](Stream& s) {
    return s.active && waits_on_window(s) && limits_.stalled(s.since, now);
  };
  std::size_t waiting = 0;
  std::size_t stalled = 0;
  for (const auto& s : open_) {
    if (!s->active) continue;
    if (!waits_on_window(*s)) {
      // A stream held back by the budget with nothing of its own waits on the client as much.
      if (s->wants_budget && !s->closed) ++waiting;
      continue;
    }
    ++waiting;
    const auto deadline = limits_.stall_deadline(s->since);
    if (deadline <= now) {
      ++stalled;
    } else if (!next || deadline < *next) {
      next = deadline;
    }
  }
  if (stalled == 0) return false;
  // A client that has taken nothing for the send timeout and keeps every window closed has
  // stopped reading, as an HTTP/1 client whose socket stays full: the connection ends.
  if (limits_.stopped_reading(waiting, active_, now)) return true;
  for (const auto& s : open_) {
    if (!due(*s)) continue;
    s->stall_reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  }
  kick();
  return false;
}

boost::asio::awaitable<void> Conn::stall_watch() {
  while (true) {
    std::optional<std::chrono::steady_clock::time_point> next;
    if (check_stalls(next)) {
      co_await go_away(NGHTTP2_NO_ERROR);
      co_return;
    }
    if (next) {
      stall_timer_.expires_at(*next);
      co_await stall_timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      stall_idle_ = true;
      co_await stall_wake_.wait();
      stall_idle_ = false;
    }
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    if (loop_ended(state)) co_return;
  }
}

}  // namespace morv_proxy::server::conn::http2::detail
