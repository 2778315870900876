#pragma once
// The access-log line of a request: the logs in force for its scope, the request facts from
// which the configuration's variables are evaluated (the head captured before the request was
// handled, the response as the handler returned it, the connection's counters), each log's
// condition, and the line rendered with its escape form into the generation's reused line
// buffer and handed to the buffered sink. `log_access` (flow.hpp) is the entry point.
#include <cstdint>
#include <span>
#include <string_view>

#include "morv_ir/ir.hpp"
#include "morv_proxy/http/errorlog.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;

// The access logs in force for a request: its location's (an empty list means none), else its
// server's, else the configuration-wide ones when no server is known.
std::span<const morv_ir::AccessLog> effective_logs(const morv_ir::IrConfig& config,
                                                   const http::MatchedScope& scope);

// The response head as the HTTP/1.1 writer sends it, estimated: status line, header lines, the
// date line the writer adds, a "connection: close" line when the request asked for one, and the
// blank line.
std::uint64_t response_head_len(const LogFacts& facts, const Response& response) noexcept;

// The body size a line reports: the first content-length value when it is a decimal number (a
// leading "+" allowed), else 0.
std::uint64_t logged_body_size(const Response& response) noexcept;

}  // namespace morv_proxy::server::pipeline
