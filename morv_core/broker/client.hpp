#pragma once
// The client side of the privileged-file broker: a separate process that opens
// files the data plane itself may not open, within an allow-list frozen when the
// process started, and passes the open descriptor back. One process-wide client,
// set at most once; nothing in this executable sets it.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morv_core/broker/allow.hpp"
#include "morv_core/broker/proto.hpp"
#include "morv_core/error.hpp"
#include "morv_core/fd.hpp"

namespace morv_core::broker::client {

class BrokerError {
 public:
  // The path lies outside the broker's allow-list.
  struct Denied {
    std::string path;
    std::string prefixes;  // AllowList::describe of the client's list
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Variant = std::variant<Denied, Malformed, Io, Closed>;

  BrokerError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const noexcept { return v_; }

  // The display text ("broker closed the channel", "broker: {error}", ...).
  std::string text() const;
  // The derived debug form: Denied { path: "...", prefixes: "..." }, Io(...), Malformed, Closed.
  std::string debug() const;
  // The inner error of Io, else null.
  const IoError* source() const noexcept;
  // An I/O error with this text: permission denied for Denied, the inner kind
  // for Io (wrapping the inner error), other for Malformed and Closed.
  IoError to_io_error() const;

  friend bool operator==(const BrokerError&, const BrokerError&) = default;

 private:
  Variant v_;
};

class BrokerClient {
 public:
  // `socket` is connected to the broker and keeps message boundaries.
  BrokerClient(allow::AllowList allow, OwnedFd socket);

  const allow::AllowList& allow() const noexcept { return allow_; }

  std::expected<OwnedFd, BrokerError> open_read(std::string_view path) const;
  std::expected<OwnedFd, BrokerError> open_append(std::string_view path) const;
  // The path is a native path; it travels as text (invalid UTF-8 replaced). A
  // reply without a descriptor is Malformed.
  std::expected<OwnedFd, BrokerError> open(proto::Mode mode, std::string_view path) const;
  // One exchange: the descriptor of an Opened reply (if one came with it).
  std::expected<std::optional<OwnedFd>, BrokerError> request(proto::Mode mode,
                                                             std::string_view path_text) const;

 private:
  allow::AllowList allow_;
  // One exchange at a time, so that a reply always answers the request sent
  // just before it.
  mutable std::mutex mutex_;
  OwnedFd socket_;
};

// The process-wide client, or null when none was set.
const BrokerClient* client() noexcept;
// Sets the process-wide client; false (and `c` dropped) when one is already set.
bool set_client(std::unique_ptr<BrokerClient> c) noexcept;

}  // namespace morv_core::broker::client
