#pragma once
// The canonical JSON form of the configuration: one compact text per configuration, used only
// to compare configurations (never parsed back). Every record writes its fields in declaration
// order; hash maps write their entries in ascending byte order of their keys, so equal trees
// give equal texts whatever the layout of their hash tables.

#include <string>
#include <string_view>

#include "morv_ir/ir.hpp"
#include "morv_ir/json_escape.hpp"

namespace morv_ir {

// The canonical text of the whole configuration.
std::string canonical_json(const IrConfig& config);

// The canonical text of the configuration as if every upstream's `endpoints` list were empty;
// equal texts mean two configurations differ at most in endpoint lists.
std::string canonical_json_without_endpoints(const IrConfig& config);

}  // namespace morv_ir

// Writers for single records, each appending the record's canonical form to `out`.
namespace morv_ir::json {

void write(std::string& out, const IrConfig& v);
void write(std::string& out, const Globals& v);
void write(std::string& out, const RunAs& v);
void write(std::string& out, const CpuAffinity& v);
void write(std::string& out, const WorkerCount& v);
void write(std::string& out, const RealIp& v);
void write(std::string& out, const Listener& v);
void write(std::string& out, const Protocols& v);
void write(std::string& out, const TlsConfig& v);
void write(std::string& out, const CertPair& v);
void write(std::string& out, const SniCert& v);
void write(std::string& out, TlsVersion v);
void write(std::string& out, const Server& v);
void write(std::string& out, const StreamRoute& v);
void write(std::string& out, const ServerName& v);
void write(std::string& out, const ErrorPage& v);
void write(std::string& out, const ErrorPageTarget& v);
void write(std::string& out, const AccessLog& v);
void write(std::string& out, LogEscape v);
void write(std::string& out, LogQuery v);
void write(std::string& out, const ErrorLog& v);
void write(std::string& out, LogLevel v);
void write(std::string& out, const Upstream& v);
void write(std::string& out, const LbPolicy& v);
void write(std::string& out, const Endpoint& v);
void write(std::string& out, const LimitReqZone& v);
void write(std::string& out, const CacheZone& v);
void write(std::string& out, const Location& v);
void write(std::string& out, const Limits& v);
void write(std::string& out, const NextUpstream& v);
void write(std::string& out, const CacheConfig& v);
void write(std::string& out, const CacheUseStale& v);
void write(std::string& out, const RedirectPolicy& v);
void write(std::string& out, const UpstreamTls& v);
void write(std::string& out, ServerRef v);
void write(std::string& out, UpstreamRef v);
void write(std::string& out, const SocketAddr& v);
void write(std::string& out, const IpAddr& v);
void write(std::string& out, const IpCidr& v);

void write(std::string& out, const phase::RewriteOp& v);
void write(std::string& out, phase::RewriteFlag v);
void write(std::string& out, const phase::PreAccessOp& v);
void write(std::string& out, const phase::AccessOp& v);
void write(std::string& out, phase::Satisfy v);
void write(std::string& out, const phase::PreContentOp& v);
void write(std::string& out, const phase::TryFilesFallback& v);
void write(std::string& out, const phase::ContentHandler& v);
void write(std::string& out, const phase::ProxyMirror& v);
void write(std::string& out, const phase::ProxyTarget& v);
void write(std::string& out, const phase::ResolverConfig& v);
void write(std::string& out, const phase::FastCgiTarget& v);
void write(std::string& out, const phase::FastCgiParam& v);
void write(std::string& out, const phase::HeaderOp& v);
void write(std::string& out, const phase::ExpiresKind& v);
void write(std::string& out, const phase::BodyFilter& v);
void write(std::string& out, const phase::GzipProxied& v);
void write(std::string& out, phase::IfModifiedSince v);

void write(std::string& out, const pattern::Pattern& v);
void write(std::string& out, pattern::Dialect v);

void write(std::string& out, var::VarRef v);
void write(std::string& out, var::MapRef v);
void write(std::string& out, const var::VarKind& v);
void write(std::string& out, var::Intrinsic v);
void write(std::string& out, const var::VarTable& v);
void write(std::string& out, const var::Template& v);
void write(std::string& out, const var::MapTable& v);

void write(std::string& out, matcher::LocationId v);
void write(std::string& out, const matcher::LocationKind& v);
void write(std::string& out, const matcher::LocationSet& v);
void write(std::string& out, const matcher::Rules& v);
void write(std::string& out, const matcher::Precedence& v);
void write(std::string& out, const matcher::RouteRule& v);
void write(std::string& out, const matcher::PathMatch& v);
void write(std::string& out, const matcher::Guard& v);
void write(std::string& out, const matcher::ValueMatch& v);
void write(std::string& out, const matcher::ValueTest& v);
void write(std::string& out, const matcher::Condition& v);

// The canonical text of one record.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  write(out, v);
  return out;
}

}  // namespace morv_ir::json
