#include "morv_engine/static_path.hpp"

#include <vector>

#include "morv_engine/uri.hpp"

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
  // The request path's rule, so that a URI maps to the file its normal form names.
  std::string absolute;
  if (!path.starts_with('/')) {
    absolute.reserve(path.size() + 1);
    absolute.push_back('/');
    absolute.append(path);
    path = absolute;
  }
  std::optional<std::string> out = uri::remove_dot_segments(path);
  if (out && out->size() > 1) out->erase(0, 1);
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
