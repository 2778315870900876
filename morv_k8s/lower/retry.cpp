// The retry settings of a route rule, for the failover loop of its locations.
#include <charconv>
#include <utility>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// Lists `code`, from 400 to 599, among the statuses the failover loop goes on after.
void list_code(std::uint16_t code, ir::NextUpstream& next) {
  switch (code) {
    case 403:
      next.http_403 = true;
      break;
    case 404:
      next.http_404 = true;
      break;
    case 429:
      next.http_429 = true;
      break;
    case 500:
      next.http_500 = true;
      break;
    case 502:
      next.http_502 = true;
      break;
    case 503:
      next.http_503 = true;
      break;
    case 504:
      next.http_504 = true;
      break;
    default:
      next.statuses.set(code - 400);
  }
}

std::optional<std::uint64_t> whole_number(const api::JsonValue& value, std::uint64_t most) {
  if (!value.is_number() || !value.as_number().is_integer()) return std::nullopt;
  const std::string& text = value.as_number().text;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > most) return std::nullopt;
  return n;
}

}  // namespace

std::expected<RetryPolicy, std::string> lower_retry(const api::JsonValue& retry) {
  if (!retry.is_object()) return std::unexpected("rules[].retry is not an object");
  RetryPolicy policy;
  for (const auto& [name, value] : retry.as_object()) {
    if (name == "attempts") {
      const auto attempts = whole_number(value, 1000);
      if (!attempts) {
        return std::unexpected("rules[].retry.attempts " + api::to_json_text(value) +
                               " is not a whole number from 0 to 1000");
      }
      policy.attempts = static_cast<std::uint32_t>(*attempts);
    } else if (name == "codes") {
      if (!value.is_array()) return std::unexpected("rules[].retry.codes is not a list");
      for (const api::JsonValue& code : value.as_array()) {
        const auto status = whole_number(code, 599);
        if (!status || *status < 400) {
          return std::unexpected("rules[].retry.codes " + api::to_json_text(code) +
                                 " is not a status from 400 to 599");
        }
        policy.codes.push_back(static_cast<std::uint16_t>(*status));
      }
    } else if (name == "backoff") {
      const auto backoff = value.is_string() ? duration_ms(value.as_string()) : std::nullopt;
      if (!backoff) {
        return std::unexpected("rules[].retry.backoff " + api::to_json_text(value) +
                               " is not a duration");
      }
      policy.backoff_ms = *backoff;
    }
  }
  return policy;
}

void apply_retry(const RetryPolicy& policy, ir::Limits& limits) {
  // A connection error and a timeout are retried too; `attempts` bounds every retry.
  limits.proxy_next_upstream.error = true;
  limits.proxy_next_upstream.timeout = true;
  for (std::uint16_t code : policy.codes) list_code(code, limits.proxy_next_upstream);
  limits.proxy_next_upstream_tries = policy.attempts + 1;
  limits.proxy_next_upstream_backoff_ms = policy.backoff_ms;
  // A Service with fewer endpoints than attempts has each of them asked again: a single endpoint
  // is retried as often as a large set would be.
  limits.proxy_next_upstream_repeat = true;
}

}  // namespace morv_k8s::lower
