#include "morv_proxy/server/credentials.hpp"

#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "morv_core/broker/privfile.hpp"
#include "morv_core/event.hpp"
#include "morv_engine/access.hpp"
#include "morv_proxy/fileio.hpp"
#include "morv_proxy/http/events.hpp"

namespace morv_proxy::server {

using namespace morv_proxy::http;
namespace {

namespace access = morv_engine::access;
namespace htpasswd = morv_engine::htpasswd;

// Longer than a queue of waiting checks takes at any cost a file would be used with: a check
// that has not come back by then is answered as one that could not be made.
constexpr auto kCheckWait = std::chrono::seconds(60);

// What a check on the hash-check threads gives back.
struct CheckOutcome {
  bool matched = false;
  std::string error;
};

// The password file of `user_file`, or null (logged) when it was not loaded.
const htpasswd::Htpasswd* find_file(const HtpasswdFiles& files, std::string_view user_file) {
  const auto file = files.find(user_file);
  if (file != files.end()) return &file->second;
  server_events().warn("no loaded htpasswd for this location",
                       morv_core::event::kv("user_file", user_file));
  return nullptr;
}

std::uint8_t verdict(std::string_view user_file, bool known, const CheckOutcome& outcome) {
  if (!outcome.error.empty()) {
    server_events().error("password check failed", morv_core::event::kv("user_file", user_file),
                          morv_core::event::kv("err", outcome.error));
  }
  return known && outcome.matched ? access::kCredentialsAccepted : access::kCredentialsRejected;
}

}  // namespace

std::uint8_t LoadedCredentials::verify(std::string_view user_file,
                                       std::optional<std::string_view> authorization) {
  const htpasswd::Htpasswd* file = find_file(files_, user_file);
  if (file == nullptr || !authorization) return access::kCredentialsRejected;
  const auto credentials = htpasswd::parse_basic_auth(*authorization);
  if (!credentials) return access::kCredentialsRejected;
  // An unknown user is checked against the decoy, at the cost of a known one.
  const htpasswd::Htpasswd::Entry entry = file->entry(credentials->user);
  if (checks_ && htpasswd::is_bcrypt(entry.stored)) return access::kCredentialsPending;
  CheckOutcome outcome;
  outcome.matched = htpasswd::verify_hash(credentials->password, entry.stored, &outcome.error);
  return verdict(user_file, entry.known, outcome);
}

morv_engine::phases::Task<std::uint8_t> LoadedCredentials::verify_waiting(
    std::string_view user_file, std::optional<std::string_view> authorization) {
  const htpasswd::Htpasswd* file = find_file(files_, user_file);
  if (file == nullptr || !authorization) co_return access::kCredentialsRejected;
  auto credentials = htpasswd::parse_basic_auth(*authorization);
  if (!credentials) co_return access::kCredentialsRejected;
  const htpasswd::Htpasswd::Entry entry = file->entry(credentials->user);
  if (!checks_ || !htpasswd::is_bcrypt(entry.stored)) {
    CheckOutcome outcome;
    outcome.matched = htpasswd::verify_hash(credentials->password, entry.stored, &outcome.error);
    OPENSSL_cleanse(credentials->password.data(), credentials->password.size());
    co_return verdict(user_file, entry.known, outcome);
  }

  auto rv = std::make_shared<fileio::detail::Rendezvous<CheckOutcome>>();
  rv->executor = co_await boost::asio::this_coro::executor;
  auto check = [rv, password = std::move(credentials->password),
                stored = std::string(entry.stored)]() mutable {
    CheckOutcome outcome;
    // A waiter that went away (its client closed, its generation ended) needs no answer: the
    // time is left to the checks that still have one.
    if (rv.use_count() > 1) {
      outcome.matched = htpasswd::verify_hash(password, stored, &outcome.error);
    }
    OPENSSL_cleanse(password.data(), password.size());
    {
      std::lock_guard lock(rv->mu);
      rv->value = std::move(outcome);
    }
    fileio::detail::RendezvousBase::finish(rv);
  };
  if (!checks_->post(file, std::move(check))) co_return access::kCredentialsUnavailable;
  auto waiting = fileio::detail::wait_done(rv, fileio::detail::Clock::now() + kCheckWait);
  const bool done = co_await std::move(waiting);
  if (!done) co_return access::kCredentialsUnavailable;
  CheckOutcome outcome;
  {
    std::lock_guard lock(rv->mu);
    outcome = std::move(*rv->value);
  }
  co_return verdict(user_file, entry.known, outcome);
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
          auto read = morv_core::broker::privfile::read_to_string(path);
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
  // The hash-check threads only for files that need them; they start with the first check.
  bool costly = false;
  for (const auto& [path, file] : files) {
    costly = costly || htpasswd::is_bcrypt(file.decoy);
    for (const auto& [user, stored] : file.users) costly = costly || htpasswd::is_bcrypt(stored);
  }
  return std::make_shared<LoadedCredentials>(std::move(files),
                                             costly ? std::make_unique<HashChecks>() : nullptr);
}

}  // namespace morv_proxy::server
