#include "morv_k8s/kube/client.hpp"

#include <pthread.h>

#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace morv_k8s::kube {

// What the copies of a client share besides the transport: the threads of the
// awaitable calls and the watch tasks. Dropping it stops and joins them all.
struct Client::Shared {
  std::size_t pool_threads = 2;
  std::once_flag pool_once;
  std::optional<boost::asio::thread_pool> pool;

  struct Task {
    Interrupt interrupt;
    std::thread thread;
  };
  std::mutex tasks_mu;
  std::list<Task> tasks;

  ~Shared() {
    {
      std::lock_guard lock(tasks_mu);
      for (auto& task : tasks) task.interrupt.stop();
    }
    for (auto& task : tasks) {
      if (task.thread.joinable()) task.thread.join();
    }
    if (pool) pool->join();
  }
};

Client::Client(std::shared_ptr<Transport> transport, std::shared_ptr<Shared> shared)
    : transport_(std::move(transport)), shared_(std::move(shared)) {}

Result<Client> Client::create(Config config, ClientOptions options) {
  auto transport = Transport::create(std::move(config), options);
  if (!transport) return std::unexpected(transport.error());
  auto shared = std::make_shared<Shared>();
  shared->pool_threads = std::max<std::size_t>(1, options.blocking_threads);
  return Client(std::move(*transport), std::move(shared));
}

Result<Client> Client::infer(const Environment& env, ClientOptions options) {
  auto config = infer_config(env);
  if (!config) return std::unexpected(config.error());
  return create(std::move(*config), options);
}

boost::asio::thread_pool::executor_type Client::pool() const {
  std::call_once(shared_->pool_once, [&] { shared_->pool.emplace(shared_->pool_threads); });
  return shared_->pool->get_executor();
}

void Client::start_task(std::string name, std::move_only_function<void(Interrupt&)> body) const {
  std::lock_guard lock(shared_->tasks_mu);
  auto& task = shared_->tasks.emplace_back();
  task.thread = std::thread(
      [&interrupt = task.interrupt, name = std::move(name), body = std::move(body)]() mutable {
        // Linux keeps thread names to 15 bytes.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        body(interrupt);
        // Whatever the body held (a cache writer) goes now, not when the client does.
        body = nullptr;
      });
}

}  // namespace morv_k8s::kube
