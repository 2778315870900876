#include "morv_engine/static_path.hpp"

#include <vector>

namespace morv_engine::static_path {

bool is_unsafe_base(std::string_view base) noexcept {
  if (base.find('\0') != std::string_view::npos) return true;
  std::size_t pos = 0;
  while (pos <= base.size()) {
    std::size_t end = base.find('/', pos);
    if (end == std::string_view::npos) end = base.size();
    if (base.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

std::optional<std::string> normalize(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (!path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

namespace {

// What normalize gives for `path` when it has nothing to drop (no empty, "." or ".." segment), as
// a view into `path`: the path without its leading "/". None when normalize has work to do, and
// for "" and "/".
std::optional<std::string_view> already_normal(std::string_view path) {
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::string_view segments = rest;
  if (segments.ends_with('/')) segments.remove_suffix(1);
  std::size_t pos = 0;
  while (true) {
    std::size_t end = segments.find('/', pos);
    if (end == std::string_view::npos) end = segments.size();
    const std::string_view segment = segments.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (end == segments.size()) return rest;
    pos = end + 1;
  }
}

}  // namespace

std::string join(std::string_view base, std::string_view rest) {
  const bool base_slash = !base.empty() && base.back() == '/';
  const bool rest_slash = !rest.empty() && rest.front() == '/';
  std::string out;
  out.reserve(base.size() + rest.size() + 1);
  out.append(base);
  if (base_slash && rest_slash) {
    out.append(rest.substr(1));
  } else if (base_slash || rest_slash) {
    out.append(rest);
  } else {
    out.push_back('/');
    out.append(rest);
  }
  return out;
}

std::expected<std::string, ResolveError> resolve(std::string_view base, bool alias,
                                                 std::string_view prefix, std::string_view uri,
                                                 bool base_from_variables) {
  if (uri.empty() || uri.front() != '/') return std::unexpected(ResolveError::Invalid);
  if (base_from_variables && is_unsafe_base(base)) return std::unexpected(ResolveError::Invalid);
  std::string_view rest = uri;
  if (alias) {
    if (!rest.starts_with(prefix)) return std::unexpected(ResolveError::AliasMismatch);
    rest.remove_prefix(prefix.size());
  }
  // Most request paths are already normal: joined straight away, with no copy of the segments.
  if (const auto plain = already_normal(rest)) return join(base, *plain);
  auto normalized = normalize(rest);
  if (!normalized) return std::unexpected(ResolveError::Invalid);
  return join(base, *normalized);
}

}  // namespace morv_engine::static_path
