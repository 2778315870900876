#include "testing/grpc_peer.hpp"

#ifndef MORV_TESTING_DIR
#error "MORV_TESTING_DIR must name the source folder of the test fixtures"
#endif

namespace morv_testing {

std::string grpc_peer_script() { return MORV_TESTING_DIR "/grpc_peer.py"; }

GrpcServer::GrpcServer(std::string_view name, std::vector<std::string> tls)
    : child_(Child::spawn([&] {
        std::vector<std::string> argv{std::string(kPython), "-u", grpc_peer_script(), "serve",
                                      std::string(name)};
        argv.insert(argv.end(), tls.begin(), tls.end());
        return argv;
      }())) {
  if (const auto port = child_.wait_line("port ")) {
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }
}

GrpcClient::GrpcClient(std::uint16_t port)
    : child_(Child::spawn(
          {std::string(kPython), "-u", grpc_peer_script(), "client", std::to_string(port)},
          SpawnOptions{.stdin_pipe = true})) {}

int GrpcClient::start(std::string_view command) {
  const int id = next_++;
  std::string line = R"({"id":)" + std::to_string(id);
  const std::size_t open = command.find('{');
  std::string_view rest = command.substr(open + 1);
  const bool empty = rest.find_first_not_of(" }") == std::string_view::npos;
  line += empty ? "}" : "," + std::string(rest);
  line += '\n';
  child_.write_stdin(line);
  return id;
}

std::string GrpcClient::result(int id, std::chrono::milliseconds timeout) const {
  return child_.wait_line("result " + std::to_string(id) + " ", timeout).value_or("");
}

std::string GrpcClient::call(std::string_view command) { return result(start(command)); }

bool GrpcClient::wait_reply(int id, std::chrono::milliseconds timeout) const {
  return child_.wait_line("reply " + std::to_string(id) + " ", timeout).has_value();
}

}  // namespace morv_testing
