/*
 * Runs programs for tests and provides temporary folders, ports and file helpers. Child::spawn()
 * forks with stdout and stderr on one pipe, and a reader thread appends what arrives to `output`;
 * the waiting methods sleep on `cv` until the wanted text or the end of output comes. wait() then
 * collects the exit status through try_reap(), and the destructor stops a child that is still
 * running. `mu` guards `output` and `eof`; `reaped` and `status` are used without it, so reaping
 * belongs to one thread.
 */
#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace morv_testing {

struct Child::State {
  pid_t pid = -1;
  int stdin_fd = -1;
  int out_fd = -1;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string output;
  bool eof = false;
  bool reaped = false;
  int status = 0;
  std::thread reader;

  // The order matters: closing stdin gives the child an end of input, and the reader must have
  // returned before the descriptor it reads from is closed.
  ~State() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (reader.joinable()) reader.join();
    if (out_fd >= 0) ::close(out_fd);
  }

  // An ended child can be collected only once, so the result is kept and later calls skip waitpid.
  // `status` is the raw wait status, which run() decodes.
  bool try_reap(bool block) {
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) {
      reaped = true;
      status = st;
    }
    return reaped;
  }
};

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child Child::spawn(std::vector<std::string> argv, SpawnOptions options) {
  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) fail("pipe");

  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (auto& extra : options.env) {
    auto eq = extra.find('=');
    std::string name = extra.substr(0, eq);
    // An extra "PATH=/x" removes the inherited "PATH=..." but not "PATHS=...", because the equals
    // sign is part of the compared prefix.
    std::erase_if(env_store, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    env_store.push_back(extra);
  }
  // Both arrays point into env_store and argv, so these must not change any more. They are built
  // before fork because a lock held by another thread, such as the allocator's, would stay locked
  // in the child.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Without a pipe the child reads end of file at once. The copies made by dup2 lose
    // close-on-exec, so 0, 1 and 2 survive exec while the original descriptors close.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(options.stdin_pipe ? in[0] : devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(126);
    if (options.descriptor_limit) {
      const rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    ::execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails. The text goes to the pipe, so output() shows it; status 127
    // tells this from 126, a failed preparation.
    const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  ::close(out[1]);
  if (options.stdin_pipe) ::close(in[0]);

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->out_fd = out[0];
  st->stdin_fd = options.stdin_pipe ? in[1] : -1;
  // A raw pointer is enough, as ~State joins the thread; a shared_ptr held by the thread would
  // keep State alive for as long as it reads.
  State* raw = st.get();
  st->reader = std::thread([raw] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(raw->out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(raw->mu);
      if (n <= 0) {
        raw->eof = true;
        raw->cv.notify_all();
        return;
      }
      raw->output.append(buf, static_cast<std::size_t>(n));
      raw->cv.notify_all();
    }
  });
  return Child(std::move(st));
}

Child::~Child() {
  if (!state_) return;
  // A running child gets SIGTERM and five seconds, then SIGKILL. The signals go to the group and
  // to the pid itself, as the group exists only once the child has run setpgid.
  if (!state_->try_reap(false)) {
    ::kill(-state_->pid, SIGTERM);
    ::kill(state_->pid, SIGTERM);
    if (!wait(5s)) {
      ::kill(-state_->pid, SIGKILL);
      ::kill(state_->pid, SIGKILL);
      state_->try_reap(true);
    }
  }
  // Grandchildren may still hold the output pipe: stop reading regardless.
  ::kill(-state_->pid, SIGKILL);
  if (state_->stdin_fd >= 0) {
    ::close(state_->stdin_fd);
    state_->stdin_fd = -1;
  }
}

pid_t Child::pid() const noexcept { return state_->pid; }

std::string Child::output() const {
  std::lock_guard lock(state_->mu);
  return state_->output;
}

bool Child::wait_output(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The end of output also wakes the wait, so a child that dies early is noticed before the
  // timeout. Text that came before the call counts too.
  return state_->cv.wait_for(lock, timeout, [&] {
    return state_->output.find(needle) != std::string::npos || state_->eof;
  }) && state_->output.find(needle) != std::string::npos;
}

bool Child::wait_output_after(std::size_t from, std::initializer_list<std::string_view> needles,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  const auto seen = [&] {
    return std::ranges::any_of(needles, [&](std::string_view needle) {
      // Only a match that begins at or after `from` counts, so a caller can pass an earlier output
      // size to skip old messages.
      return state_->output.size() > from && state_->output.find(needle, from) != std::string::npos;
    });
  };
  return state_->cv.wait_for(lock, timeout, [&] { return seen() || state_->eof; }) && seen();
}

std::optional<std::string> Child::wait_line(std::string_view prefix,
                                            std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  // Rescans from the start on each wake-up. With prefix "port=", the line "port=8080" gives
  // "8080"; a last line without a newline is not matched, even at the end of output.
  auto scan = [&] {
    std::string_view all = state_->output;
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t nl = all.find('\n', pos);
      if (nl == std::string_view::npos) break;  // only whole lines
      std::string_view line = all.substr(pos, nl - pos);
      if (line.starts_with(prefix)) {
        line.remove_prefix(prefix.size());
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        found = std::string(line);
        return true;
      }
      pos = nl + 1;
    }
    return state_->eof;
  };
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, scan);
  return found;
}

void Child::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(state_->stdin_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (state_->stdin_fd >= 0) {
    ::close(state_->stdin_fd);
    state_->stdin_fd = -1;
  }
}

void Child::signal(int sig) { ::kill(state_->pid, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // Waiting on the output pipe's end is event-driven; a child that closed its
  // output early is then reaped with a blocking wait bounded by the same timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, deadline, [&] { return state_->eof; });
  }
  // The deadline is checked after a try, so even a zero timeout reports a child that has already
  // ended.
  while (!state_->try_reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return state_->status;
}

bool Child::exited() const { return state_->try_reap(false); }

RunResult run(std::vector<std::string> argv, SpawnOptions options,
              std::chrono::milliseconds timeout) {
  Child c = Child::spawn(std::move(argv), std::move(options));
  RunResult r;
  auto st = c.wait(timeout);
  r.output = c.output();
  if (!st) return r;
  // Exit code 3 gives 3 and death by SIGKILL gives 137 (128 + 9), as in a shell. After a timeout
  // `status` keeps its initial value and the destructor of `c` stops the child.
  if (WIFEXITED(*st)) {
    r.status = WEXITSTATUS(*st);
  } else if (WIFSIGNALED(*st)) {
    r.status = 128 + WTERMSIG(*st);
  }
  return r;
}

RefusingPort::RefusingPort() {
  // Bound but never listening: the port stays reserved while connections to it are refused. Port 0
  // lets the kernel choose, so getsockname asks for the result.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fail("bind");
  }
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

bool wait_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morv-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The walk visits what is inside path_, not path_ itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string varied_letters(std::size_t n) {
  std::string s(n, '\0');
  // Starts a, h, o, v, c. The i / 251 term shifts the pattern by one letter every 251, so it does
  // not simply repeat every 26: index 251 gives q, where 7 * i alone would give p.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string alphabet_letters(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string slurp(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace morv_testing
