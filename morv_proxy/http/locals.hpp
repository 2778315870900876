#pragma once
// State of one data-plane generation that only its own thread touches (the upstream connection
// pool, TLS connectors, balancer states, round-robin cursors, the opened-file slot, ...). Each
// module keeps its own type here instead of a `thread_local` global: the state is created on first
// use and destroyed with the generation, before its event loop, so nothing outlives the sockets
// and timers it holds.
#include <cassert>
#include <memory>
#include <utility>
#include <vector>

namespace morv_proxy::http {

class GenerationLocals {
 public:
  GenerationLocals() = default;
  GenerationLocals(const GenerationLocals&) = delete;
  GenerationLocals& operator=(const GenerationLocals&) = delete;
  // Destroys the states in the reverse order of their creation.
  ~GenerationLocals();

  // The state of type T, default-constructed on first use.
  template <class T>
  T& get() {
    const void* key = &Slot<T>::tag;
    for (auto& [k, holder] : states_) {
      if (k == key) return static_cast<Holder<T>&>(*holder).value;
    }
    auto holder = std::make_unique<Holder<T>>();
    T& value = holder->value;
    states_.emplace_back(key, std::move(holder));
    return value;
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder final : HolderBase {
    T value{};
  };
  template <class T>
  struct Slot {
    static constexpr char tag = 0;
  };
  std::vector<std::pair<const void*, std::unique_ptr<HolderBase>>> states_;
};

// Makes `locals` the calling thread's generation state while it lives (the generation thread
// installs one for its whole run; tests install one around the code they drive).
class LocalsScope {
 public:
  explicit LocalsScope(GenerationLocals& locals) noexcept;
  ~LocalsScope();
  LocalsScope(const LocalsScope&) = delete;
  LocalsScope& operator=(const LocalsScope&) = delete;

 private:
  GenerationLocals* previous_;
};

// The calling thread's generation state; there must be a LocalsScope on this thread.
GenerationLocals& generation_locals() noexcept;
// The calling thread's generation state, or null when no LocalsScope is active (for releases
// that may run after the generation state is gone).
GenerationLocals* generation_locals_if_any() noexcept;

template <class T>
T& local() {
  return generation_locals().get<T>();
}

}  // namespace morv_proxy::http
