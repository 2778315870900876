/*
 * Carries response bytes from a producer to the connection as frames. body_channel makes one
 * shared state with a bounded queue, which the two ends fill and drain; an end that can't go on
 * sets its waiting flag and sleeps on its own timer until the other end cancels it. Nothing is
 * locked, so both ends must stay on one thread. Body puts one frame interface over the channel,
 * over complete bytes and over a file region, and next_frame suspends only when poll_frame reports
 * Pending.
 */
#include "morv_proxy/http/body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace morv_proxy::http {

namespace detail {

// Both ends run on the generation thread; a waiting end sleeps on a timer that the other end
// cancels to wake it.
struct ChannelState {
  // A capacity of 0 becomes 1; with 0, the size check in send would never pass and the sender
  // would wait forever.
  ChannelState(const boost::asio::any_io_executor& ex, std::size_t cap)
      : capacity(cap == 0 ? 1 : cap), receiver_wake(ex), sender_wake(ex) {}

  // Cancelling only ends the sleep. The woken end clears its own flag and checks the state again,
  // so callers must change the state before they call this.
  static void wake(boost::asio::steady_timer& t, bool& waiting) {
    if (waiting) t.cancel();
  }

  std::deque<BodyItem> items;
  std::size_t capacity;
  boost::asio::steady_timer receiver_wake;
  boost::asio::steady_timer sender_wake;
  bool receiver_waiting = false;
  bool sender_waiting = false;
  bool on_demand = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  Trailers trailers;
};

}  // namespace detail

Bytes Bytes::take(std::string bytes) {
  Bytes b;
  b.owner_ = std::make_shared<const std::string>(std::move(bytes));
  // The view points into the shared heap string, so it stays valid when this object is copied or
  // moved.
  b.view_ = *b.owner_;
  return b;
}

// No owner is set, so the bytes must outlive every copy of the result.
Bytes Bytes::from_static(std::string_view bytes) noexcept {
  Bytes b;
  b.view_ = bytes;
  return b;
}

std::pair<BodySender, BodyReceiver> body_channel(const boost::asio::any_io_executor& executor,
                                                 std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(executor, capacity);
  return {BodySender(state), BodyReceiver(state)};
}

BodySender& BodySender::operator=(BodySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

BodySender::~BodySender() { close(); }

// Queued items are left in place for the receiver to drain. Resetting the state makes a second
// close do nothing.
void BodySender::close() noexcept {
  if (!state_) return;
  state_->sender_gone = true;
  detail::ChannelState::wake(state_->receiver_wake, state_->receiver_waiting);
  state_.reset();
}

// The item is moved only once there is room, so it survives any number of waits. Each wake-up
// leads back to both checks, because a wake can also mean that the receiver has gone or is asking
// for data.
boost::asio::awaitable<bool> BodySender::send(BodyItem item) {
  // The state is held here too: the sender may be dropped while this send waits.
  const std::shared_ptr<detail::ChannelState> s = state_;
  if (!s) co_return false;
  while (true) {
    if (s->receiver_gone) co_return false;
    if (s->items.size() < s->capacity) {
      s->items.push_back(std::move(item));
      detail::ChannelState::wake(s->receiver_wake, s->receiver_waiting);
      co_return true;
    }
    s->sender_waiting = true;
    // The expiry is never reached, so the wait ends by cancellation, which as_tuple returns as a
    // value instead of throwing.
    s->sender_wake.expires_at(boost::asio::steady_timer::time_point::max());
    co_await s->sender_wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    s->sender_waiting = false;
  }
}

bool BodySender::try_send(BodyItem& item) {
  detail::ChannelState* s = state_.get();
  if (s == nullptr || s->receiver_gone || s->items.size() >= s->capacity) return false;
  s->items.push_back(std::move(item));
  detail::ChannelState::wake(s->receiver_wake, s->receiver_waiting);
  return true;
}

bool BodySender::wanted() const noexcept {
  const detail::ChannelState* s = state_.get();
  // The empty-queue test matters because receiver_waiting stays true until the receiver resumes:
  // after one item is queued for it, this turns false and the producer does not read a second one
  // ahead.
  return s == nullptr || !s->on_demand || s->receiver_gone ||
         (s->items.empty() && s->receiver_waiting);
}

boost::asio::awaitable<bool> BodySender::until_wanted() {
  const std::shared_ptr<detail::ChannelState> s = state_;
  if (!s) co_return false;
  while (!wanted()) {
    s->sender_waiting = true;
    s->sender_wake.expires_at(boost::asio::steady_timer::time_point::max());
    co_await s->sender_wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    s->sender_waiting = false;
  }
  // A departed receiver also makes wanted() true, which ends the loop, so the result has to tell
  // the two cases apart.
  co_return !s->receiver_gone;
}

BodyReceiver& BodyReceiver::operator=(BodyReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

BodyReceiver::~BodyReceiver() { close(); }

void BodyReceiver::close() noexcept {
  if (!state_) return;
  state_->receiver_gone = true;
  // Nobody can take these items any more, so their bytes are released now rather than when the
  // sender lets go of the state.
  state_->items.clear();
  detail::ChannelState::wake(state_->sender_wake, state_->sender_waiting);
  state_.reset();
}

BodyReceiver::Poll BodyReceiver::try_receive(BodyItem& out) {
  if (!state_) return Poll::Closed;
  detail::ChannelState& s = *state_;
  // The queue is checked before sender_gone, so items sent before the sender was dropped are still
  // delivered ahead of Closed.
  if (!s.items.empty()) {
    out = std::move(s.items.front());
    s.items.pop_front();
    detail::ChannelState::wake(s.sender_wake, s.sender_waiting);
    return Poll::Item;
  }
  return s.sender_gone ? Poll::Closed : Poll::Pending;
}

boost::asio::awaitable<std::optional<BodyItem>> BodyReceiver::receive() {
  const std::shared_ptr<detail::ChannelState> s = state_;
  if (!s) co_return std::nullopt;
  while (true) {
    BodyItem item;
    switch (try_receive(item)) {
      case Poll::Item:
        co_return item;
      case Poll::Closed:
        co_return std::nullopt;
      case Poll::Pending:
        break;
    }
    // Set before the producer is woken, since wanted() requires it. The producer resumes only
    // after this coroutine suspends, by which time the timer wait below is in place and its
    // wake-up can't be missed.
    s->receiver_waiting = true;
    // A producer that waits to be asked is asked now.
    if (s->on_demand) detail::ChannelState::wake(s->sender_wake, s->sender_waiting);
    s->receiver_wake.expires_at(boost::asio::steady_timer::time_point::max());
    co_await s->receiver_wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    s->receiver_waiting = false;
  }
}

void BodySender::set_trailers(Trailers trailers) {
  if (state_) state_->trailers = std::move(trailers);
}

const Trailers* BodyReceiver::trailers() const noexcept {
  // Trailers stay hidden until the sender is gone, since it may still replace them. The pointer
  // returned is into the channel state and lasts only while that state is held.
  if (!state_ || !state_->sender_gone || state_->trailers.empty()) return nullptr;
  return &state_->trailers;
}

const Trailers* Body::trailers() const noexcept {
  const auto* streaming = std::get_if<Streaming>(&form_);
  return streaming ? streaming->receiver.trailers() : nullptr;
}

void BodyReceiver::pull_on_demand() noexcept {
  if (state_) state_->on_demand = true;
}

Body Body::file(std::shared_ptr<sendfile::Queue> queue, sendfile::Region region) {
  File f;
  // Read before the region is moved away below.
  f.remaining = region.len;
  f.queue = std::move(queue);
  f.region.emplace(std::move(region));
  return Body(std::move(f));
}

Body::Frame Body::from_item(BodyItem item) {
  Frame f;
  if (!item) {
    f.kind = Frame::Kind::Error;
    f.error = std::make_shared<const morv_core::IoError>(std::move(item.error()));
    return f;
  }
  f.kind = Frame::Kind::Data;
  // Stored before the buffer is made, because the buffer must point at bytes that the frame itself
  // keeps alive.
  f.keep = std::move(*item);
  f.data = boost::asio::buffer(f.keep.view());
  return f;
}

// A Full body comes out as a single Data frame, and an empty one goes straight to End, the kind a
// new Frame starts with.
Body::Frame Body::poll_frame() {
  Frame f;
  if (auto* full = std::get_if<Full>(&form_)) {
    if (full->taken || full->view().empty()) {
      full->taken = true;
      return f;
    }
    full->taken = true;
    f.kind = Frame::Kind::Data;
    f.data = boost::asio::buffer(full->view());
    return f;
  }
  if (auto* file = std::get_if<File>(&form_)) {
    // The region is queued once, before the first placeholder is handed out, so the queue already
    // knows it when those bytes reach the wire.
    if (file->region) {
      file->queue->push(std::move(*file->region));
      file->region.reset();
    }
    if (file->remaining == 0) return f;
    // With P for kPlaceholderSize, a region of 2P+1 bytes gives frames of P, P and 1 bytes, then
    // End.
    const std::uint64_t n =
        file->remaining < sendfile::kPlaceholderSize ? file->remaining : sendfile::kPlaceholderSize;
    file->remaining -= n;
    f.kind = Frame::Kind::Data;
    f.data = sendfile::placeholder(static_cast<std::size_t>(n));
    return f;
  }
  auto& streaming = std::get<Streaming>(form_);
  BodyItem item;
  switch (streaming.receiver.try_receive(item)) {
    case BodyReceiver::Poll::Item:
      return from_item(std::move(item));
    case BodyReceiver::Poll::Closed:
      return f;
    case BodyReceiver::Poll::Pending:
      f.kind = Frame::Kind::Pending;
      return f;
  }
  return f;
}

boost::asio::awaitable<Body::Frame> Body::next_frame() {
  Frame f = poll_frame();
  if (f.kind != Frame::Kind::Pending) co_return f;
  // Only a Streaming body can be Pending, so this std::get can't throw.
  auto item = co_await std::get<Streaming>(form_).receiver.receive();
  if (!item) co_return Frame{};
  co_return from_item(std::move(*item));
}

bool Body::is_end_stream() const noexcept {
  if (const auto* full = std::get_if<Full>(&form_)) return full->taken || full->view().empty();
  if (const auto* file = std::get_if<File>(&form_)) return file->remaining == 0;
  // A streamed body shows its end only through an End frame, so this stays false even when the
  // channel has closed.
  return false;
}

std::optional<std::uint64_t> Body::size_hint() const noexcept {
  // For five bytes this gives 5 until poll_frame hands them out, then 0.
  if (const auto* full = std::get_if<Full>(&form_)) return full->taken ? 0 : full->view().size();
  if (const auto* file = std::get_if<File>(&form_)) return file->remaining;
  return std::get<Streaming>(form_).length;
}

void Body::pull_on_demand() noexcept {
  if (auto* streaming = std::get_if<Streaming>(&form_)) streaming->receiver.pull_on_demand();
}

std::string_view Body::full_bytes() const noexcept {
  if (const auto* full = std::get_if<Full>(&form_)) {
    return full->taken ? std::string_view{} : full->view();
  }
  return {};
}

sendfile::Region* Body::file_region() noexcept {
  // Null once the first poll_frame has moved the region to the queue, so a caller that reads the
  // file itself must ask before taking a frame.
  if (auto* file = std::get_if<File>(&form_)) return file->region ? &*file->region : nullptr;
  return nullptr;
}

}  // namespace morv_proxy::http
