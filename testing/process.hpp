#pragma once
// Test helpers for peers that run as child processes (Python servers, php-fpm,
// openssl s_client/s_server, curl, nghttp): start one, wait for what it prints,
// talk to its standard input, and stop it when the test ends. Also temporary
// folders and loopback ports. Linked into test binaries only.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morv_testing {

using namespace std::chrono_literals;

struct SpawnOptions {
  // Extra environment entries "NAME=value" on top of the test's own environment.
  std::vector<std::string> env = {};
  std::optional<std::filesystem::path> cwd = std::nullopt;
  bool stdin_pipe = false;  // otherwise stdin is /dev/null
  // RLIMIT_NOFILE of the child, soft and hard alike; otherwise the test's own.
  std::optional<std::size_t> descriptor_limit = std::nullopt;
};

// A running child process. Standard output and standard error are gathered into
// one buffer by a reader thread. The destructor sends SIGTERM, then SIGKILL after
// five seconds, and reaps the child.
class Child {
 public:
  static Child spawn(std::vector<std::string> argv, SpawnOptions options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const noexcept;
  // Everything printed so far.
  std::string output() const;
  // Waits until the output holds `needle`; false when the child exits or the
  // timeout passes first.
  bool wait_output(std::string_view needle, std::chrono::milliseconds timeout = 30s) const;
  // Waits until one of `needles` shows in the output past its first `from` bytes; false when
  // the child exits or the timeout passes first.
  bool wait_output_after(std::size_t from, std::initializer_list<std::string_view> needles,
                         std::chrono::milliseconds timeout = 30s) const;
  // Waits until a line of the output starts with `prefix` and returns the rest of
  // that line.
  std::optional<std::string> wait_line(std::string_view prefix,
                                       std::chrono::milliseconds timeout = 30s) const;
  void write_stdin(std::string_view bytes);
  void close_stdin();
  void signal(int sig);
  // Waits for the exit and returns the raw wait status; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
  // True once the child has exited.
  bool exited() const;

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Runs a command to its end and returns its exit status and combined output.
struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string output;
};
RunResult run(std::vector<std::string> argv, SpawnOptions options = {},
              std::chrono::milliseconds timeout = 60s);

// Debian's interpreter: the test packages (dnslib, websockets, kubernetes) are
// installed for it, not for another python3 that may come first on PATH.
inline constexpr std::string_view kPython = "/usr/bin/python3";

// A TCP port on 127.0.0.1 that refuses every connection while this lives: bound and never
// listening, so that no other test can take it in the meantime, as it could a port that was bound
// and released.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds.
bool wait_port(std::uint16_t port, std::chrono::milliseconds timeout = 30s);

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes a file below the folder (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// `n` letters in a sequence with no short period, so that a block sent twice, dropped or moved
// shows in a comparison.
std::string varied_letters(std::size_t n);

// `n` letters cycling through the alphabet: each byte's value follows from its offset alone.
std::string alphabet_letters(std::size_t n);

}  // namespace morv_testing
