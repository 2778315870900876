#pragma once
// Misdirected requests on TLS listeners whose SNI entries stand for separate sites: a request
// that names a host of another entry than the connection was opened for is refused with 421, so
// that a client reusing a connection for a name the same certificate covers retries on a new
// one, and never reaches the routes of the other entry.
#include <optional>
#include <string>
#include <string_view>

#include "morv_ir/ir.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/responses.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

// The SNI entry a host name selects, as the certificate choice does: an exact name, else the
// longest wildcard suffix, else the first entry without names; nothing when none applies. `name`
// is lower case, without port or trailing dot.
std::optional<std::size_t> sni_entry_for(const morv_ir::TlsConfig& tls, std::string_view name);

// A TLS server name as the entries are matched against it: lower case, without a trailing dot.
std::string normal_server_name(std::string_view server_name);

// Whether the request's Host (or the authority of its target) selects an SNI entry other than
// the one the connection's server name selected. A host that selects no entry is not
// misdirected: no route serves it, and the request is answered as any unknown host is.
bool misdirected(const morv_ir::TlsConfig& tls, std::string_view server_name,
                 const Request& request);

// The answer to a misdirected request.
Response misdirected_response();

}  // namespace morv_proxy::server::conn
