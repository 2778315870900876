#include "morv_k8s/bin/logging.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_gateway::logging_test {
namespace {

using morv_core::event::Filter;
using morv_core::event::Level;

// The thresholds a filter gives a few targets, or "invalid" when the text does not parse.
std::string thresholds(std::string_view text) {
  const auto filter = parse_filter(text);
  if (!filter) return "invalid";
  std::string out;
  for (std::string_view target :
       {"morv_gateway", "morv_k8s::controller", "morv_k8s::dataplane", "morv_proxy::server"}) {
    const auto level = filter->threshold(target);
    if (!out.empty()) out += ' ';
    out += level ? std::string(morv_core::event::level_text(*level)) : "off";
  }
  return out;
}

TEST(LogFilter, ParsesStrictlyAndPicksTheNearestDirective) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      // Set but empty: a filter without directives, which enables nothing.
      {"", "off off off off"},
      {"info", "INFO INFO INFO INFO"},
      {"WARN", "WARN WARN WARN WARN"},
      {"trace", "DEBUG DEBUG DEBUG DEBUG"},
      {"2", "WARN WARN WARN WARN"},
      // The logging library's own names.
      {"warning", "WARN WARN WARN WARN"},
      {"err", "ERROR ERROR ERROR ERROR"},
      {"Critical", "ERROR ERROR ERROR ERROR"},
      {"info,morv_k8s::controller=warning", "INFO WARN INFO INFO"},
      {"off", "off off off off"},
      {"error,morv_k8s::controller=debug", "ERROR DEBUG ERROR ERROR"},
      // A module directive covers what it encloses; the longer name wins.
      {"warn,morv_k8s=info,morv_k8s::dataplane=off", "WARN INFO off WARN"},
      // A bare target enables everything of it and nothing else.
      {"morv_proxy", "off off off DEBUG"},
      // A name prefix that is not a module boundary does not cover.
      {"morv_k8s::control=debug", "off off off off"},
      {"info,,", "INFO INFO INFO INFO"},
      // One bad directive discards the whole value.
      {"debug,morv_proxy=loud", "invalid"},
      {"info,=debug", "invalid"},
      {"info,a b=debug", "invalid"},
      {"info;debug", "invalid"},
      {"morv_proxy=debug=info", "invalid"},
      {"info,\xff", "invalid"},
      // A misspelt level names no part of this program: refused, not taken for a target.
      {"dbug", "invalid"},
      {"info,warnnig", "invalid"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(thresholds(text), expected) << "filter \"" << text << "\"";
  }
}

TEST(LogFilter, NamesTheFirstDirectiveItCannotRead) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"info,morv_proxy=loud,warn", "morv_proxy=loud"},
      {"info,=debug", "=debug"},
      {"info,,a b", "a b"},
      {"info,\xff,loud", "\xff"},
  };
  for (const auto& [text, part] : cases) {
    const auto filter = read_filter(text);
    ASSERT_FALSE(filter) << "filter \"" << text << "\"";
    EXPECT_EQ(filter.error(), part) << "filter \"" << text << "\"";
  }
  EXPECT_TRUE(read_filter("info,morv_proxy=debug"));
}

}  // namespace
}  // namespace morv_gateway::logging_test
