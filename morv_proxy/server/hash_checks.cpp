#include "morv_proxy/server/hash_checks.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace morv_proxy::server {
namespace {

// Checks yield the CPU to the data-plane threads: a flood of them then slows the checks, not the
// requests that need none.
constexpr int kCheckNice = 10;

}  // namespace

std::size_t HashChecks::default_threads() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::clamp<std::size_t>(cpus / 2, 2, 4);
}

HashChecks::State::State(std::size_t most_threads, std::size_t waiting)
    : max_threads(std::max<std::size_t>(most_threads, 1)),
      waiting_per_file(std::max<std::size_t>(waiting, 1)),
      running_per_file(max_threads > 1 ? max_threads - 1 : 1) {}

HashChecks::HashChecks(std::size_t threads, std::size_t waiting_per_file)
    : state_(std::make_shared<State>(threads, waiting_per_file)) {}

HashChecks::~HashChecks() {
  std::unordered_map<const void*, FileQueue> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->files);
    state_->turns.clear();
  }
  state_->wake.notify_all();
  // Dropped checks give back what they hold outside the lock.
  dropped.clear();
}

void HashChecks::State::list(const void* file, FileQueue& queue) {
  if (queue.listed || queue.waiting.empty() || queue.running >= running_per_file) return;
  queue.listed = true;
  turns.push_back(file);
}

bool HashChecks::post(const void* file, std::move_only_function<void()> check) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopping) return false;
  FileQueue& queue = s.files[file];
  if (queue.waiting.size() >= s.waiting_per_file) return false;
  queue.waiting.push_back(std::move(check));
  s.list(file, queue);
  if (s.turns.size() > s.idle && s.threads < s.max_threads) {
    // Detached: the thread holds the state it needs, and the pool never waits for it.
    std::thread([state = state_] { work(state); }).detach();
    ++s.threads;
  } else {
    s.wake.notify_one();
  }
  return true;
}

std::size_t HashChecks::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void HashChecks::work(const std::shared_ptr<State>& state) {
  ::pthread_setname_np(::pthread_self(), "morv-hash");
  // Only this thread's priority: the others of the process keep theirs. Lowering a priority
  // needs no privilege; should it fail, checks run at the usual one.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCheckNice);
  State& s = *state;
  std::unique_lock lock(s.mu);
  while (true) {
    ++s.idle;
    s.wake.wait(lock, [&s] { return s.stopping || !s.turns.empty(); });
    --s.idle;
    if (s.stopping) return;
    const void* file = s.turns.front();
    s.turns.pop_front();
    FileQueue& queue = s.files[file];
    queue.listed = false;
    std::move_only_function<void()> check = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    ++queue.running;
    // Its next check waits for the other files' turns.
    s.list(file, queue);
    lock.unlock();
    check();
    // The check's captures go before the lock is taken again: their release may post elsewhere.
    check = nullptr;
    lock.lock();
    if (s.stopping) return;
    FileQueue& after = s.files[file];
    --after.running;
    s.list(file, after);
    if (!s.turns.empty()) s.wake.notify_one();
  }
}

}  // namespace morv_proxy::server
