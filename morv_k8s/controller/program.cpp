#include "morv_k8s/controller/program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "morv_core/event.hpp"
#include "morv_core/fd.hpp"
#include "morv_ir/json.hpp"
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

// Creates or overwrites the certificate file; a created one gets 0666 less the umask.
morv_core::IoResult<void> write_public(const std::string& path,
                                       std::span<const unsigned char> bytes) {
  morv_core::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_error(errno);
  if (const int err = write_all(fd.get(), bytes)) return os_error(err);
  if (const int err = close_now(fd)) return os_error(err);
  return {};
}

// Creates or overwrites the key file so that it is never readable by others, not even for a
// moment: created with 0600, or an existing one restricted to 0600 before it is emptied and
// the new key goes in.
morv_core::IoResult<void> write_private(const std::string& path,
                                        std::span<const unsigned char> bytes) {
  morv_core::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error(errno);
  if (::fchmod(fd.get(), 0600) != 0) return os_error(errno);
  if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
  if (const int err = write_all(fd.get(), bytes)) return os_error(err);
  if (const int err = close_now(fd)) return os_error(err);
  return {};
}

morv_core::IoResult<void> write_cert_files(const std::string& base, const world::CertPem& pem) {
  const std::filesystem::path parent = std::filesystem::path(base).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_error(ec.value());
  }
  if (auto r = write_public(base + ".crt", pem.cert); !r) return r;
  return write_private(base + ".key", pem.key);
}

morv_core::IoError refusal(morv_core::ErrorKind kind, const sink::Refused& refused) {
  return morv_core::IoError(kind, refused.message());
}

}  // namespace

std::optional<std::vector<EndpointChange>> endpoints_only_change(const morv_ir::IrConfig& previous,
                                                                 const morv_ir::IrConfig& next) {
  if (previous.upstreams.size() != next.upstreams.size()) return std::nullopt;
  if (morv_ir::canonical_json_without_endpoints(previous) !=
      morv_ir::canonical_json_without_endpoints(next)) {
    return std::nullopt;
  }
  std::vector<EndpointChange> changes;
  for (std::size_t i = 0; i < next.upstreams.size(); ++i) {
    const morv_ir::Upstream& before = previous.upstreams[i];
    const morv_ir::Upstream& after = next.upstreams[i];
    if (before.endpoints != after.endpoints) changes.emplace_back(after.name, after.endpoints);
  }
  return changes;
}

morv_core::IoResult<void> program(sink::GatewaySink& sink,
                                  std::shared_ptr<const morv_ir::IrConfig>& last_applied,
                                  const lower::Lowered& lowered) {
  for (const auto& [base, pem] : lowered.certs) {
    if (auto r = write_cert_files(base, pem); !r) return r;
  }

  auto next = std::make_shared<const morv_ir::IrConfig>(lowered.config.clone());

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
        if (!lowered.certs.empty()) sink.refresh_certificates();
        last_applied = std::move(next);
        return {};
      }
    }
  }

  if (auto r = sink.validate(*next); !r) {
    return std::unexpected(refusal(morv_core::ErrorKind::InvalidInput, r.error()));
  }
  if (auto r = sink.apply(next); !r) {
    return std::unexpected(refusal(morv_core::ErrorKind::Other, r.error()));
  }
  last_applied = std::move(next);
  return {};
}

}  // namespace morv_k8s::controller
