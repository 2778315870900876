#pragma once
// The threads that costly password checks (bcrypt) run on, off the data-plane event loops: a
// check takes tens to hundreds of milliseconds of CPU, and on a loop it would hold up every
// other request of the thread. One set per generation, shared by its worker threads.
//
// Checks are queued per password file and the files take turns, so that a flood of checks
// against one file delays another file's by at most one turn; one file never holds every
// thread while another has checks waiting (it runs at most threads - 1 at once), and has at
// most `waiting_per_file` checks waiting: a check beyond that is refused at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace morv_proxy::server {

class HashChecks {
 public:
  // Threads when none is given: half the CPUs the process may use, at least 2 and at most 4.
  static std::size_t default_threads();
  // Checks waiting per file before more are refused.
  static constexpr std::size_t kWaitingPerFile = 32;

  explicit HashChecks(std::size_t threads = default_threads(),
                      std::size_t waiting_per_file = kWaitingPerFile);
  // Drops the checks that wait and returns at once: a thread running a check ends after it, on
  // its own. Whoever lets the pool go (a generation that ends) never waits for a check, which
  // at a low priority on a busy machine can take many seconds.
  ~HashChecks();
  HashChecks(const HashChecks&) = delete;
  HashChecks& operator=(const HashChecks&) = delete;

  // Queues `check` behind the other checks of `file` (any key that names one password file);
  // false, and nothing queued, when that file has `waiting_per_file` checks waiting.
  bool post(const void* file, std::move_only_function<void()> check);

  // Threads started so far; they start as checks come, up to the count given.
  std::size_t threads() const;

 private:
  struct FileQueue {
    std::deque<std::move_only_function<void()>> waiting;
    std::size_t running = 0;
    // In `turns`.
    bool listed = false;
  };
  // What the threads share with the pool; each thread keeps it for as long as it runs.
  struct State {
    State(std::size_t most_threads, std::size_t waiting);
    // Puts `file` at the end of the turns when it has a check waiting and room to run one.
    void list(const void* file, FileQueue& queue);

    const std::size_t max_threads;
    const std::size_t waiting_per_file;
    // The most checks of one file that run at once.
    const std::size_t running_per_file;
    mutable std::mutex mu;
    std::condition_variable wake;
    std::unordered_map<const void*, FileQueue> files;
    std::deque<const void*> turns;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void work(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
};

}  // namespace morv_proxy::server
