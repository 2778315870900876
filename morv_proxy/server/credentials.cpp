#include "morv_proxy/server/credentials.hpp"

#include "morv_core/broker/privfile.hpp"
#include "morv_core/event.hpp"
#include "morv_engine/access.hpp"
#include "morv_proxy/http/events.hpp"

namespace morv_proxy::server {
namespace {

namespace htpasswd = morv_engine::htpasswd;

}  // namespace

std::uint8_t LoadedCredentials::verify(std::string_view user_file,
                                       std::optional<std::string_view> authorization) {
  const auto file = files_.find(user_file);
  if (file == files_.end()) {
    server_events().warn("no loaded htpasswd for this location",
                         morv_core::event::kv("user_file", user_file));
    return morv_engine::access::kCredentialsRejected;
  }
  if (!authorization) return morv_engine::access::kCredentialsRejected;
  const auto credentials = htpasswd::parse_basic_auth(*authorization);
  if (!credentials) return morv_engine::access::kCredentialsRejected;
  std::string error;
  if (file->second.verify(credentials->user, credentials->password, &error)) {
    return morv_engine::access::kCredentialsAccepted;
  }
  if (!error.empty()) {
    server_events().error("password check failed", morv_core::event::kv("user_file", user_file),
                          morv_core::event::kv("err", error));
  }
  return morv_engine::access::kCredentialsRejected;
}

std::uint8_t NoAuthCreds::verify(std::string_view, std::optional<std::string_view>) {
  return morv_engine::access::kCredentialsNotChecked;
}

morv_core::IoResult<std::shared_ptr<LoadedCredentials>> load_htpasswd_files(
    const morv_ir::IrConfig& config) {
  HtpasswdFiles files;
  for (const morv_ir::Server& server : config.servers) {
    for (const morv_ir::Location& location : server.locations) {
      for (const morv_ir::phase::AccessOp& op : location.access) {
        const auto* basic = op.get_if<morv_ir::phase::AccessOp::BasicAuth>();
        if (basic == nullptr || basic->user_file.empty() || files.contains(basic->user_file)) {
          continue;
        }
        const std::string& path = basic->user_file;
        std::string text = basic->users;
        if (text.empty()) {
          auto read = morv_core::privfile::read_to_string(path);
          if (!read) return std::unexpected(read.error().context(path));
          text = std::move(*read);
        }
        auto parsed = htpasswd::Htpasswd::parse(text);
        if (!parsed) {
          return std::unexpected(morv_core::IoError(morv_core::ErrorKind::InvalidData,
                                                    path + ": " + parsed.error().message()));
        }
        files.emplace(path, std::move(*parsed));
      }
    }
  }
  return std::make_shared<LoadedCredentials>(std::move(files));
}

}  // namespace morv_proxy::server
