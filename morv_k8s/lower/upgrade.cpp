#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::matcher::Condition;
using ir::var::VarKind;
using ir::var::VarRef;

VarRef var_ref(ir::var::VarTable& vars, std::string_view name, VarKind kind) {
  return std::get<VarRef>(var(vars, name, std::move(kind)));
}

// A pattern of this fixed form always compiles.
ir::pattern::Pattern token_in_list(std::string_view token) {
  return ir::pattern::Pattern::native("(?i)(?:^|,)[ \\t]*" + std::string(token) + "[ \\t]*(?:,|$)")
      .value();
}

// Every route's gate tests the same two lists, so each pattern is made once for the process.
const ir::pattern::Pattern& names_upgrade() {
  static const ir::pattern::Pattern pattern = token_in_list("upgrade");
  return pattern;
}
const ir::pattern::Pattern& names_h2c() {
  static const ir::pattern::Pattern pattern = token_in_list("h2c");
  return pattern;
}

// Filled only for a request the backend may be asked to switch: the rewrite below assigns them.
VarRef upgrade_var(ir::var::VarTable& vars) {
  return var_ref(vars, "morv_upgrade", VarKind::Assigned{});
}
VarRef connection_var(ir::var::VarTable& vars) {
  return var_ref(vars, "morv_upgrade_connection", VarKind::Assigned{});
}

}  // namespace

ir::phase::RewriteOp upgrade_gate(ir::var::VarTable& vars) {
  const VarRef upgrade = var_ref(vars, "http_upgrade", VarKind::Header{"upgrade"});
  const VarRef connection = var_ref(vars, "http_connection", VarKind::Header{"connection"});
  const VarRef protocol = var_ref(vars, "server_protocol", ir::var::Intrinsic::ServerProtocol);
  // The client's Upgrade and Connection fields are its own connection's and stay behind; they
  // are sent on only for a switch the client asked for as HTTP/1.1 defines it (HTTP/1.0 has no
  // upgrades, and an Upgrade the Connection field does not name is no request to switch). An
  // h2c switch is not: the backend would then read every later request of the connection as
  // HTTP/2 streams that no route has matched or filtered.
  std::vector<Condition> tests;
  tests.push_back(Condition::Truthy{upgrade});
  tests.push_back(Condition::StrEq{protocol, ir::var::Template::literal("HTTP/1.1")});
  tests.push_back(Condition::RegexMatch{connection, names_upgrade()});
  tests.push_back(Condition::RegexNoMatch{upgrade, names_h2c()});
  ir::var::Template client_upgrade;
  client_upgrade.push_var(upgrade);
  std::vector<ir::phase::RewriteOp> assign;
  assign.push_back(ir::phase::RewriteOp::Set{upgrade_var(vars), std::move(client_upgrade)});
  assign.push_back(
      ir::phase::RewriteOp::Set{connection_var(vars), ir::var::Template::literal("upgrade")});
  return ir::phase::RewriteOp::If{Condition::All{std::move(tests)}, std::move(assign)};
}

std::vector<ir::phase::HeaderOp> upgrade_headers(ir::var::VarTable& vars) {
  // Both are empty for every other request, and an empty value sends no field: the connection
  // to the backend is then kept for the next request.
  ir::var::Template upgrade;
  upgrade.push_var(upgrade_var(vars));
  ir::var::Template connection;
  connection.push_var(connection_var(vars));
  std::vector<ir::phase::HeaderOp> ops;
  ops.push_back(ir::phase::HeaderOp::Set{"Upgrade", std::move(upgrade)});
  ops.push_back(ir::phase::HeaderOp::Set{"Connection", std::move(connection)});
  return ops;
}

}  // namespace morv_k8s::lower
