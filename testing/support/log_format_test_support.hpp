/*
 * Turns a text format into a template in one left-to-right pass: literal text and variables are
 * pushed in the order they stand. Each variable name is looked up in a fixed list and interned in
 * the caller's table, so the template must be used with the configuration that owns that table. A
 * name outside the list throws, which ends a test with a mistyped format at once.
 */
#pragma once
// Builds an access-log format from its text form ("$remote_addr - $status") for the tests, with
// the variables they use interned in the configuration's table.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/var.hpp"

namespace morv_proxy::server::test_support {

inline morv_ir::var::Template log_format(morv_ir::var::VarTable& vars, std::string_view text) {
  using morv_ir::var::Intrinsic;
  using morv_ir::var::VarKind;
  // Names match whole and by exact case, so a test that needs another variable must add it here
  // first.
  static const std::vector<std::pair<std::string_view, VarKind>> known = {
      {"remote_addr", Intrinsic::RemoteAddr},
      {"remote_port", Intrinsic::RemotePort},
      {"host", Intrinsic::Host},
      {"request", Intrinsic::Request},
      {"status", Intrinsic::Status},
      {"body_bytes_sent", Intrinsic::BodyBytesSent},
      {"bytes_sent", Intrinsic::BytesSent},
      {"request_length", Intrinsic::RequestLength},
      {"request_time", Intrinsic::RequestTime},
      {"server_name", Intrinsic::ServerName},
      {"server_addr", Intrinsic::ServerAddr},
      {"server_port", Intrinsic::ServerPort},
      {"scheme", Intrinsic::Scheme},
      {"https", Intrinsic::Https},
      {"uri", Intrinsic::Uri},
      {"args", Intrinsic::Args},
      {"connection", Intrinsic::Connection},
      {"connection_requests", Intrinsic::ConnectionRequests},
      {"msec", Intrinsic::Msec},
      {"upstream_addr", Intrinsic::UpstreamAddr},
      {"upstream_status", Intrinsic::UpstreamStatus},
      {"upstream_response_time", Intrinsic::UpstreamResponseTime},
      {"upstream_connect_time", Intrinsic::UpstreamConnectTime},
      {"upstream_header_time", Intrinsic::UpstreamHeaderTime},
      {"upstream_cache_status", Intrinsic::UpstreamCacheStatus},
      {"remote_user", Intrinsic::RemoteUser},
      {"document_root", Intrinsic::DocumentRoot},
      {"http_user_agent", VarKind::Header{"user_agent"}},
      {"http_x_empty", VarKind::Header{"x_empty"}},
      {"sent_http_content_type", VarKind::SentHeader{"content-type"}},
      {"arg_log", VarKind::Arg{"log"}},
      {"request_uri", Intrinsic::RequestUri},
      {"http_x_note", VarKind::Header{"x_note"}},
  };
  morv_ir::var::Template t;
  std::size_t i = 0;
  // For "$remote_addr - $status" the pass pushes a variable, the literal " - " and a variable.
  // Empty text skips the loop and gives a template without parts.
  while (i < text.size()) {
    const std::size_t dollar = text.find('$', i);
    // With no further '$', find gives npos and substr clamps to the rest of the text, so the tail
    // is pushed before the loop ends.
    if (dollar != i) {
      t.push_literal(text.substr(i, dollar - i));
      if (dollar == std::string_view::npos) break;
    }
    // The name runs as far as letters, digits and '_' go, so "$status_x" is looked up as
    // "status_x", not as "status" with a tail. A lone '$' gives an empty name, which throws below.
    std::size_t end = dollar + 1;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) {
      ++end;
    }
    const std::string_view name = text.substr(dollar + 1, end - dollar - 1);
    const auto it =
        std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == name; });
    if (it == known.end()) throw std::runtime_error("unknown variable " + std::string(name));
    t.push_var(*vars.intern(name, it->second));
    i = end;
  }
  return t;
}

}  // namespace morv_proxy::server::test_support
