#include "morv_proxy/local_content/autoindex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "morv_engine/autoindex.hpp"
#include "morv_engine/uri.hpp"

namespace morv_proxy::local_content {

namespace response = morv_engine::response;
using morv_engine::headers::iequals;
using http::build;
using http::build_status;
using http::final_status;
using http::Response;
using http::visible_header;

namespace {

// Closes the directory stream (and the descriptor under it) with its owner.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

DIR* open_dir(std::string_view path) {
  const std::string p(path);
  int fd = -1;
  do {
    // O_NONBLOCK: a FIFO named like the directory must not hold the thread in open(2).
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return d;
}

}  // namespace

std::optional<response::BufferedResponse> autoindex(std::string_view dir, std::string_view uri,
                                                    response::HeaderList headers) {
  std::unique_ptr<DIR, DirCloser> d(open_dir(dir));
  if (!d) return std::nullopt;
  const int dfd = ::dirfd(d.get());

  std::vector<morv_engine::autoindex::Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    // End of the directory or a read error: what was read so far is listed.
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The entry's own metadata (a symbolic link is listed as itself), relative to the open
    // directory: the same as lstat of the joined path without building it.
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    morv_engine::autoindex::Entry entry;
    entry.name = morv_engine::uri::utf8_lossy(name);
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    entry.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    entries.push_back(std::move(entry));
  }
  d.reset();

  response::BufferedResponse page;
  page.status = 200;
  page.headers = std::move(headers);
  page.headers.emplace_back("content-type", "text/html");
  page.body = morv_engine::autoindex::render(uri, std::move(entries));
  return page;
}

Response serve_autoindex(morv_engine::phases::Autoindex&& verdict, const ListingRequest& request) {
  auto page = autoindex(verdict.dir, verdict.uri, std::move(verdict.headers));
  Response out;
  if (!page) {
    out = build_status(403, request.presentation);
  } else if (response::none_match_satisfied(visible_header(request.headers, "if-none-match"),
                                            visible_header(request.headers, "if-modified-since"),
                                            std::nullopt)) {
    page->status = 304;
    page->body.clear();
    std::erase_if(page->headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    out = build(std::move(*page));
  } else {
    out = build(response::maybe_gzip_generated(std::move(*page), verdict.filters, request.gzip));
  }
  final_status(out, request.status_override);
  return out;
}

}  // namespace morv_proxy::local_content
