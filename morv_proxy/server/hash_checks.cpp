#include "morv_proxy/server/hash_checks.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

HashChecks::HashChecks(std::size_t threads, std::size_t waiting_per_file)
    : max_threads_(std::max<std::size_t>(threads, 1)),
      waiting_per_file_(std::max<std::size_t>(waiting_per_file, 1)),
      running_per_file_(max_threads_ > 1 ? max_threads_ - 1 : 1) {}

HashChecks::~HashChecks() {
  std::unordered_map<const void*, FileQueue> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(files_);
    turns_.clear();
  }
  wake_.notify_all();
  // Dropped checks give back what they hold outside the lock.
  dropped.clear();
  for (std::thread& t : threads_) t.join();
}

void HashChecks::list(const void* file, FileQueue& queue) {
  if (queue.listed || queue.waiting.empty() || queue.running >= running_per_file_) return;
  queue.listed = true;
  turns_.push_back(file);
}

bool HashChecks::post(const void* file, std::move_only_function<void()> check) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  FileQueue& queue = files_[file];
  if (queue.waiting.size() >= waiting_per_file_) return false;
  queue.waiting.push_back(std::move(check));
  list(file, queue);
  if (turns_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

std::size_t HashChecks::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void HashChecks::work() {
  ::pthread_setname_np(::pthread_self(), "morv-hash");
  // Only this thread's priority: the others of the process keep theirs. Lowering a priority
  // needs no privilege; should it fail, checks run at the usual one.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCheckNice);
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
    --idle_;
    if (stopping_) return;
    const void* file = turns_.front();
    turns_.pop_front();
    FileQueue& queue = files_[file];
    queue.listed = false;
    std::move_only_function<void()> check = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    ++queue.running;
    // Its next check waits for the other files' turns.
    list(file, queue);
    lock.unlock();
    check();
    // The check's captures go before the lock is taken again: their release may post elsewhere.
    check = nullptr;
    lock.lock();
    if (stopping_) return;
    FileQueue& after = files_[file];
    --after.running;
    list(file, after);
    if (!turns_.empty()) wake_.notify_one();
  }
}

}  // namespace morv_proxy::server
