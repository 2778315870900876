#include "morv_core/task.hpp"

namespace morv_core::task {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report(const event::Target& target, std::string_view name,
            const std::exception_ptr& error) noexcept {
  try {
    target.error("task failed", event::kv("task", name), event::kv("err", describe(error)));
  } catch (...) {
    // Logging itself failed (no memory): nothing is left to report it with.
  }
}

}  // namespace morv_core::task
