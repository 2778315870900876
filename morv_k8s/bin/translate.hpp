#pragma once
// `morv-gateway translate`: the translation of manifests read from files or standard input,
// without a cluster: the statuses the gateway would write for them and, on request, the data
// plane's configuration, as YAML on standard output. Nothing is sent and no file written.
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv_k8s/bin/cli.hpp"
#include "morv_k8s/bin/report.hpp"

namespace morv_gateway {

struct TranslateLine {
  // Files, folders (their *.yaml, *.yml and *.json files in name order) or "-" for standard
  // input, in the order given.
  std::vector<std::string> inputs;
  std::string controller_name = morv_k8s::lower::Options{}.controller_name;
  // The namespace of objects that name none, as `kubectl apply` would give them.
  std::string default_namespace = "default";
  // The addresses the Gateways are given, as by --address-pool; none: the unspecified address.
  std::vector<std::string> address_pool;
  // Whether the data plane's configuration is printed after the statuses.
  bool config = false;
};

// `args` are those after "translate".
std::variant<TranslateLine, Exit> parse_translate_line(std::span<const std::string_view> args);

// The usage text of the subcommand, ending in one line feed.
std::string translate_usage_text();

// Reads the inputs (`read_stdin` gives standard input's text, called at most once) and
// translates them: the YAML text to print on standard output and the notes on objects that were
// skipped, or why an input could not be read.
struct Translated {
  std::string out;
  std::string notes;
};
std::expected<Translated, Failure> translate(const TranslateLine& line,
                                             const std::function<std::string()>& read_stdin);

// A JSON text as a YAML block: maps and lists one entry a line, strings plain where YAML reads
// them back as the same string, else double-quoted. `indent` spaces before each line.
std::string json_to_yaml(std::string_view json, std::size_t indent = 0);

}  // namespace morv_gateway
