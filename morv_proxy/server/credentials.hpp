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

namespace morv_proxy::server {

using HtpasswdFiles = std::unordered_map<std::string, morv_engine::htpasswd::Htpasswd,
                                         morv_engine::htpasswd::UserHash, std::equal_to<>>;

// The credentials service of a generation: password files by path exactly as
// the rules write it. Immutable once loaded.
class LoadedCredentials final : public morv_engine::phases::Credentials {
 public:
  explicit LoadedCredentials(HtpasswdFiles files) : files_(std::move(files)) {}

  // 1 for a user and password that the file accepts, else 2; a path that was
  // not loaded is logged and answered 2.
  std::uint8_t verify(std::string_view user_file,
                      std::optional<std::string_view> authorization) override;

  const HtpasswdFiles& files() const noexcept { return files_; }

 private:
  const HtpasswdFiles files_;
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
