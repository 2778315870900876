#include "morv_proxy/http/locals.hpp"

namespace morv_proxy::http {

namespace {
// A plain pointer: nothing to destroy when the thread ends.
thread_local GenerationLocals* current = nullptr;
}  // namespace

GenerationLocals::~GenerationLocals() {
  while (!states_.empty()) states_.pop_back();
}

LocalsScope::LocalsScope(GenerationLocals& locals) noexcept : previous_(current) {
  current = &locals;
}

LocalsScope::~LocalsScope() { current = previous_; }

GenerationLocals& generation_locals() noexcept {
  assert(current != nullptr && "no generation state on this thread");
  return *current;
}

GenerationLocals* generation_locals_if_any() noexcept { return current; }

}  // namespace morv_proxy::http
