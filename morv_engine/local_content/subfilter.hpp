#pragma once
// Streaming replacement of a literal text, compared ASCII case-insensitively,
// in a response body. An engine feature that no Kubernetes field turns on.
#include <string>
#include <string_view>

namespace morv_engine::local_content::subfilter {

// True when the window equals the (already lower-case) pattern once the
// window is ASCII lower-cased.
bool matches_at(std::string_view window, std::string_view pattern) noexcept;

class SubFilter {
 public:
  // The pattern is lower-cased here; the replacement is written as given.
  SubFilter(std::string_view pattern, std::string_view replacement, bool once);

  // Appends to out what can be written so far; holds back at most the
  // pattern's length minus one bytes, where a match may still begin.
  void push(std::string_view input, std::string& out);
  // Appends what is held back.
  void finish(std::string& out) &&;
  // The whole body through push and finish.
  std::string apply(std::string_view body) &&;

 private:
  std::string pattern_;
  std::string replacement_;
  std::string pending_;
  bool once_;
  bool done_ = false;
};

}  // namespace morv_engine::local_content::subfilter
