// The session's callbacks for what the client sends: request heads and their fields, body
// bytes, and the frames and stream ends that move a stream on.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "morv_proxy/http/http1_parse.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/conn_http2_detail.hpp"

namespace morv_proxy::server::conn::http2::detail {

using namespace morv_proxy::http;

std::string_view view_of(const std::uint8_t* p, std::size_t n) noexcept {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

int Conn::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers: a block of their own under the same limit.
    if (Stream* s = c.stream_of(frame->hd.stream_id)) s->header_bytes = 0;
    return 0;
  }
  const std::int32_t id = frame->hd.stream_id;
  if (c.live_handlers_ >= kMaxLiveHandlers || c.finished_) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::allocate_shared<Stream>(StoreAllocator<Stream>(c.stream_store_), c, id);
  if (!c.spare_headers_.empty()) {
    s->headers = std::move(c.spare_headers_.back());
    c.spare_headers_.pop_back();
  }
  s->slot = c.open_.size();
  nghttp2_session_set_stream_user_data(session, id, s.get());
  c.receiving_ = s.get();
  c.open_.push_back(std::move(s));
  return 0;
}

int Conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = c.receiving_ != nullptr && c.receiving_->id == frame->hd.stream_id
                  ? c.receiving_
                  : c.stream_of(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Counted as the announced limit counts them. The session checks every field before it gets
  // here, and fields that refer to its table cost a byte each on the wire: past the limit the
  // connection ends at once, so that a block cannot make it check more than that.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > http2::kMaxHeaderListBytes) {
    c.header_overflow_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  const std::string_view n = view_of(name, namelen);
  const std::string_view v = view_of(value, valuelen);
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers, which the session has checked as it checks a head (no pseudo-header field among
    // them).
    if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && !s->abandoned) {
      s->in_trailers.emplace_back(n, v);
    }
    return 0;
  }
  // Names are told apart by their length first: most fields are none of those looked for.
  const auto is = [n](std::string_view wanted) {
    return n.size() == wanted.size() && std::memcmp(n.data(), wanted.data(), n.size()) == 0;
  };
  if (!n.empty() && n.front() == ':') {
    if (is(":method")) {
      s->method.assign(v);
    } else if (is(":path")) {
      s->path.assign(v);
    } else if (is(":authority")) {
      s->authority.assign(v);
    }
    return 0;
  }
  // The session has checked the field (lower-case name, no connection-specific field, a valid
  // content-length); HTTP/2 may split cookies into several fields, HTTP/1 readers expect one.
  if (is("cookie")) {
    if (const auto existing = s->headers.get("cookie")) {
      std::string joined(*existing);
      joined.append("; ");
      joined.append(v);
      s->headers.set("cookie", std::move(joined));
      return 0;
    }
  } else if (is("expect")) {
    if (iequals(v, "100-continue")) s->expect_continue = true;
  } else if (is("content-length")) {
    // The same reading as on HTTP/1: a length that cannot be read is refused, not ignored.
    if (!s->lengths.add(v)) s->bad_length = true;
    s->content_length = s->lengths.value();
  }
  s->headers.append(std::string(n), std::string(v));
  return 0;
}

int Conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    c.window_opened(frame->hd.stream_id);
    return 0;
  }
  // A new initial window moves every stream's.
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    c.window_opened(0);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c.stream_of(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s->in_ended = true;
    c.body_ended(*s);
    if (s->body_wake) s->body_wake->notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c.prepare(*s);
  }
  return 0;
}

void Conn::window_opened(std::int32_t stream_id) {
  if (window_waiters_ == 0) return;
  const auto wake = [](Stream& s) {
    if (s.wants_window && s.wake) s.wake->notify();
  };
  if (stream_id != 0) {
    if (Stream* s = stream_of(stream_id)) wake(*s);
    return;
  }
  for (const auto& s : open_) wake(*s);
}

void Conn::prepare(Stream& s) {
  s.active = true;
  if (active_++ == 0) timer_.disarm(ConnTimer::Read);
  if (!s.in_ended) {
    s.body_coming = true;
    ++bodies_;
  }
  std::shared_ptr<Stream> shared = open_[s.slot];
  ready_.push_back(std::move(shared));
  const bool connect = s.method == "CONNECT";
  const auto target = http::http1::parse_target(s.method, connect ? s.authority : s.path);
  // A Host field that names another server than :authority makes the request malformed: routed
  // by one and checked by the other, it could pass a guard meant for the other.
  const auto host = s.headers.get("host");
  if (!target || s.bad_length || (host && !s.authority.empty() && !iequals(*host, s.authority))) {
    s.refused_status = 400;
    return;
  }
  Request& r = s.request;
  r.method = s.method;
  r.target_text = connect ? std::string_view(s.authority) : std::string_view(s.path);
  r.target = *target;
  // The request's authority takes the place of an HTTP/1 target's in the Host checks.
  r.target.authority = s.authority;
  // Route guards and the Host sent upstream read the Host field, which an HTTP/2 client leaves
  // out for :authority; a request that goes on as HTTP/1.1 gets it from there.
  if (!s.authority.empty() && !host) {
    s.headers.append(std::string("host"), std::string(s.authority));
  }
  r.version = HttpVersion::Http2;
  r.headers = &s.headers;
  r.body = &s;
  r.upgrade = nullptr;
}

int Conn::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t len, void* user) {
  auto& c = *static_cast<Conn*>(user);
  Stream* s = c.stream_of(stream_id);
  if (s == nullptr || s->abandoned || s->closed) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  const std::string_view bytes = view_of(data, len);
  if (!s->in.empty() && s->in.back().size() + len <= kPieceBytes) {
    s->in.back().append(bytes);
  } else {
    s->in.push(std::string(bytes));
  }
  s->in_bytes += len;
  s->unconsumed += len;
  c.unread_ += len;
  if (c.settings_.stats != nullptr && c.unread_ > c.settings_.stats->peak_unread) {
    c.settings_.stats->peak_unread = c.unread_;
  }
  if (s->body_wake) s->body_wake->notify();
  return 0;
}

int Conn::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) refusals::went_away(frame->goaway.error_code);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c.stream_of(frame->hd.stream_id);
  // The response is complete while the client is still sending its body: it can stop.
  if (s != nullptr && !s->in_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Conn::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int, void*) {
  // A response head the session could not send (too large for it): the stream cannot go on.
  if (frame->hd.type == NGHTTP2_HEADERS) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_INTERNAL_ERROR);
  }
  return 0;
}

int Conn::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (Stream* s = c.stream_of(stream_id)) c.close_stream(*s);
  return 0;
}

void Conn::close_stream(Stream& s) {
  if (s.closed) return;
  s.closed = true;
  if (receiving_ == &s) receiving_ = nullptr;
  if (s.unconsumed != 0) {
    // The stream's own window no longer matters; the connection's is given back.
    if (!finished_) nghttp2_session_consume_connection(session_, s.unconsumed);
    unread_ -= s.unconsumed;
    s.unconsumed = 0;
  }
  s.in.clear();
  s.in_bytes = 0;
  // What was taken from the body for the client goes, and with it its share of the budget.
  const std::size_t ahead = s.out_bytes + (s.file_chunk.size() - s.file_sent);
  s.out.clear();
  s.out_bytes = 0;
  s.out_front_sent = 0;
  s.file_chunk = std::string();
  s.file_sent = 0;
  if (ahead != 0) release_ahead(ahead);
  if (s.response) {
    if (sendfile::Region* region = s.response->body.file_region()) let_file_go(s, *region);
  }
  if (!finished_) nghttp2_session_set_stream_user_data(session_, s.id, nullptr);
  if (s.task_running) {
    if (!s.responded || !s.body_done) {
      if (settings_.stats != nullptr) ++settings_.stats->cancelled;
    }
    s.worker->cancel.emit(boost::asio::cancellation_type::terminal);
  }
  if (s.wake) s.wake->notify();
  if (s.body_wake) s.body_wake->notify();
  body_ended(s);
  if (s.active) {
    s.active = false;
    --active_;
  }
  // Drops the connection's hold; the stream goes now, or when its handler ends.
  const std::size_t slot = s.slot;
  std::shared_ptr<Stream> gone = std::move(open_[slot]);
  if (slot + 1 != open_.size()) {
    open_[slot] = std::move(open_.back());
    open_[slot]->slot = slot;
  }
  open_.pop_back();
  arm_idle_if_quiet();
}

}  // namespace morv_proxy::server::conn::http2::detail
