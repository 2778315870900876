#pragma once
// The body of every client response: complete bytes (`Full`), chunks from another task through a
// bounded channel (`Streaming`), or a file region that the connection's wire sends by sendfile(2)
// while the body yields placeholder bytes for it (`File`).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/send.hpp"

namespace morv_proxy::http {

// Immutable bytes, cheap to copy: shared storage, or a static block that is never copied.
class Bytes {
 public:
  Bytes() = default;
  static Bytes take(std::string bytes);
  static Bytes copy(std::string_view bytes) { return take(std::string(bytes)); }
  static Bytes from_static(std::string_view bytes) noexcept;

  std::string_view view() const noexcept { return view_; }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

// One item of a streamed body: bytes, or the error that ends the body.
using BodyItem = std::expected<Bytes, morv_core::IoError>;

namespace detail {
struct ChannelState;
}

// The producing end of a body channel. Dropping it ends the body once the items sent are taken.
class BodySender {
 public:
  BodySender() = default;
  explicit BodySender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  BodySender(BodySender&&) noexcept = default;
  BodySender& operator=(BodySender&& other) noexcept;
  ~BodySender();

  // Waits for room and queues the item; false once the receiving end is gone.
  boost::asio::awaitable<bool> send(BodyItem item);
  // Queues the item if there is room now, for a producer that has its whole body at hand and
  // needs no task of its own: false (the item left as it was) when the queue is full or the
  // receiving end is gone.
  bool try_send(BodyItem& item);

  // Whether the receiving end wants more now: always, unless it pulls on demand, when only while
  // it waits for an item and none is queued. A producer that reads its source only then holds
  // nothing for a client that takes nothing.
  bool wanted() const noexcept;
  // Waits until wanted(); false once the receiving end is gone.
  boost::asio::awaitable<bool> until_wanted();
  // Fields the receiving end finds once the body has ended; set before the sender is dropped.
  void set_trailers(Trailers trailers);

 private:
  void close() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

// The consuming end. Dropping it makes every later send fail, so the producer stops.
class BodyReceiver {
 public:
  enum class Poll : std::uint8_t { Item, Pending, Closed };

  BodyReceiver() = default;
  explicit BodyReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  BodyReceiver(BodyReceiver&&) noexcept = default;
  BodyReceiver& operator=(BodyReceiver&& other) noexcept;
  ~BodyReceiver();

  // Takes an item without waiting.
  Poll try_receive(BodyItem& out);
  // From now on the producer is told to produce only while this end waits for an item.
  void pull_on_demand() noexcept;
  // Waits for an item; none once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<BodyItem>> receive();
  // The trailers the sender left, once it is gone; null when there are none.
  const Trailers* trailers() const noexcept;

 private:
  void close() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

// A channel holding at most `capacity` items, for one producer and one consumer on one thread.
std::pair<BodySender, BodyReceiver> body_channel(const boost::asio::any_io_executor& executor,
                                                 std::size_t capacity = 2);

class Body {
 public:
  struct Full {
    std::string bytes;
    // Bytes shared with their owner (a stored response), served without a copy; `bytes` is
    // empty then.
    std::shared_ptr<const std::string> shared;
    bool taken = false;

    std::string_view view() const noexcept {
      return shared ? std::string_view(*shared) : std::string_view(bytes);
    }
  };
  struct Streaming {
    std::optional<std::uint64_t> length;
    BodyReceiver receiver;
  };
  struct File {
    std::uint64_t remaining = 0;
    std::shared_ptr<sendfile::Queue> queue;
    std::optional<sendfile::Region> region;
  };

  // What the next request for a frame gives.
  struct Frame {
    enum class Kind : std::uint8_t { Data, Error, End, Pending };
    Kind kind = Kind::End;
    // Data: valid while the body, and `keep`, live.
    boost::asio::const_buffer data{};
    Bytes keep{};
    // Error: what ended the body.
    std::shared_ptr<const morv_core::IoError> error{};
  };

  Body() : form_(Full{}) {}
  static Body full(std::string bytes) { return Body(Full{std::move(bytes), nullptr, false}); }
  // Complete bytes that stay owned by `bytes`; a null pointer is an empty body.
  static Body full(std::shared_ptr<const std::string> bytes) {
    return Body(Full{std::string(), std::move(bytes), false});
  }
  static Body empty() { return Body(); }
  static Body streaming(BodyReceiver receiver, std::optional<std::uint64_t> length) {
    return Body(Streaming{length, std::move(receiver)});
  }
  // The region goes to the queue when the first frame is asked for.
  static Body file(std::shared_ptr<sendfile::Queue> queue, sendfile::Region region);

  // The next frame without waiting (Pending only for Streaming).
  Frame poll_frame();
  // The next frame, waiting for a streamed chunk.
  boost::asio::awaitable<Frame> next_frame();
  // Whether no further data frame will come.
  bool is_end_stream() const noexcept;
  // The exact number of bytes still to come, when known.
  std::optional<std::uint64_t> size_hint() const noexcept;
  // A streamed body's producer reads its source only while the body is waited for (see
  // BodySender::wanted); nothing for the other forms.
  void pull_on_demand() noexcept;
  // The fields that follow a streamed body that has ended; null when there are none.
  const Trailers* trailers() const noexcept;

  bool is_full() const noexcept { return std::holds_alternative<Full>(form_); }
  bool is_file() const noexcept { return std::holds_alternative<File>(form_); }
  // The bytes of a Full body not yet taken; empty for the other forms.
  std::string_view full_bytes() const noexcept;
  // The region of a File body not yet handed to the queue, for a connection without a sendfile
  // queue that reads it itself; null for the other forms.
  sendfile::Region* file_region() noexcept;

 private:
  explicit Body(std::variant<Full, Streaming, File> form) : form_(std::move(form)) {}
  static Frame from_item(BodyItem item);
  std::variant<Full, Streaming, File> form_;
};

}  // namespace morv_proxy::http
