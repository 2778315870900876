#pragma once
// Which virtual server serves a request's Host, and which location of that server serves its
// path. Synchronous; reads the configuration without changing it.

#include <cstdint>
#include <forward_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "morv_engine/headers.hpp"
#include "morv_ir/ir.hpp"

namespace morv_engine::prepared {
struct PreparedServer;
}  // namespace morv_engine::prepared

namespace morv_engine::router {

using morv_ir::ServerRef;
using morv_ir::matcher::LocationId;

// Quality of one server-name match, best first.
enum class NameRank : std::uint8_t { Exact = 1, SuffixWildcard = 2, PrefixWildcard = 3, Regex = 4 };

// The request facts that route guards read: method, headers and the current query.
class HeaderFacts final : public morv_ir::matcher::RequestFacts {
 public:
  HeaderFacts(std::string_view method, const headers::HeaderMap& headers, std::string_view query)
      : method_(method), headers_(headers), query_(query) {}

  std::string_view method() const override { return method_; }
  // The visible-ASCII values of the header in arrival order; several are joined with ",".
  // A joined text is kept inside this object, so the view lives as long as it does.
  std::optional<std::string_view> header(std::string_view name) const override;
  std::string_view query() const override { return query_; }
  // Drawn on first use.
  std::uint32_t share() const override;

 private:
  std::string_view method_;
  const headers::HeaderMap& headers_;
  std::string_view query_;
  // Keeps earlier joined texts in place while later ones are added, and allocates nothing
  // until a header needs joining.
  mutable std::forward_list<std::string> joined_;
  mutable std::optional<std::uint32_t> share_;
};

// The host name of a Host value: without the port, one trailing dot dropped, ASCII lower case;
// nothing when the value is not acceptable.
std::optional<std::string> validate_host(std::string_view value);

// The virtual server of the listener for this Host value; nothing when the listener has no
// server at all.
std::optional<ServerRef> select_server(const morv_ir::IrConfig& config, std::uint64_t listener,
                                       std::string_view host);

// The listener's own default server, else the first server that belongs to it.
std::optional<ServerRef> default_server(const morv_ir::IrConfig& config, std::uint64_t listener);

// The location for a plain path (no guards); never an internal location.
std::optional<LocationId> select_location(const morv_ir::Server& server, std::string_view path);

// The same through the server's prepared form, whose cost does not grow with the rules that
// have guards.
std::optional<LocationId> select_location(const prepared::PreparedServer& server,
                                          std::string_view path);

// The location for a path and request facts; internal locations only when `internal` is set.
std::optional<LocationId> select_location_matching(const morv_ir::Server& server,
                                                   std::string_view path, bool internal,
                                                   const HeaderFacts& facts);

// The same through the server's prepared form, which skips the regular expressions whose
// literal start rules the path out before they run.
std::optional<LocationId> select_location_matching(const prepared::PreparedServer& server,
                                                   std::string_view path, bool internal,
                                                   const HeaderFacts& facts);

// The id listed under `name` (stored without "@"), first byte-equal name.
std::optional<LocationId> select_named(
    std::span<const std::pair<std::string, LocationId>> named_locations, std::string_view name);

// The server has a location with this id, and it is not internal or `internal` is set.
bool reachable(const morv_ir::Server& server, LocationId id, bool internal);

}  // namespace morv_engine::router
