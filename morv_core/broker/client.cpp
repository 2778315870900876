/*
 * Sends one open request at a time over the broker's socket and turns the reply into a descriptor
 * or an error. A call runs from open_read or open_append through open, which makes the path valid
 * UTF-8, to request, which encodes, sends, receives and decodes. Callers share the socket under a
 * mutex, and the reply is judged after the lock is dropped. BrokerError gives a failure as display
 * text, debug text or an IoError. The process-wide pointer is set at most once and never cleared.
 */
#include "morv_core/broker/client.hpp"

#include <array>
#include <atomic>
#include <cstdio>

#include "morv_core/broker/sock.hpp"
#include "morv_ir/text.hpp"

namespace morv_core::broker::client {
namespace {

// Joins several lambdas into one visitor, so std::visit picks the branch by the type held and an
// alternative without a branch fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string BrokerError::text() const {
  return std::visit(
      Overloaded{
          [](const Denied& d) {
            std::string out = d.path;
            out +=
                ": outside the privileged-file allow-list that was frozen when morv started.\n"
                "The allow-list is fixed at startup and a reload cannot extend it, so a vhost "
                "whose certificates, password files or logs live under a directory that was not "
                "in the configuration at startup needs a RESTART (`systemctl restart morv`), not "
                "a reload.\n"
                "Frozen prefixes:";
            // Each prefix brings its own leading newline, so no separator is added; with an empty
            // list the message ends at the colon.
            out += d.prefixes;
            return out;
          },
          [](const Malformed&) {
            return std::string("broker refused the request as malformed (this is a bug in morv)");
          },
          [](const Io& io) { return "broker: " + io.error.message(); },
          [](const Closed&) { return std::string("broker closed the channel"); },
      },
      v_);
}

std::string BrokerError::debug() const {
  return std::visit(Overloaded{
                        [](const Denied& d) {
                          return "Denied { path: " + morv_ir::quoted(d.path) +
                                 ", prefixes: " + morv_ir::quoted(d.prefixes) + " }";
                        },
                        [](const Malformed&) { return std::string("Malformed"); },
                        [](const Io& io) {
                          return "Io(IoError { kind: " + std::string(kind_text(io.error.kind())) +
                                 ", text: " + morv_ir::quoted(io.error.message()) + " })";
                        },
                        [](const Closed&) { return std::string("Closed"); },
                    },
                    v_);
}

// The pointer leads into this object, so it must not be used after the error is destroyed or
// assigned to.
const IoError* BrokerError::source() const noexcept {
  const Io* io = std::get_if<Io>(&v_);
  return io != nullptr ? &io->error : nullptr;
}

IoError BrokerError::to_io_error() const {
  // For EACCES the result reads "broker: Permission denied" with kind PermissionDenied, and its
  // cause is the inner error with the bare "Permission denied".
  if (const Io* io = std::get_if<Io>(&v_)) return io->error.wrap(io->error.kind(), text());
  const ErrorKind kind =
      std::holds_alternative<Denied>(v_) ? ErrorKind::PermissionDenied : ErrorKind::Other;
  return IoError(kind, text());
}

BrokerClient::BrokerClient(allow::AllowList allow, OwnedFd socket)
    : allow_(std::move(allow)), socket_(std::move(socket)) {}

std::expected<OwnedFd, BrokerError> BrokerClient::open_read(std::string_view path) const {
  return open(proto::Mode::Read, path);
}

std::expected<OwnedFd, BrokerError> BrokerClient::open_append(std::string_view path) const {
  return open(proto::Mode::Append, path);
}

std::expected<OwnedFd, BrokerError> BrokerClient::open(proto::Mode mode,
                                                       std::string_view path) const {
  // Replacement can lengthen the path, as one invalid byte becomes three, so a native path just
  // within the size limit may still be refused by encode.
  auto reply = request(mode, proto::lossy_utf8(path));
  // The errors are built in place: g++ 12 at -O2 takes a moved temporary's inactive variant
  // member for uninitialised and warns.
  if (!reply) return std::expected<OwnedFd, BrokerError>(std::unexpect, std::move(reply.error()));
  if (!reply->has_value()) {
    return std::expected<OwnedFd, BrokerError>(std::unexpect, BrokerError::Malformed{});
  }
  return std::move(**reply);
}

std::expected<std::optional<OwnedFd>, BrokerError> BrokerClient::request(
    proto::Mode mode, std::string_view path_text) const {
  std::array<std::uint8_t, proto::kMaxRequest> out{};
  const std::optional<std::size_t> len = proto::encode(mode, path_text, out);
  // An overlong path fails before the lock and the send, so no request goes out that would leave a
  // reply waiting for the next caller.
  if (!len) return std::unexpected(BrokerError(BrokerError::Malformed{}));

  std::array<std::uint8_t, proto::kReplySize> in{};
  sock::Received received;
  {
    // The lock spans both send and receive. Released between them, another thread could take this
    // reply, and with it a descriptor for the wrong file.
    std::lock_guard lock(mutex_);
    if (auto sent = sock::send(socket_.get(), std::span(out).first(*len)); !sent) {
      return std::unexpected(BrokerError(BrokerError::Io{std::move(sent.error())}));
    }
    auto got = sock::recv(socket_.get(), in);
    if (!got) return std::unexpected(BrokerError(BrokerError::Io{std::move(got.error())}));
    // From here on received owns the descriptor, so each failing return below closes it, even when
    // a Denied reply carried one.
    received = std::move(*got);
  }
  // Only an empty message without a descriptor counts as a hang-up; one that carries a descriptor
  // goes on to decoding.
  if (received.size == 0 && !received.fd) {
    return std::unexpected(BrokerError(BrokerError::Closed{}));
  }

  const std::optional<proto::Response> response =
      proto::decode_response(std::span(in).first(received.size));
  if (!response) return std::unexpected(BrokerError(BrokerError::Malformed{}));
  switch (response->status) {
    case proto::Status::Opened:
      // A missing descriptor is still a success at this level, an empty optional; open() is what
      // turns it into Malformed.
      if (!received.fd) return std::optional<OwnedFd>();
      return std::optional<OwnedFd>(std::move(received.fd));
    case proto::Status::Denied:
      return std::unexpected(
          BrokerError(BrokerError::Denied{std::string(path_text), allow_.describe()}));
    case proto::Status::System:
      // The error field is read for this status alone and holds an errno value: 2 becomes
      // NotFound, "No such file or directory".
      return std::unexpected(BrokerError(BrokerError::Io{IoError::from_errno(response->error)}));
    case proto::Status::Malformed:
    case proto::Status::Reserved:
      break;
  }
  return std::unexpected(BrokerError(BrokerError::Malformed{}));
}

namespace {
std::atomic<const BrokerClient*> g_client{nullptr};
}  // namespace

// The acquire load pairs with the exchange in set_client, so a thread that sees the pointer also
// sees the finished client behind it.
const BrokerClient* client() noexcept { return g_client.load(std::memory_order_acquire); }

bool set_client(std::unique_ptr<BrokerClient> c) noexcept {
  const BrokerClient* expected = nullptr;
  // The client lives for the rest of the process.
  if (!g_client.compare_exchange_strong(expected, c.get(), std::memory_order_acq_rel)) {
    return false;
  }
  // Ownership is given up only after the exchange has succeeded; on failure c still owns its
  // client and destroys it on return.
  c.release();
  return true;
}

}  // namespace morv_core::broker::client
