#pragma once
// The completion of a task that nobody awaits (a listener, a connection, a body pump, a log
// flusher): one that ends by an exception leaves an ERROR event naming it, instead of vanishing
// with nothing to show why a port stopped accepting or a body stopped flowing.
#include <exception>
#include <string>
#include <string_view>

#include "morv_core/event.hpp"

namespace morv_core::task {

// The text of an exception: `what()` of a standard one, "unknown exception" otherwise.
std::string describe(const std::exception_ptr& error);

// Emits "task failed" with `task` and `err` under `target` when `error` holds an exception.
void report(const event::Target& target, std::string_view name,
            const std::exception_ptr& error) noexcept;

// The completion handler of a spawned task: `co_spawn(executor, body(), logged(events(),
// "connection"))`. `name` must outlive the task (a literal).
class Logged {
 public:
  Logged(const event::Target& target, std::string_view name) noexcept
      : target_(&target), name_(name) {}
  template <class... Result>
  void operator()(const std::exception_ptr& error, Result&&...) const noexcept {
    if (error) report(*target_, name_, error);
  }

 private:
  const event::Target* target_;
  std::string_view name_;
};

inline Logged logged(const event::Target& target, std::string_view name) noexcept {
  return Logged(target, name);
}

}  // namespace morv_core::task
