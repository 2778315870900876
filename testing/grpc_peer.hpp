#pragma once
// gRPC peers on grpcio (testing/grpc_peer.py), run as child processes: a server that answers by
// the method named, and a client that makes the calls a test describes, several at once. Messages
// are raw bytes; see the script for what each method does and what a call's result holds.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"

namespace morv_testing {

// The path of the script, for callers that run it themselves (the benchmark).
std::string grpc_peer_script();

class GrpcServer {
 public:
  // Starts the server named `name` and waits until it serves; port() is 0 when it never does.
  // `tls`: none for h2c, else the certificate chain and key files and, optionally, the CA file
  // that client certificates must lead to (one is then required).
  explicit GrpcServer(std::string_view name, std::vector<std::string> tls = {});
  std::uint16_t port() const noexcept { return port_; }
  Child& process() noexcept { return child_; }
  const Child& process() const noexcept { return child_; }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

class GrpcClient {
 public:
  // A client of the gRPC server (or gateway) on 127.0.0.1:`port`.
  explicit GrpcClient(std::uint16_t port);

  // Starts a call: `command` is a JSON object text without its "id"; returns the id.
  int start(std::string_view command);
  // The result of the call `id` as JSON text; empty when it does not come within `timeout`.
  std::string result(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // start(), then result().
  std::string call(std::string_view command);
  // Waits until the call `id` (with "progress") has printed a reply.
  bool wait_reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  const Child& process() const noexcept { return child_; }

 private:
  Child child_;
  int next_ = 1;
};

}  // namespace morv_testing
