#pragma once
// Structured events: a fixed message plus key=value fields, written as one line
// to standard output under the emitting module's target name
// ("morv_proxy::server"). The level filter comes from SPDLOG_LEVEL
// ("info,morv_proxy::server=debug"); colour is off when NO_COLOR is set and not
// empty. Field values are escaped so that text from outside cannot start a new
// line or hide in terminal control sequences.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_core/error.hpp"

namespace morv_core::event {

enum class Level : std::uint8_t { Debug, Info, Warn, Error };

std::string_view level_text(Level level) noexcept;  // "DEBUG", "INFO", "WARN", "ERROR"

// One formatted field.
struct Field {
  std::string_view key;
  std::string value;
};

// A field whose value is formatted only when the event is emitted.
template <class T>
struct Kv {
  std::string_view key;
  const T& value;
};

template <class T>
Kv<T> kv(std::string_view key, const T& value) {
  return Kv<T>{key, value};
}

// Reads the level filter and colour setting from the environment once; called
// by process entry, and on first use otherwise.
void init();

// A level filter: each target takes the threshold of the longest directive that
// names it or a module enclosing it ("morv_proxy" covers "morv_proxy::server"),
// else the fallback. An absent threshold enables nothing.
struct Filter {
  std::optional<Level> fallback;
  std::vector<std::pair<std::string, std::optional<Level>>> targets;

  std::optional<Level> threshold(std::string_view target) const;
};

// Fixes the colour setting and the level filter for the whole process, for the
// targets that exist already and those made later. Process entry calls it once,
// before it starts any thread.
void configure(bool colour, Filter filter);

// One logger target, named by the emitting module path. Construct once per
// module (a function-local static or a namespace-scope constant) and reuse.
class Target {
 public:
  explicit Target(std::string_view name);

  const std::string& name() const noexcept { return name_; }
  bool enabled(Level level) const noexcept;

  void emit(Level level, std::string_view message, std::span<const Field> fields) const;

  template <class... T>
  void log(Level level, std::string_view message, const Kv<T>&... fields) const {
    if (!enabled(level)) return;
    if constexpr (sizeof...(T) == 0) {
      emit(level, message, {});
    } else {
      const Field formatted[] = {Field{fields.key, fmt::to_string(fields.value)}...};
      emit(level, message, formatted);
    }
  }
  template <class... T>
  void debug(std::string_view message, const Kv<T>&... fields) const {
    log(Level::Debug, message, fields...);
  }
  template <class... T>
  void info(std::string_view message, const Kv<T>&... fields) const {
    log(Level::Info, message, fields...);
  }
  template <class... T>
  void warn(std::string_view message, const Kv<T>&... fields) const {
    log(Level::Warn, message, fields...);
  }
  template <class... T>
  void error(std::string_view message, const Kv<T>&... fields) const {
    log(Level::Error, message, fields...);
  }

 private:
  struct Impl;
  std::string name_;
  std::shared_ptr<Impl> impl_;
};

// The rendered line body of an event: the message, then " key=value" per field;
// a value that is empty or holds a space, '"', '=' or a byte that needs an
// escape is written in double quotes with escapes.
std::string render(std::string_view message, std::span<const Field> fields);

// One emitted event as a capture sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of this key.
  std::optional<std::string_view> field(std::string_view key) const;
};

// Collects every event emitted while it lives, at every level, so that tests can
// assert on them. Captures may nest and may be used from several threads.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::size_t count(Level level, std::string_view target, std::string_view message) const;
  std::optional<Record> find(std::string_view message) const;
  // Waits until a record satisfies `pred`; false when `timeout` passes first.
  bool wait_for(const std::function<bool(const Record&)>& pred,
                std::chrono::milliseconds timeout) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morv_core::event

template <>
struct fmt::formatter<morv_core::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morv_core::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
