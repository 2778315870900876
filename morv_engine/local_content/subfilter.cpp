/*
 * Replaces a literal text in a body that arrives in pieces. push scans the held tail together with
 * the new input, writes what can no longer belong to a match and keeps the rest in pending_;
 * finish must follow the last push, or that rest is lost.
 */
#include "morv_engine/local_content/subfilter.hpp"

#include <algorithm>
#include <cassert>

#include "morv_ir/text.hpp"

namespace morv_engine::local_content::subfilter {

bool matches_at(std::string_view window, std::string_view pattern) noexcept {
  if (window.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (morv_ir::ascii_lower(window[i]) != pattern[i]) return false;
  }
  return true;
}

SubFilter::SubFilter(std::string_view pattern, std::string_view replacement, bool once)
    : pattern_(morv_ir::to_lower(pattern)), replacement_(replacement), once_(once) {}

void SubFilter::push(std::string_view input, std::string& out) {
  if (pattern_.empty() || done_) {
    out.append(pending_).append(input);
    pending_.clear();
    return;
  }
  pending_.append(input);
  const std::size_t n = pattern_.size();
  // A view into pending_, so pending_ must stay unchanged until the last append from p.
  const std::string_view p = pending_;
  std::size_t start = 0;  // first byte not yet written
  for (std::size_t i = 0; i + n <= p.size();) {
    if (!matches_at(p.substr(i, n), pattern_)) {
      ++i;
      continue;
    }
    out.append(p.substr(start, i - start)).append(replacement_);
    i += n;
    start = i;
    if (once_) {
      done_ = true;
      out.append(p.substr(start));
      pending_.clear();
      return;
    }
  }
  // With pattern "bcd" and pending "abc", keep_from is max(0, 3 - 2) = 1: "a" goes out, "bc"
  // stays. The inner min stops the unsigned subtraction from wrapping on short input.
  const std::size_t keep_from = std::max(start, p.size() - std::min(p.size(), n - 1));
  out.append(p.substr(start, keep_from - start));
  pending_.erase(0, keep_from);
  // Only a match that may still end in the next input is held back.
  assert(pending_.size() < n);
}

void SubFilter::finish(std::string& out) && {
  out.append(pending_);
  pending_.clear();
}

std::string SubFilter::apply(std::string_view body) && {
  std::string out;
  out.reserve(body.size());
  push(body, out);
  std::move(*this).finish(out);
  return out;
}

}  // namespace morv_engine::local_content::subfilter
