#pragma once
// Regular expressions of the configuration, compiled once and matched from any thread.
// Two engines side by side: `Native` (RE2, linear time, UTF-8) and `Pcre` (PCRE2 over bytes).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morv_ir::pattern {

enum class Dialect : std::uint8_t { Native = 0, Pcre = 1 };

// "Native" or "Pcre".
std::string_view name(Dialect d);
std::ostream& operator<<(std::ostream& os, Dialect d);

// The serialisable form of a pattern; the compiled form is never written.
struct PatternRepr {
  std::string source;
  bool case_insensitive = false;
  Dialect dialect = Dialect::Native;

  friend bool operator==(const PatternRepr&, const PatternRepr&) = default;
};

// A pattern that did not compile. There is one kind of error, `Compile`.
struct PatternError {
  enum class Kind : std::uint8_t { Compile = 0 };
  Kind kind = Kind::Compile;
  Dialect dialect = Dialect::Native;
  std::string pattern;  // the source text
  std::string message;  // the engine's error text

  // Structure form: Compile { dialect: Pcre, pattern: "(", message: "..." }
  std::string debug_string() const;
  friend bool operator==(const PatternError&, const PatternError&) = default;
};
std::ostream& operator<<(std::ostream& os, const PatternError& e);

// Byte range [start, end) of a capture group in the subject.
struct CaptureRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const CaptureRange&, const CaptureRange&) = default;
};

// One entry per group, group 0 (the whole match) first; nothing for a group that did not take
// part in the match (distinct from a group that matched empty text).
using Captures = std::vector<std::optional<CaptureRange>>;

class Pattern {
 public:
  // Pattern::new: compiles the source in the given dialect.
  static std::expected<Pattern, PatternError> create(std::string_view source, bool case_insensitive,
                                                     Dialect dialect);
  // Case-sensitive `Native` pattern (the form the route translation produces).
  static std::expected<Pattern, PatternError> native(std::string_view source);

  // Copies share the compiled form, which is immutable and matched from any thread; copying a
  // pattern compiles nothing. Patterns created from the same source, case flag and dialect
  // share one compiled form too, for as long as one of them lives.
  Pattern(const Pattern& other);
  Pattern& operator=(const Pattern& other);
  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&& other) noexcept;
  ~Pattern();

  // Whether both patterns use one compiled form.
  bool shares_compiled_form(const Pattern& other) const {
    return engine != nullptr && engine == other.engine;
  }

  const std::string& source() const { return src; }
  bool case_insensitive() const { return caseless; }
  Dialect dialect() const { return dial; }
  PatternRepr repr() const { return {src, caseless, dial}; }

  // Unanchored search: true when the expression matches anywhere in the subject.
  bool is_match(std::string_view subject) const;

  // Clears `out`; on a match fills it with one entry per group of the leftmost match and
  // returns true; otherwise leaves it empty and returns false.
  bool capture_ranges(std::string_view subject, Captures& out) const;

  // Number of capture groups, group 0 not counted.
  std::size_t capture_count() const;
  // One slot per group number (group 0 included, always empty): the group's name if it has one.
  std::span<const std::optional<std::string>> group_names() const;
  // Group number of a named group.
  std::optional<std::size_t> group_index(std::string_view name) const;

  // Source, case flag and dialect; the compiled forms are not compared.
  friend bool operator==(const Pattern& a, const Pattern& b) {
    return a.dial == b.dial && a.caseless == b.caseless && a.src == b.src;
  }

  struct Engine;

 private:
  Pattern(std::string source, bool case_insensitive, Dialect dialect,
          std::shared_ptr<const Engine> compiled);

  std::string src;
  bool caseless = false;
  Dialect dial = Dialect::Native;
  // Null only in a moved-from pattern, which matches nothing.
  std::shared_ptr<const Engine> engine;
};

// The number of distinct compiled forms alive in the process.
std::size_t compiled_forms();

}  // namespace morv_ir::pattern
