#pragma once
// Basic-authentication checks against the password files of a generation,
// read once when its material is loaded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "morv_core/error.hpp"
#include "morv_engine/htpasswd.hpp"
#include "morv_engine/phases.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/server/hash_checks.hpp"

namespace morv_proxy::server {

using HtpasswdFiles = std::unordered_map<std::string, morv_engine::htpasswd::Htpasswd,
                                         morv_engine::htpasswd::UserHash, std::equal_to<>>;

// The credentials service of a generation: password files by path exactly as
// the rules write it. Immutable once loaded.
class LoadedCredentials final : public morv_engine::phases::Credentials {
 public:
  // `checks` runs the bcrypt checks; without it they run on the calling thread.
  explicit LoadedCredentials(HtpasswdFiles files, std::unique_ptr<HashChecks> checks = {})
      : files_(std::move(files)), checks_(std::move(checks)) {}

  // 1 for a user and password that the file accepts, else 2; a path that was
  // not loaded is logged and answered 2. A bcrypt check (of a known user, or of an unknown one
  // against the file's decoy) is left to `verify_waiting`: 3.
  std::uint8_t verify(std::string_view user_file,
                      std::optional<std::string_view> authorization) override;
  // The bcrypt check on the hash-check threads, while the calling thread serves other
  // requests: 1 or 2, or 4 when the file has too many checks waiting.
  morv_engine::phases::Task<std::uint8_t> verify_waiting(
      std::string_view user_file, std::optional<std::string_view> authorization) override;

  const HtpasswdFiles& files() const noexcept { return files_; }
  // Null when no file has a bcrypt entry.
  const HashChecks* checks() const noexcept { return checks_.get(); }

 private:
  const HtpasswdFiles files_;
  // Declared after the files: its threads are joined before the files go.
  const std::unique_ptr<HashChecks> checks_;
};

// The credentials service of authorisation subrequests: never satisfied.
class NoAuthCreds final : public morv_engine::phases::Credentials {
 public:
  std::uint8_t verify(std::string_view user_file,
                      std::optional<std::string_view> authorization) override;
};

// Reads and parses every password file that a basic-auth rule names, once per
// path. Errors read "{user_file}: {cause}".
morv_core::IoResult<std::shared_ptr<LoadedCredentials>> load_htpasswd_files(
    const morv_ir::IrConfig& config);

}  // namespace morv_proxy::server
