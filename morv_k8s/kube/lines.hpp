#pragma once
// The framing of a streamed answer (watch events): one document per line, in chunks cut
// anywhere by the network.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace morv_k8s::kube {

class LineSplitter {
 public:
  // Takes the next chunk; every line it completes is queued, without its line feed and a
  // carriage return before it. Blank lines are dropped.
  void feed(std::string_view chunk);
  // The bytes of the line not yet ended.
  std::size_t pending() const noexcept { return partial_.size(); }
  // The last line of an answer that ended without its line feed, trimmed of blanks; empty
  // when there is none.
  std::string take_rest();

  std::deque<std::string> lines;

 private:
  std::string partial_;
};

}  // namespace morv_k8s::kube
