#pragma once
// A php-fpm master with its own configuration, scripts folder and Unix socket (or TCP port on
// 127.0.0.1), started for one test and stopped with it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process.hpp"

namespace morv_testing {

class PhpFpm {
 public:
  struct Options {
    // Listen on this TCP port of 127.0.0.1 instead of the Unix socket.
    std::optional<std::uint16_t> tcp_port = std::nullopt;
    int children = 2;
    // Environment variables of the pool's workers, as scripts read them with getenv().
    std::vector<std::pair<std::string, std::string>> env = {};
  };

  // Starts php-fpm and waits until it is ready; throws when it does not start.
  explicit PhpFpm(Options options);
  PhpFpm() : PhpFpm(Options{}) {}

  // Writes a script into the scripts folder and returns its absolute path.
  std::filesystem::path script(std::string_view name, std::string_view php) const;
  // The Unix socket path (empty when listening on TCP).
  const std::string& socket_path() const noexcept { return socket_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  std::string log() const { return child_->output(); }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::string socket_;
  std::optional<Child> child_;
};

}  // namespace morv_testing
