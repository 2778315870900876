#include "morv_k8s/kube/lines.hpp"

#include "morv_k8s/kube/detail.hpp"

namespace morv_k8s::kube {

void LineSplitter::feed(std::string_view chunk) {
  // Only the new bytes are searched: the held part has no line feed.
  std::size_t from = partial_.size();
  partial_.append(chunk);
  std::size_t begin = 0;
  for (auto pos = partial_.find('\n', from); pos != std::string::npos;
       pos = partial_.find('\n', from)) {
    std::string_view line(partial_.data() + begin, pos - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    begin = from = pos + 1;
  }
  partial_.erase(0, begin);
}

std::string LineSplitter::take_rest() {
  std::string out = detail::trim(partial_);
  partial_.clear();
  return out;
}

}  // namespace morv_k8s::kube
