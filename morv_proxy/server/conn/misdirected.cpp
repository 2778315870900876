/*
 * Turns host names into indexes into `tls.sni` and compares the index the connection's server name
 * gets with the one each host in the request gets. Both sides go through the same lookup, so two
 * names under one wildcard entry do not count as misdirected. Nothing is kept between calls: each
 * lookup scans the entries afresh.
 */
#include "morv_proxy/server/conn/misdirected.hpp"

#include "morv_engine/response.hpp"
#include "morv_engine/router.hpp"
#include "morv_ir/text.hpp"

namespace morv_proxy::server::conn {

std::optional<std::size_t> sni_entry_for(const morv_ir::TlsConfig& tls, std::string_view name) {
  std::optional<std::size_t> unnamed;
  std::optional<std::size_t> best;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < tls.sni.size(); ++i) {
    const auto& names = tls.sni[i].names;
    if (names.empty() && !unnamed) unnamed = i;
    for (const morv_ir::ServerName& n : names) {
      if (const auto* exact = n.get_if<morv_ir::ServerName::Exact>()) {
        // An exact name ends the scan at once, even when an earlier wildcard has matched already.
        if (morv_ir::iequals(exact->name, name)) return i;
      } else if (const auto* wild = n.get_if<morv_ir::ServerName::SuffixWildcard>()) {
        const std::string_view suffix = wild->suffix;
        // The strict size test demands a character before the suffix, and it has to come before
        // `substr`, whose offset would wrap for a shorter name. Of two matching suffixes of equal
        // length the earlier entry stays.
        if (name.size() > suffix.size() &&
            morv_ir::iequals(name.substr(name.size() - suffix.size()), suffix) &&
            (!best || suffix.size() > best_len)) {
          best = i;
          best_len = suffix.size();
        }
      } else if (n.get_if<morv_ir::ServerName::Any>() && !unnamed) {
        unnamed = i;
      }
    }
  }
  return best ? best : unnamed;
}

std::string normal_server_name(std::string_view server_name) {
  if (server_name.ends_with('.')) server_name.remove_suffix(1);
  return morv_ir::to_lower(server_name);
}

bool misdirected(const morv_ir::TlsConfig& tls, std::string_view server_name,
                 const Request& request) {
  const std::optional<std::size_t> connection = sni_entry_for(tls, server_name);
  const auto elsewhere = [&](std::string_view value) {
    if (value.empty()) return false;
    const std::optional<std::string> host = morv_engine::router::validate_host(value);
    if (!host) return false;
    const std::optional<std::size_t> entry = sni_entry_for(tls, *host);
    // When the connection's name selected no entry, a host that selects one still differs, since
    // an empty optional is unequal to an index.
    return entry && entry != connection;
  };
  if (request.headers != nullptr) {
    if (const auto host = request.headers->get("host"); host && elsewhere(*host)) return true;
  }
  return elsewhere(request.target.authority);
}

Response misdirected_response() {
  Response out;
  out.status = 421;
  out.headers.emplace_back("content-type", "text/html");
  out.headers.emplace_back("server", std::string(signature()));
  out.body = Body::full(morv_engine::response::error_page(421, signature()));
  out.own_answer = true;
  return out;
}

}  // namespace morv_proxy::server::conn
