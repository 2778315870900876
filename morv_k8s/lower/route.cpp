#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "morv_core/duration.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::phase::ContentHandler;

bool stops_route_refs(const Rejection& r) {
  return r.kind == Rejection::Kind::ExtensionRef || r.kind == Rejection::Kind::UnknownFilter;
}

ir::SharedText text_plain() {
  static const ir::SharedText shared = std::make_shared<const std::string>("text/plain");
  return shared;
}

// The fixed location every candidate starts from, filled in place.
void fill_location_template(ir::Location& l, const ContentHandler& content,
                            const std::vector<ir::phase::RewriteOp>& rewrite,
                            const std::vector<ir::phase::HeaderOp>& response_headers) {
  l.id = {0};
  l.kind = ir::matcher::LocationKind::Prefix{"/"};
  l.internal = false;
  l.rewrite = rewrite;
  l.content = content;
  l.response_headers = response_headers;
  // A ResponseHeaderModifier applies whatever the answer: also to fixed-status and redirect
  // answers and to error statuses of a backend.
  l.response_headers_always = true;
  // Bodies are streamed without a limit unless a TrafficPolicy sets one.
  l.limits.client_max_body_size = 0;
  l.limits.proxy_read_timeout_secs = 60;
  l.limits.proxy_connect_timeout_secs = 60;
  l.limits.proxy_send_timeout_secs = 60;
  l.limits.proxy_next_upstream = {};
  l.limits.proxy_next_upstream.error = true;
  l.limits.proxy_next_upstream.timeout = true;
  l.limits.proxy_next_upstream_tries = 0;
  l.limits.proxy_next_upstream_timeout_ms = 0;
  l.cache = std::nullopt;
  l.if_modified_since = ir::phase::IfModifiedSince::Exact;
  l.max_ranges = std::nullopt;
  l.redirect = {.absolute = true, .port = true, .server_name = false};
  l.default_type = text_plain();
}

bool redirects(const api::HttpRouteRule& rule) {
  return std::ranges::any_of(rule.filters, [](const api::HttpRouteFilter& f) {
    return std::holds_alternative<api::HttpRouteFilter::RequestRedirect>(f.filter);
  });
}

// The rule's filters followed by those of a backend, which apply to the requests forwarded to
// it. A redirect forwards nothing, so no backend's filters apply beside it.
std::vector<api::HttpRouteFilter> with_backend_filters(
    const api::HttpRouteRule& rule, std::vector<api::HttpRouteFilter>& backend_filters) {
  std::vector<api::HttpRouteFilter> all = rule.filters;
  if (!redirects(rule)) std::ranges::move(backend_filters, std::back_inserter(all));
  return all;
}

// What the locations of one rule answer with: a single one, or one per backend with filters of
// its own, each for its part of the requests.
struct RuleVariant {
  ContentHandler content;
  FilterOps ops;
  std::optional<ir::matcher::Guard> share;
};

// Whole seconds of at least `ms`; a zero duration turns the limit off, which is the longest one.
std::uint64_t secs_up(std::uint64_t ms) {
  if (ms == 0) return static_cast<std::uint64_t>(morv_core::kLongestPeriod.count());
  return (ms + 999) / 1000;
}

// Why a rule's timeouts cannot be programmed; nullopt when they can.
std::optional<std::string> timeout_problem(const api::HttpRouteTimeouts& t) {
  const auto bad = [](std::string_view field, const std::string& value) {
    return fmt::format(
        "timeouts.{} value {} is not a duration (one to four pairs of up to five digits and a "
        "unit h, m, s or ms)",
        field, morv_ir::quoted(value));
  };
  std::optional<std::uint64_t> request;
  std::optional<std::uint64_t> backend;
  if (t.request && !(request = duration_ms(*t.request))) return bad("request", *t.request);
  if (t.backendRequest && !(backend = duration_ms(*t.backendRequest))) {
    return bad("backendRequest", *t.backendRequest);
  }
  if (request && backend && *request != 0 && *backend > *request) {
    return fmt::format("timeouts.backendRequest {} is longer than timeouts.request {}",
                       morv_ir::quoted(*t.backendRequest), morv_ir::quoted(*t.request));
  }
  return std::nullopt;
}

// Bounds the whole request by the request timeout, and each attempt at a backend by the shorter
// of the two timeouts (a zero one limits nothing): its connect, each write and each read, to the
// millisecond. The request timeout also bounds the time spent on further attempts. The values
// were checked by timeout_problem.
void apply_timeouts(const api::HttpRouteTimeouts& t, ir::Limits& limits) {
  const std::optional<std::uint64_t> request = t.request ? duration_ms(*t.request) : std::nullopt;
  const std::optional<std::uint64_t> backend =
      t.backendRequest ? duration_ms(*t.backendRequest) : std::nullopt;
  if (!request && !backend) return;
  std::uint64_t attempt_ms = 0;
  for (const auto& ms : {request, backend}) {
    if (ms && *ms != 0 && (attempt_ms == 0 || *ms < attempt_ms)) attempt_ms = *ms;
  }
  const std::uint64_t secs = secs_up(attempt_ms);
  limits.proxy_connect_timeout_secs = secs;
  limits.proxy_send_timeout_secs = secs;
  limits.proxy_read_timeout_secs = secs;
  limits.proxy_timeout_ms = attempt_ms;
  if (request && *request != 0) {
    limits.request_timeout_ms = *request;
    limits.proxy_next_upstream_timeout_ms = *request;
  }
}

// A GRPCRoute's rules take precedence by the lengths of the service and method they match, not
// by the kind and length of the path test they are lowered to.
void grpc_precedence(const api::GrpcRoute& route, std::size_t rule_index, std::size_t match_index,
                     SortKey& key) {
  key.path_kind = 0;
  key.path_len = 0;
  const auto& matches = route.spec.rules.at(rule_index).matches;
  if (match_index >= matches.size() || !matches[match_index].method) return;
  const api::GrpcMethodMatch& method = *matches[match_index].method;
  key.service_len = method.service ? method.service->size() : 0;
  key.method_len = method.method ? method.method->size() : 0;
}

}  // namespace

std::optional<std::uint64_t> duration_ms(std::string_view text) {
  std::uint64_t total = 0;
  int pairs = 0;
  while (!text.empty()) {
    if (++pairs > 4) return std::nullopt;
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      if (++digits > 5) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(text[digits - 1] - '0');
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    std::uint64_t unit = 0;
    if (text.starts_with("ms")) {
      unit = 1;
    } else if (text.starts_with('h')) {
      unit = 3600000;
    } else if (text.starts_with('m')) {
      unit = 60000;
    } else if (text.starts_with('s')) {
      unit = 1000;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(unit == 1 ? 2 : 1);
    total += n * unit;
  }
  if (pairs == 0) return std::nullopt;
  return total;
}

std::optional<Rejection> unsupported_rule(const api::HttpRouteRule& rule) {
  if (rule.sessionPersistence) return Rejection{Rejection::Kind::SessionPersistence, ""};
  if (rule.retry) {
    if (auto retry = lower_retry(*rule.retry); !retry) {
      return Rejection{Rejection::Kind::Retry, std::move(retry.error())};
    }
  }
  return std::nullopt;
}

std::string created_text(const std::optional<kube::Time>& created) {
  if (!created) return "";
  using namespace std::chrono;
  const auto secs = floor<seconds>(*created);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fewest of 3, 6 or 9 digits that are exact.
  const auto nanos = (*created - secs).count();
  if (nanos % 1000000 == 0 && nanos != 0) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0 && nanos != 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

RouteOutcome Ctx::lower_route(const ObjectKey& key, const api::HttpRoute& route,
                              std::span<const Hostname> hostnames,
                              std::vector<Candidate>& candidates, const ListenerSite& site) {
  const std::string created = created_text(route.metadata.creationTimestamp);
  const std::string route_text = world::to_string(key);
  RouteOutcome outcome;
  static const api::HttpRouteMatch kDefaultMatch{};
  const api::GrpcRoute* grpc = grpc_origin(route);
  // The backends of a GRPCRoute are looked at as such while its rules are lowered.
  struct GrpcMode {
    bool& flag;
    ~GrpcMode() { flag = false; }
  } const grpc_mode{lowering_grpc};
  lowering_grpc = grpc != nullptr;
  // Candidates are large: grow the list once per route, not once per candidate.
  std::size_t expected = 0;
  for (const api::HttpRouteRule& rule : route.spec.rules) {
    expected += std::max<std::size_t>(rule.matches.size(), 1) * hostnames.size();
  }
  if (candidates.size() + expected > candidates.capacity()) {
    candidates.reserve(std::max(candidates.size() + expected, 2 * candidates.capacity()));
  }
  // Each name's host guard is made once for the route. A copy of a guard may compile its
  // expression again, so a candidate gets a placeholder that is filled with a copy only once a
  // later candidate under the same name shows up; the last one takes the original.
  std::vector<std::optional<ir::matcher::Guard>> host_guards;
  host_guards.reserve(hostnames.size());
  for (const Hostname& h : hostnames) host_guards.push_back(h.guard());
  std::vector<std::optional<std::size_t>> awaiting_host(hostnames.size());
  for (std::size_t rule_index = 0; rule_index < route.spec.rules.size(); ++rule_index) {
    const api::HttpRouteRule& rule = route.spec.rules[rule_index];
    const std::size_t rejected_before = outcome.rejections.size();
    // Every rejection of this rule says which rule it is, by position and name.
    auto label_rejections = [&] {
      std::string label = "rules[" + std::to_string(rule_index) + "]";
      if (rule.name) label += " " + morv_ir::quoted(*rule.name);
      for (std::size_t i = rejected_before; i < outcome.rejections.size(); ++i) {
        outcome.rejections[i].rule = label;
      }
    };
    if (auto rejected = unsupported_rule(rule)) {
      outcome.rejections.push_back(std::move(*rejected));
      label_rejections();
      continue;
    }

    if (rule.timeouts) {
      if (auto invalid = timeout_problem(*rule.timeouts)) {
        outcome.rejections.push_back({Rejection::Kind::InvalidValue, std::move(*invalid), ""});
        label_rejections();
        continue;
      }
    }

    auto [backend, problem, refused_from, backend_filters, split] =
        backend_content(rule.backendRefs, key.namespace_);
    if (!outcome.refs && problem) outcome.refs = std::move(problem);
    if (redirects(rule)) split.clear();

    auto [ops, filter_rejections] =
        lower_filters(with_backend_filters(rule, backend_filters), site);
    for (const BackendSplit& s : split) {
      std::ranges::move(lower_filters(s.filters, site).second,
                        std::back_inserter(filter_rejections));
    }
    const bool filters_rejected = !filter_rejections.empty();
    std::ranges::move(filter_rejections, std::back_inserter(outcome.rejections));
    if (!outcome.refs && std::ranges::any_of(outcome.rejections, stops_route_refs)) {
      outcome.refs =
          Refusal{"InvalidKind", "a filter names a kind this controller does not implement"};
    }
    if (filters_rejected) {
      label_rejections();
      continue;
    }

    const std::span<const api::HttpRouteMatch> matches =
        rule.matches.empty() ? std::span(&kDefaultMatch, 1) : std::span(rule.matches);
    // A match that can never hold as written makes the whole rule invalid, rather than a rule
    // that silently answers nothing.
    std::vector<std::pair<LoweredPath, std::vector<ir::matcher::Guard>>> lowered;
    lowered.reserve(matches.size());
    for (std::size_t match_index = 0; match_index < matches.size(); ++match_index) {
      LoweredPath path = lower_path(matches[match_index].path);
      std::vector<ir::matcher::Guard> guards = base_guards(matches[match_index]);
      if (auto invalid = match_problem(matches[match_index], match_index, path, guards)) {
        outcome.rejections.push_back({Rejection::Kind::InvalidValue, std::move(*invalid), ""});
        break;
      }
      lowered.emplace_back(std::move(path), std::move(guards));
    }
    if (outcome.rejections.size() > rejected_before) {
      label_rejections();
      continue;
    }
    ++outcome.programmed_rules;
    // Checked by `unsupported_rule`.
    const std::optional<RetryPolicy> retry =
        rule.retry ? std::optional(*lower_retry(*rule.retry)) : std::nullopt;

    // A redirect answers by itself, whatever the backends.
    if (ops.content) refused_from = ir::matcher::kShareScale;
    // CORS belongs to the rule: every backend's requests get the same allowances.
    const std::vector<CorsVariant> cors =
        ops.cors ? cors_variants(vars, *ops.cors) : std::vector<CorsVariant>{};
    const bool cors_varies = ops.cors.has_value();
    std::vector<RuleVariant> variants;
    // The share of requests meant for unusable references is answered 500, with the rule's
    // own response filters.
    std::optional<RuleVariant> refused;
    if (refused_from < ir::matcher::kShareScale) {
      refused = RuleVariant{ContentHandler::Return{500, std::nullopt, std::nullopt}, ops,
                            ir::matcher::Guard::Share{refused_from, ir::matcher::kShareScale}};
    }
    // Copies go out with the requests a backend is given; a rule that answers by itself
    // forwards nothing to copy.
    const auto mirror = [&](ContentHandler& content, const FilterOps& own) {
      auto* proxy = std::get_if<ContentHandler::Proxy>(&content.value);
      if (proxy == nullptr || own.mirrors.empty()) return;
      std::optional<Refusal> mirror_problem;
      proxy->mirrors = lower_mirrors(own.mirrors, key.namespace_, mirror_problem);
      if (!outcome.refs && mirror_problem) outcome.refs = std::move(mirror_problem);
    };
    if (split.empty()) {
      ContentHandler content = ops.content ? std::move(*ops.content) : std::move(backend);
      apply_request_headers(content, ops.request_headers);
      mirror(content, ops);
      std::optional<ir::matcher::Guard> share;
      if (refused) share = ir::matcher::Guard::Share{0, refused_from};
      if (!refused || refused_from > 0) {
        variants.push_back({std::move(content), std::move(ops), std::move(share)});
      }
    }
    for (BackendSplit& s : split) {
      FilterOps own = lower_filters(with_backend_filters(rule, s.filters), site).first;
      ContentHandler content = own.content ? std::move(*own.content) : std::move(s.content);
      apply_request_headers(content, own.request_headers);
      mirror(content, own);
      variants.push_back(
          {std::move(content), std::move(own), ir::matcher::Guard::Share{s.from, s.to}});
    }
    if (refused) variants.push_back(std::move(*refused));

    for (std::size_t v = 0; v < variants.size(); ++v) {
      const RuleVariant& variant = variants[v];
      std::vector<ir::phase::HeaderOp> response_headers = variant.ops.response_headers;
      std::vector<CorsVariant> variant_cors = cors;
      for (CorsVariant& cv : variant_cors) {
        cv.response_headers.insert(cv.response_headers.begin(), response_headers.begin(),
                                   response_headers.end());
      }
      // Whether an answer carries the allowances depends on the Origin, also where it does not.
      if (cors_varies) {
        response_headers.push_back(
            ir::phase::HeaderOp::Add{"Vary", ir::var::Template::literal("Origin")});
      }
      const auto limit = [&](ir::Location& location) {
        if (retry) apply_retry(*retry, location.limits);
        if (rule.timeouts) apply_timeouts(*rule.timeouts, location.limits);
      };
      for (std::size_t match_index = 0; match_index < matches.size(); ++match_index) {
        const api::HttpRouteMatch& match = matches[match_index];
        auto& [path, guards] = lowered[match_index];
        std::vector<ir::phase::RewriteOp> rewrite = variant.ops.rewrite;
        if (variant.ops.replace_prefix)
          rewrite = prefix_rewrite(vars, path, *variant.ops.replace_prefix);
        if (variant.ops.keep_query) rewrite.insert(rewrite.begin(), *variant.ops.keep_query);
        if (std::holds_alternative<ContentHandler::Proxy>(variant.content.value)) {
          rewrite.insert(rewrite.begin(), upgrade_gate(vars));
        }

        for (std::size_t h = 0; h < hostnames.size(); ++h) {
          // A copy of a pattern may compile it again, so the last candidate takes the originals.
          const bool last = h + 1 == hostnames.size() && v + 1 == variants.size();
          if (host_guards[h] && awaiting_host[h]) {
            candidates[*awaiting_host[h]].guards.front() = *host_guards[h];
          }
          SortKey sort_key{.precise_host_len = hostnames[h].precise_len(),
                           .host_len = hostnames[h].len(),
                           .route_precise_host_len = hostnames[h].route_precise_len,
                           .route_host_len = hostnames[h].route_len,
                           .path_kind = path.kind,
                           .path_len = path.len,
                           .has_method = match.method.has_value(),
                           .header_count = match.headers.size(),
                           .query_count = match.queryParams.size(),
                           .created = created,
                           .route = route_text,
                           .rule_index = rule_index,
                           .match_index = match_index};
          if (grpc) grpc_precedence(*grpc, rule_index, match_index, sort_key);
          // Equal keys keep their order: the CORS locations are tried before the rule's own.
          for (const CorsVariant& cv : variant_cors) {
            Candidate& x = candidates.emplace_back();
            if (host_guards[h]) x.guards.push_back(*host_guards[h]);
            for (const ir::matcher::Guard& g : guards) {
              if (!cv.preflight || !g.get_if<ir::matcher::Guard::Method>()) x.guards.push_back(g);
            }
            x.guards.insert(x.guards.end(), cv.guards.begin(), cv.guards.end());
            if (variant.share) x.guards.push_back(*variant.share);
            x.path = path.path;
            x.preflight = cv.preflight;
            if (cv.preflight) {
              fill_location_template(x.location,
                                     ContentHandler::Return{204, std::nullopt, std::nullopt}, {},
                                     cv.response_headers);
            } else {
              fill_location_template(x.location, variant.content, rewrite, cv.response_headers);
            }
            limit(x.location);
            x.key = sort_key;
          }
          Candidate& c = candidates.emplace_back();
          c.guards.reserve(guards.size() + 2);
          if (host_guards[h]) {
            c.guards.push_back(ir::matcher::Guard::Method{});
            awaiting_host[h] = candidates.size() - 1;
          }
          if (last) {
            c.path = std::move(path.path);
            std::ranges::move(guards, std::back_inserter(c.guards));
          } else {
            c.path = path.path;
            c.guards.insert(c.guards.end(), guards.begin(), guards.end());
          }
          if (variant.share) c.guards.push_back(*variant.share);
          fill_location_template(c.location, variant.content, rewrite, response_headers);
          limit(c.location);
          c.key = sort_key;
        }
      }
    }
  }
  for (std::size_t h = 0; h < hostnames.size(); ++h) {
    if (host_guards[h] && awaiting_host[h]) {
      candidates[*awaiting_host[h]].guards.front() = std::move(*host_guards[h]);
    }
  }
  return outcome;
}

}  // namespace morv_k8s::lower
