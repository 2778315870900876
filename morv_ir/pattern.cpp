#include "morv_ir/pattern.hpp"

#include "morv_ir/literal_start.hpp"
#include "morv_ir/text.hpp"
#include "morv_ir/unicode_classes.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace morv_ir::pattern {

namespace {

// A matched empty subject must still yield a non-null position for the engines.
const char* subject_ptr(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

std::string pcre2_error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  int n = pcre2_get_error_message(code, buf.data(), buf.size());
  if (n < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

std::string_view name(Dialect d) { return d == Dialect::Native ? "Native" : "Pcre"; }

std::ostream& operator<<(std::ostream& os, Dialect d) { return os << name(d); }

std::string PatternError::debug_string() const {
  std::string out = "Compile { dialect: ";
  out += name(dialect);
  out += ", pattern: ";
  append_quoted(out, pattern);
  out += ", message: ";
  append_quoted(out, message);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const PatternError& e) { return os << e.debug_string(); }

struct Pattern::Engine {
  virtual ~Engine() = default;
  virtual bool is_match(std::string_view subject) const = 0;
  virtual bool captures(std::string_view subject, Captures& out) const = 0;

  std::size_t capture_count = 0;
  // Rules out subjects before the engine runs.
  LiteralStart start;
  // One slot per group number, group 0 included.
  std::vector<std::optional<std::string>> names;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name;

  void index_names() {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i]) by_name.emplace(*names[i], i);
  }
};

namespace {

class NativeEngine final : public Pattern::Engine {
 public:
  explicit NativeEngine(std::unique_ptr<re2::RE2> compiled) : re(std::move(compiled)) {
    capture_count = static_cast<std::size_t>(this->re->NumberOfCapturingGroups());
    names.assign(capture_count + 1, std::nullopt);
    for (const auto& [name, index] : this->re->NamedCapturingGroups())
      if (index >= 0 && static_cast<std::size_t>(index) < names.size())
        names[static_cast<std::size_t>(index)] = name;
    index_names();
  }

  bool is_match(std::string_view subject) const override {
    re2::StringPiece s(subject_ptr(subject), subject.size());
    return re->Match(s, 0, s.size(), re2::RE2::UNANCHORED, nullptr, 0);
  }

  bool captures(std::string_view subject, Captures& out) const override {
    out.clear();
    const char* base = subject_ptr(subject);
    re2::StringPiece s(base, subject.size());
    const std::size_t n = capture_count + 1;
    std::array<re2::StringPiece, 16> small;
    std::vector<re2::StringPiece> large;
    re2::StringPiece* groups = small.data();
    if (n > small.size()) {
      large.resize(n);
      groups = large.data();
    }
    if (!re->Match(s, 0, s.size(), re2::RE2::UNANCHORED, groups, static_cast<int>(n))) return false;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // RE2 marks a group that took no part with a null pointer; an empty match that did take
      // part points into the subject.
      if (groups[i].data() == nullptr) {
        out.emplace_back(std::nullopt);
      } else {
        auto from = static_cast<std::size_t>(groups[i].data() - base);
        out.emplace_back(CaptureRange{from, from + groups[i].size()});
      }
    }
    return true;
  }

 private:
  std::unique_ptr<re2::RE2> re;
};

class PcreEngine final : public Pattern::Engine {
 public:
  PcreEngine(pcre2_code* compiled, pcre2_compile_context* context) : code(compiled), ctx(context) {}
  PcreEngine(const PcreEngine&) = delete;
  PcreEngine& operator=(const PcreEngine&) = delete;

  ~PcreEngine() override {
    pcre2_match_data_free(spare.load());
    for (auto* md : pool) pcre2_match_data_free(md);
    pcre2_code_free(code);
    pcre2_compile_context_free(ctx);
  }

  // Matched by the compiled machine code where the platform allows it; a subject that needs more
  // than its stack is matched again by the interpreter, whose frames are on the heap, so that the
  // answer never depends on how the pattern was compiled.
  int match(std::string_view subject, pcre2_match_data* md) const {
    const auto* ptr = reinterpret_cast<PCRE2_SPTR>(subject_ptr(subject));
    const int rc = pcre2_match(code, ptr, subject.size(), 0, 0, md, nullptr);
    if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
    return pcre2_match(code, ptr, subject.size(), 0, PCRE2_NO_JIT, md, nullptr);
  }

  bool is_match(std::string_view subject) const override {
    pcre2_match_data* md = take();
    int rc = match(subject, md);
    give_back(md);
    // Matching errors (match or depth limits exceeded) count as no match.
    return rc > 0;
  }

  bool captures(std::string_view subject, Captures& out) const override {
    out.clear();
    // Pooled like the blocks of is_match: the ranges are copied out before it goes back.
    pcre2_match_data* md = take();
    int rc = match(subject, md);
    if (rc <= 0) {
      give_back(md);
      return false;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t pairs = pcre2_get_ovector_count(md);
    out.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
      PCRE2_SIZE a = ov[2 * i];
      PCRE2_SIZE b = ov[2 * i + 1];
      // Pairs at or past rc were not set by this match whatever they hold.
      if (i >= static_cast<std::size_t>(rc) || a == PCRE2_UNSET || b == PCRE2_UNSET)
        out.emplace_back(std::nullopt);
      else
        out.emplace_back(CaptureRange{a, b});
    }
    give_back(md);
    return true;
  }

 private:
  // The compiled form is shared by every copy of the pattern and matched from any thread. One
  // block waits in a lock-free slot, so that a thread matching alone takes no lock; the locked
  // list holds the rest when several threads match at once.
  pcre2_match_data* take() const {
    if (pcre2_match_data* md = spare.exchange(nullptr, std::memory_order_acquire)) return md;
    {
      std::lock_guard lock(mu);
      if (!pool.empty()) {
        pcre2_match_data* md = pool.back();
        pool.pop_back();
        return md;
      }
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (md == nullptr) fatal("could not allocate PCRE2 match data");
    return md;
  }

  void give_back(pcre2_match_data* md) const {
    pcre2_match_data* empty = nullptr;
    if (spare.compare_exchange_strong(empty, md, std::memory_order_release)) return;
    std::lock_guard lock(mu);
    pool.push_back(md);
  }

  pcre2_code* code;
  pcre2_compile_context* ctx;
  mutable std::atomic<pcre2_match_data*> spare{nullptr};
  mutable std::mutex mu;
  mutable std::vector<pcre2_match_data*> pool;
};

std::expected<std::unique_ptr<Pattern::Engine>, PatternError> compile_engine(
    const std::string& source, bool case_insensitive, Dialect dialect) {
  auto error = [&](std::string message) {
    return std::unexpected(
        PatternError{PatternError::Kind::Compile, dialect, source, std::move(message)});
  };

  if (dialect == Dialect::Native) {
    re2::RE2::Options opts;
    opts.set_case_sensitive(!case_insensitive);
    // Errors are returned to the caller; the engine must not print them itself.
    opts.set_log_errors(false);
    const std::string unicode = unicode_classes(source);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(unicode.data(), unicode.size()), opts);
    if (!re->ok()) return error(re->error());
    auto native = std::make_unique<NativeEngine>(std::move(re));
    native->start = LiteralStart::of(source, case_insensitive, true);
    return std::unique_ptr<Pattern::Engine>(std::move(native));
  }

  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  if (ctx == nullptr) fatal("could not allocate a PCRE2 compile context");
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                    case_insensitive ? PCRE2_CASELESS : 0u, &errcode, &erroffset, ctx);
  if (code == nullptr) {
    pcre2_compile_context_free(ctx);
    return error("PCRE2: error compiling pattern at offset " + std::to_string(erroffset) + ": " +
                 pcre2_error_text(errcode));
  }
  // Several times faster matching; without a JIT on this platform the interpreter matches.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto engine = std::make_unique<PcreEngine>(code, ctx);

  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  std::uint32_t capture_count = 0;
  for (auto [what, where] : {std::pair<std::uint32_t, void*>{PCRE2_INFO_NAMECOUNT, &name_count},
                             {PCRE2_INFO_NAMEENTRYSIZE, &entry_size},
                             {PCRE2_INFO_NAMETABLE, &table},
                             {PCRE2_INFO_CAPTURECOUNT, &capture_count}}) {
    int rc = pcre2_pattern_info(code, what, where);
    // The engine owns code and context and frees both.
    if (rc < 0) return error("PCRE2: could not read pattern information: " + pcre2_error_text(rc));
  }

  engine->capture_count = capture_count;
  engine->names.assign(std::size_t{capture_count} + 1, std::nullopt);
  for (std::uint32_t i = 0; i < name_count && table != nullptr && entry_size >= 3; ++i) {
    const PCRE2_UCHAR* entry = table + std::size_t{i} * entry_size;
    const std::size_t group = (std::size_t{entry[0]} << 8) | entry[1];
    const char* text = reinterpret_cast<const char*>(entry + 2);
    std::size_t len = 0;
    while (len < entry_size - 2 && text[len] != '\0') ++len;
    if (group < engine->names.size()) engine->names[group] = std::string(text, len);
  }
  engine->index_names();
  engine->start = LiteralStart::of(source, case_insensitive, false);
  return std::unique_ptr<Pattern::Engine>(std::move(engine));
}

// Every compiled form alive in the process, by what it was compiled from, so that a text seen
// again (the same route in the next pass, the same host in another rule, a configuration copied
// for another thread) shares the compiled form instead of compiling it again. An entry goes
// with the last pattern that uses it.
class CompiledForms {
 public:
  struct Key {
    std::string source;
    bool caseless = false;
    Dialect dialect = Dialect::Native;
    friend bool operator==(const Key&, const Key&) = default;
  };

  std::expected<std::shared_ptr<const Pattern::Engine>, PatternError> get(const std::string& source,
                                                                          bool case_insensitive,
                                                                          Dialect dialect) {
    Key key{source, case_insensitive, dialect};
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        if (auto shared = it->second.lock()) return shared;
      }
    }
    // Compiled outside the lock: other texts need not wait for this one. Two threads that
    // compile one text at the same moment keep the first form stored.
    auto compiled = compile_engine(source, case_insensitive, dialect);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    std::unique_ptr<Pattern::Engine> fresh = std::move(*compiled);
    std::shared_ptr<const Pattern::Engine> shared;
    {
      std::lock_guard lock(mu_);
      auto [it, added] = entries_.try_emplace(key);
      if (!added) shared = it->second.lock();
      if (!shared) {
        shared = std::shared_ptr<const Pattern::Engine>(fresh.release(), Release{this, key});
        it->second = shared;
      }
    }
    // A form compiled in vain is freed here, outside the lock.
    return shared;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // Never destroyed: patterns held by static objects may outlive every other static.
  static CompiledForms& instance() {
    static CompiledForms* forms = new CompiledForms;
    return *forms;
  }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string>{}(k.source) ^ (std::size_t{k.caseless} << 1) ^
             (static_cast<std::size_t>(k.dialect) << 2);
    }
  };

  // Runs when the last pattern using a form lets it go; the entry may meanwhile hold a newer
  // form of the same text, which stays.
  struct Release {
    CompiledForms* forms;
    Key key;
    void operator()(const Pattern::Engine* engine) const {
      {
        std::lock_guard lock(forms->mu_);
        auto it = forms->entries_.find(key);
        if (it != forms->entries_.end() && it->second.expired()) forms->entries_.erase(it);
      }
      delete engine;
    }
  };

  mutable std::mutex mu_;
  std::unordered_map<Key, std::weak_ptr<const Pattern::Engine>, KeyHash> entries_;
};

std::expected<std::shared_ptr<const Pattern::Engine>, PatternError> compile(
    const std::string& source, bool case_insensitive, Dialect dialect) {
  return CompiledForms::instance().get(source, case_insensitive, dialect);
}

}  // namespace

std::size_t compiled_forms() { return CompiledForms::instance().size(); }

Pattern::Pattern(std::string source, bool case_insensitive, Dialect dialect,
                 std::shared_ptr<const Engine> compiled)
    : src(std::move(source)),
      caseless(case_insensitive),
      dial(dialect),
      engine(std::move(compiled)) {}

std::expected<Pattern, PatternError> Pattern::create(std::string_view source, bool case_insensitive,
                                                     Dialect dialect) {
  std::string text(source);
  auto engine = compile(text, case_insensitive, dialect);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Pattern(std::move(text), case_insensitive, dialect, std::move(*engine));
}

std::expected<Pattern, PatternError> Pattern::native(std::string_view source) {
  return create(source, false, Dialect::Native);
}

Pattern::Pattern(const Pattern& other) = default;
Pattern& Pattern::operator=(const Pattern& other) = default;
Pattern::Pattern(Pattern&& other) noexcept = default;
Pattern& Pattern::operator=(Pattern&& other) noexcept = default;
Pattern::~Pattern() = default;

bool Pattern::is_match(std::string_view subject) const {
  return engine != nullptr && engine->start.may_match(subject) && engine->is_match(subject);
}

bool Pattern::capture_ranges(std::string_view subject, Captures& out) const {
  if (engine == nullptr || !engine->start.may_match(subject)) {
    out.clear();
    return false;
  }
  return engine->captures(subject, out);
}

std::size_t Pattern::capture_count() const { return engine ? engine->capture_count : 0; }

std::span<const std::optional<std::string>> Pattern::group_names() const {
  if (!engine) return {};
  return engine->names;
}

std::optional<std::size_t> Pattern::group_index(std::string_view name) const {
  if (!engine) return std::nullopt;
  auto it = engine->by_name.find(name);
  if (it == engine->by_name.end()) return std::nullopt;
  return it->second;
}

}  // namespace morv_ir::pattern
