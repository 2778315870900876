#pragma once
// The structural check a configuration passes before it reaches the data plane: references
// point at things that exist, the schema version is the engine's, and HTTP/2 is only declared
// on TLS listeners. Pure: it reads the configuration and lists every problem it finds.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morv_ir/ir.hpp"

namespace morv_ir::validate {

struct ValidationError {
  // Where the problem is, e.g. "servers[0].locations[3]".
  std::string path;
  std::string message;

  // The path, ": " and the message.
  std::string display() const;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Every problem found, in the order found. Empty means the configuration is accepted.
struct ValidationReport {
  std::vector<ValidationError> errors;

  // Appends one error; path and message are anything a string can be made from.
  template <class P, class M>
  requires std::constructible_from<std::string, P&&> && std::constructible_from<std::string, M&&>
  void err(P&& path, M&& message) {
    errors.push_back({std::string(std::forward<P>(path)), std::string(std::forward<M>(message))});
  }
  bool is_ok() const { return errors.empty(); }
  // Each error's display form followed by "\n"; the empty text for an empty report. This is
  // the text a refusal carries.
  std::string display() const;
};

std::ostream& operator<<(std::ostream& os, const ValidationError& e);
std::ostream& operator<<(std::ostream& os, const ValidationReport& r);

using UpstreamIds = std::unordered_set<std::uint32_t>;

ValidationReport validate(const IrConfig& config);

class ValidConfig;
// `config` (not null) as a configuration that passed `validate`, or the report of its problems.
std::expected<ValidConfig, ValidationReport> validated(std::shared_ptr<const IrConfig> config);

// A shared configuration that passed `validate`. Only `validated` makes one, so whoever is handed
// one may apply it without validating it again. Never empty: it has copies but no moved-from state.
class ValidConfig {
 public:
  ValidConfig(const ValidConfig&) = default;
  ValidConfig& operator=(const ValidConfig&) = default;

  const IrConfig& operator*() const noexcept { return *config_; }
  const IrConfig* operator->() const noexcept { return config_.get(); }
  const std::shared_ptr<const IrConfig>& shared() const noexcept { return config_; }

 private:
  explicit ValidConfig(std::shared_ptr<const IrConfig> config) : config_(std::move(config)) {}
  friend std::expected<ValidConfig, ValidationReport> validated(
      std::shared_ptr<const IrConfig> config);

  std::shared_ptr<const IrConfig> config_;
};

// The per-server and per-location parts of `validate`; they append to `report`.
void validate_server(ValidationReport& report, std::string_view path, const Server& server,
                     const IrConfig& config, const UpstreamIds& upstream_ids);
void validate_location(ValidationReport& report, std::string_view path, const Location& location,
                       const IrConfig& config, const UpstreamIds& upstream_ids);

}  // namespace morv_ir::validate
