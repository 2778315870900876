#include "morv_k8s/controller/program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>

#include "morv_core/event.hpp"
#include "morv_core/fd.hpp"
#include "morv_ir/json.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/controller/events.hpp"

namespace morv_k8s::controller {

namespace {

// Closes now, so that a failing close (a lost delayed write) is reported; 0 or an errno.
int close_now(morv_core::OwnedFd& fd) noexcept { return ::close(fd.release()) == 0 ? 0 : errno; }

// 0 or the errno of the first failed write.
int write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

morv_core::IoResult<void> os_error(int err) {
  return std::unexpected(morv_core::IoError::from_errno(err));
}

// The text names the option, not the folder: it reaches the statuses that tenants read.
morv_core::IoError refuse_dir(std::string_view why) {
  return morv_core::IoError(morv_core::ErrorKind::PermissionDenied,
                            "--cert-dir " + std::string(why));
}

// A link on the way to the folder that another user owns could be turned to a folder of theirs
// at any moment. Links of root, such as those of the system's own layout, are trusted.
bool through_foreign_link(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    struct stat st {};
    if (::lstat(partial.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  }
  return false;
}

// Removes the temporary files that a writer killed between creating and renaming one left
// behind: those of processes that are gone, and those under this process's own number, which
// after a restart in a container belong to its predecessor (nothing of ours is in flight yet).
void remove_leftovers(int dir) {
  const int fd = ::dup(dir);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with('.') || !name.ends_with(".tmp")) continue;
    const std::string_view rest = name.substr(0, name.size() - 4);
    const auto dot = rest.rfind('.');
    const auto dash = rest.rfind('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos || dash < dot) continue;
    const std::string pid_text(rest.substr(dot + 1, dash - dot - 1));
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) leftovers.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : leftovers) ::unlinkat(dir, name.c_str(), 0);
}

// Creates the missing directories of `dir`, each 0700: the folder holds private keys.
morv_core::IoResult<void> make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  }
  return {};
}

// The certificate directory, opened once it is known that nobody but this user can change
// what is in it: otherwise another user could put links or files of their own under the names
// the keys are written to.
morv_core::IoResult<morv_core::OwnedFd> open_cert_dir(const std::filesystem::path& dir) {
  if (auto made = make_dirs(dir); !made) return std::unexpected(std::move(made.error()));
  if (through_foreign_link(dir))
    return std::unexpected(refuse_dir("is reached through a link that another user owns"));
  morv_core::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(morv_core::IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(morv_core::IoError::from_errno(errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(refuse_dir("belongs to another user"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(refuse_dir("is writable by group or others"));
  }
  // Once per folder and process, before anything of ours is written into it.
  static std::mutex mu;
  static std::set<std::string> swept;
  std::lock_guard lock(mu);
  if (swept.insert(dir.string()).second) remove_leftovers(fd.get());
  return fd;
}

// Writes `bytes` under `name` in the directory: first to a new file of its own (never one that
// was there, never through a link), with `mode` from its creation, then renamed over the old
// name. A reader sees the old file or the new one whole, and a link planted under the name is
// replaced, not followed.
morv_core::IoResult<void> replace_file(int dir, const std::string& name,
                                       std::span<const unsigned char> bytes, mode_t mode) {
  static std::atomic<std::uint64_t> serial{0};
  std::string temp;
  morv_core::OwnedFd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    temp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(),
                       serial.fetch_add(1, std::memory_order_relaxed));
    fd = morv_core::OwnedFd(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd.get() < 0) return os_error(EEXIST);
  int err = write_all(fd.get(), bytes);
  if (err == 0) err = close_now(fd);
  if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return os_error(err);
  }
  return {};
}

// One file to write: its name in the folder and its bytes.
struct FileContent {
  std::string name;
  std::span<const std::uint8_t> bytes;
  mode_t mode;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// What this process last wrote under each path: a certificate's base path (its pair of files)
// or a CA bundle's file. A pass writes only the files that changed since, or that are no longer
// the very files it wrote (gone, replaced, or a link put in their place): renaming files into
// place on every pass costs more than the rest of the pass at a hundred TLS listeners. Emptied
// when it grows past what a cluster's Secrets and ConfigMaps would fill.
class WrittenCerts {
 public:
  bool current(int dir, const std::string& target, std::span<const FileContent> files) {
    const auto ids = identify(dir, files);
    std::lock_guard lock(mu_);
    const auto known = written_.find(target);
    if (!ids || known == written_.end() || known->second.files != *ids ||
        known->second.contents.size() != files.size()) {
      return false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!std::ranges::equal(known->second.contents[i], files[i].bytes)) return false;
    }
    return true;
  }
  void wrote(int dir, const std::string& target, std::span<const FileContent> files) {
    constexpr std::size_t kMaxTargets = 4096;
    const auto ids = identify(dir, files);
    std::lock_guard lock(mu_);
    if (!ids) {
      written_.erase(target);
      return;
    }
    if (written_.size() >= kMaxTargets) written_.clear();
    Entry entry{{}, *ids};
    for (const FileContent& f : files) entry.contents.emplace_back(f.bytes.begin(), f.bytes.end());
    written_.insert_or_assign(target, std::move(entry));
  }
  void forget(const std::string& target) {
    std::lock_guard lock(mu_);
    written_.erase(target);
  }

 private:
  // Device, inode, size and change time of a regular file: a file put in its place differs.
  using FileId = std::array<std::int64_t, 5>;
  struct Entry {
    std::vector<std::vector<std::uint8_t>> contents;
    std::vector<FileId> files;
  };

  static std::optional<std::vector<FileId>> identify(int dir, std::span<const FileContent> files) {
    std::vector<FileId> out;
    out.reserve(files.size());
    for (const FileContent& f : files) {
      struct stat st {};
      if (::fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
      }
      out.push_back({static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec)});
    }
    return out;
  }

  std::mutex mu_;
  std::map<std::string, Entry> written_;
};

WrittenCerts& written_certs() {
  static WrittenCerts written;
  return written;
}

morv_core::IoError refusal(morv_core::ErrorKind kind, const sink::Refused& refused) {
  return morv_core::IoError(kind, refused.message());
}

}  // namespace

std::optional<std::vector<EndpointChange>> endpoints_only_change(const morv_ir::IrConfig& previous,
                                                                 const morv_ir::IrConfig& next) {
  if (previous.upstreams.size() != next.upstreams.size()) return std::nullopt;
  // A route added or removed shows in the counts before any value is compared.
  const auto same_shape = [](const morv_ir::Server& a, const morv_ir::Server& b) {
    return a.names.size() == b.names.size() && a.locations.size() == b.locations.size();
  };
  if (previous.listeners.size() != next.listeners.size() ||
      !std::ranges::equal(previous.servers, next.servers, same_shape)) {
    return std::nullopt;
  }
  if (!morv_ir::same_apart_from_endpoints(previous, next)) return std::nullopt;
  std::vector<EndpointChange> changes;
  for (std::size_t i = 0; i < next.upstreams.size(); ++i) {
    const morv_ir::Upstream& before = previous.upstreams[i];
    const morv_ir::Upstream& after = next.upstreams[i];
    if (before.endpoints != after.endpoints) changes.emplace_back(after.name, after.endpoints);
  }
  return changes;
}

bool patch_endpoints(sink::GatewaySink& sink, const decltype(world::World::endpoints)& before,
                     const world::World& now, const lower::UpstreamBackends& backends) {
  std::set<world::ObjectKey> moved;
  const auto note = [&moved](const auto& from, const auto& to) {
    for (const auto& [service, endpoints] : from) {
      const auto other = to.find(service);
      if (other == to.end() || other->second != endpoints) moved.insert(service);
    }
  };
  note(before, now.endpoints);
  note(now.endpoints, before);
  for (const auto& [name, fed] : backends) {
    const bool touched = std::ranges::any_of(
        fed, [&moved](const lower::UpstreamBackend& b) { return moved.contains(b.service); });
    if (!touched) continue;
    const std::vector<morv_ir::Endpoint> endpoints = lower::upstream_endpoints(now, fed);
    events().debug("tier E update", morv_core::event::kv("upstream", name),
                   morv_core::event::kv("count", static_cast<std::uint64_t>(endpoints.size())));
    if (!sink.apply_endpoints(name, endpoints)) return false;
  }
  return true;
}

std::map<std::string, morv_core::IoError> write_certificates(const lower::Lowered& lowered) {
  std::map<std::string, morv_core::IoError> failed;
  std::set<std::string_view> done;
  // Each folder is opened and checked once a pass; its failure is that of all its files.
  std::map<std::string, morv_core::IoResult<morv_core::OwnedFd>> dirs;
  const auto write_in_dir = [&](const std::string& target, std::span<const FileContent> files) {
    if (!done.insert(target).second) return;
    const std::filesystem::path path(target);
    const std::string parent =
        path.has_parent_path() ? path.parent_path().string() : std::string(".");
    auto dir = dirs.find(parent);
    if (dir == dirs.end()) dir = dirs.emplace(parent, open_cert_dir(parent)).first;
    if (!dir->second) {
      written_certs().forget(target);
      failed.emplace(target, dir->second.error());
      return;
    }
    if (written_certs().current(dir->second->get(), target, files)) return;
    for (const FileContent& f : files) {
      if (auto written = replace_file(dir->second->get(), f.name, f.bytes, f.mode); !written) {
        written_certs().forget(target);
        failed.emplace(target, std::move(written.error()));
        return;
      }
    }
    written_certs().wrote(dir->second->get(), target, files);
  };
  for (const auto& [base, pem] : lowered.certs) {
    const std::string name = std::filesystem::path(base).filename().string();
    // The certificate gets 0666 less the umask, as any created file would.
    const std::array<FileContent, 2> files{FileContent{name + ".crt", pem.cert, 0666},
                                           FileContent{name + ".key", pem.key, 0600}};
    write_in_dir(base, files);
  }
  // A CA file is named by its content: a renewed bundle is a new file, and so a new
  // configuration that verifies with it.
  for (const auto& [file, pem] : lowered.ca_files) {
    const std::array<FileContent, 1> files{
        FileContent{std::filesystem::path(file).filename().string(), bytes_of(pem), 0666}};
    write_in_dir(file, files);
  }
  return failed;
}

namespace {

morv_core::IoResult<void> program_config(sink::GatewaySink& sink,
                                         std::shared_ptr<const morv_ir::IrConfig>& last_applied,
                                         std::shared_ptr<const morv_ir::IrConfig> next,
                                         bool with_certs) {
  if (last_applied) {
    if (auto changes = endpoints_only_change(*last_applied, *next)) {
      bool all_taken = true;
      for (const auto& [name, endpoints] : *changes) {
        const auto count = static_cast<std::uint64_t>(endpoints.size());
        events().debug("tier E update", morv_core::event::kv("upstream", name),
                       morv_core::event::kv("count", count));
        // A refused update (nothing serving yet, an upstream the running routing lacks) is
        // not an error of the pass: the whole configuration goes the full way instead.
        if (!sink.apply_endpoints(name, endpoints)) {
          all_taken = false;
          break;
        }
      }
      if (all_taken) {
        // The files were just written; a renewed Secret changes nothing else the sink sees.
        if (with_certs) sink.refresh_certificates();
        last_applied = std::move(next);
        return {};
      }
    }
  }

  auto valid = sink.validate(std::move(next));
  if (!valid) return std::unexpected(refusal(morv_core::ErrorKind::InvalidInput, valid.error()));
  if (auto r = sink.apply(*valid); !r) {
    return std::unexpected(refusal(morv_core::ErrorKind::Other, r.error()));
  }
  last_applied = valid->shared();
  return {};
}

}  // namespace

morv_core::IoResult<void> program(sink::GatewaySink& sink,
                                  std::shared_ptr<const morv_ir::IrConfig>& last_applied,
                                  const lower::Lowered& lowered) {
  return program_config(sink, last_applied,
                        std::make_shared<const morv_ir::IrConfig>(lowered.config.clone()),
                        !lowered.certs.empty());
}

morv_core::IoResult<void> program_taking_config(
    sink::GatewaySink& sink, std::shared_ptr<const morv_ir::IrConfig>& last_applied,
    lower::Lowered& lowered) {
  auto next = std::make_shared<const morv_ir::IrConfig>(std::move(lowered.config));
  lowered.config = morv_ir::IrConfig::empty();
  return program_config(sink, last_applied, std::move(next), !lowered.certs.empty());
}

}  // namespace morv_k8s::controller
