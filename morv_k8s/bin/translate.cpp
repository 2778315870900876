/*
 * Turns manifests into the statuses, and on request the configuration, that the gateway would
 * produce, without a cluster. The inputs are read in the order given and their objects gathered in
 * one collection; only when all are in does the lowering run, once, so an object may refer to one
 * in a later file. The statuses are sorted, stripped of their times and put into a JSON document,
 * which a small writer turns into YAML. An unreadable input ends the run with a failure that names
 * the place, while a kind that is not read only adds a note.
 */
#include "morv_k8s/bin/translate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "morv_ir/json.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/manifests.hpp"

namespace morv_gateway {
namespace {

namespace bjson = boost::json;

Exit translate_usage_error(std::string first_line) {
  return Exit{1, {}, std::move(first_line) + "\n\n" + translate_usage_text() + "\n"};
}

// Whether YAML reads `text` back as this string when it stands plain: no character with a
// meaning of its own, no leading digit or sign (numbers, times), no word YAML takes for a
// boolean or null.
bool plain_safe(std::string_view text) {
  // An empty plain scalar would read back as null, and blanks at either end would be lost.
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  // The cast matters: isalpha is undefined for a negative char, which the bytes of non-ASCII text
  // can be.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (!std::isalpha(first) && first != '/') return false;
  const bool chars_ok = std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == ' ' || c == '.' || c == '_' || c == '/' || c == '-';
  });
  if (!chars_ok) return false;
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole text is compared in lower case, so "True" and "NO" are quoted, while "no route"
  // stays plain.
  static constexpr std::array<std::string_view, 10> kWords = {"true", "false", "yes", "no", "on",
                                                              "off",  "null",  "y",   "n",  "~"};
  return std::ranges::find(kWords, lower) == kWords.end();
}

void scalar(const bjson::value& v, std::string& out) {
  if (v.is_string()) {
    const std::string_view text = v.get_string();
    // A JSON string literal is also a double-quoted YAML scalar, so the JSON serializer does the
    // quoting and escaping: "a: b" keeps its quotes and a line break becomes \n.
    out += plain_safe(text) ? std::string(text) : bjson::serialize(v);
  } else {
    out += bjson::serialize(v);
  }
}

// Empty objects and arrays are not blocks: block style has no form for them, so they go through
// `scalar` as {} or [] on the line of their key or dash.
bool is_block(const bjson::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

void emit(const bjson::value& v, std::size_t indent, std::string& out);

// A list entry: "- " in place of the indentation of its first line.
void emit_item(const bjson::value& item, std::size_t indent, std::string& out) {
  const std::string pad(indent, ' ');
  if (!is_block(item)) {
    out += pad + "- ";
    scalar(item, out);
    out += '\n';
    return;
  }
  // The entry is written two columns deeper, then the padding of its first line gives way to the
  // dash. At indent 0, [1,2] becomes "  - 1\n  - 2\n" and then "- - 1\n  - 2\n", with its lines
  // still aligned.
  std::string block;
  emit(item, indent + 2, block);
  out += pad + "- " + block.substr(indent + 2);
}

// Expects a non-empty object or array, which callers check with is_block; a scalar would make
// get_object fail. What it writes ends in a line feed.
void emit(const bjson::value& v, std::size_t indent, std::string& out) {
  const std::string pad(indent, ' ');
  if (v.is_array()) {
    for (const bjson::value& item : v.get_array()) emit_item(item, indent, out);
    return;
  }
  for (const auto& [key, value] : v.get_object()) {
    out += pad;
    scalar(bjson::value(bjson::string_view(key)), out);
    out += ':';
    if (!is_block(value)) {
      out += ' ';
      scalar(value, out);
      out += '\n';
    } else {
      out += '\n';
      // Lists sit at their key's indentation, as kubectl writes them.
      emit(value, value.is_array() ? indent : indent + 2, out);
    }
  }
}

// The times a dry run would stamp tell nothing and change from run to run.
void drop_times(bjson::value& v) {
  if (auto* object = v.if_object()) {
    // The member goes before the loop starts, because erasing inside it would invalidate the
    // loop's iterators.
    object->erase("lastTransitionTime");
    for (auto& entry : *object) drop_times(entry.value());
  } else if (auto* array = v.if_array()) {
    for (auto& item : *array) drop_times(item);
  }
}

// The inputs one argument names: the file, or the manifest files of the folder by name.
std::expected<std::vector<std::filesystem::path>, Failure> files_of(const std::string& input) {
  const std::filesystem::path path(input);
  std::error_code ec;
  // A path that does not exist also counts as no folder; it is passed on as a file, and read_file
  // then reports why it cannot be opened.
  if (!std::filesystem::is_directory(path, ec)) return std::vector{path};
  std::vector<std::filesystem::path> out;
  // The error_code overloads keep a failing step from throwing: the loop stops and the error is
  // reported after it. Subfolders are not entered.
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if ((ext == ".yaml" || ext == ".yml" || ext == ".json") && !it->is_directory()) {
      out.push_back(it->path());
    }
  }
  if (ec) return std::unexpected(Failure{"cannot read " + input, {ec.message()}});
  // Directory iteration has no defined order, so sorting makes the documents, and the notes about
  // them, come in the same order each time. A folder without manifests gives an empty list, not a
  // failure.
  std::ranges::sort(out);
  return out;
}

std::expected<std::string, Failure> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read at once, before another call can change it.
    const std::string why = std::error_code(errno, std::generic_category()).message();
    return std::unexpected(Failure{"cannot read " + path.string(), {why}});
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(Failure{"cannot read " + path.string(), {}});
  return text;
}

// "document 2" or "document 2, item 3".
std::string place(const morv_k8s::manifests::Document& doc) {
  std::string out = "document " + std::to_string(doc.document);
  // Items count from 1; 0 means that the document is the object itself and not an entry of a List.
  if (doc.item != 0) out += ", item " + std::to_string(doc.item);
  return out;
}

// One status the gateway would write: the object's kind and key and its status as JSON text.
struct StatusEntry {
  std::string kind;
  morv_k8s::world::ObjectKey key;
  std::string status;
};

std::string route_status(const morv_k8s::api::RouteStatus& status) {
  std::string s = "{\"parents\":[";
  for (std::size_t i = 0; i < status.parents.size(); ++i) {
    if (i) s += ',';
    morv_k8s::api::serialize(status.parents[i], s);
  }
  return s + "]}";
}

std::string policy_status(const morv_k8s::api::PolicyStatus& status) {
  std::string s = "{\"ancestors\":[";
  for (std::size_t i = 0; i < status.ancestors.size(); ++i) {
    if (i) s += ',';
    morv_k8s::api::serialize(status.ancestors[i], s);
  }
  return s + "]}";
}

std::vector<StatusEntry> statuses_of(const morv_k8s::lower::Lowered& out) {
  std::vector<StatusEntry> all;
  for (const auto& [key, conditions] : out.class_statuses) {
    // The class statuses are bare condition lists, so the object around them is written by hand;
    // `serialize` appends to the text already in `s`.
    std::string s = "{\"conditions\":";
    morv_k8s::api::serialize(std::span<const morv_k8s::api::Condition>(conditions), s);
    all.push_back({"GatewayClass", key, s + '}'});
  }
  for (const auto& [key, status] : out.gateway_statuses) {
    all.push_back({"Gateway", key, morv_k8s::api::serialize(status)});
  }
  for (const auto& [key, status] : out.listener_set_statuses) {
    std::string s;
    morv_k8s::api::serialize(status, s);
    all.push_back({"ListenerSet", key, std::move(s)});
  }
  // The table holds pointers to avoid copying the maps, which works because all five have the same
  // type. A new route kind needs a row here to show up in the output.
  const std::array<std::pair<std::string_view, const decltype(out.route_statuses)*>, 5> routes{{
      {"HTTPRoute", &out.route_statuses},
      {"GRPCRoute", &out.grpc_route_statuses},
      {"TLSRoute", &out.tls_route_statuses},
      {"TCPRoute", &out.tcp_route_statuses},
      {"UDPRoute", &out.udp_route_statuses},
  }};
  for (const auto& [kind, list] : routes) {
    for (const auto& [key, status] : *list) {
      all.push_back({std::string(kind), key, route_status(status)});
    }
  }
  const std::array<std::pair<std::string_view, const decltype(out.policy_statuses)*>, 3> policies{{
      {"TrafficPolicy", &out.traffic_policy_statuses},
      {"AuthPolicy", &out.auth_policy_statuses},
      {"BackendTLSPolicy", &out.policy_statuses},
  }};
  for (const auto& [kind, list] : policies) {
    for (const auto& [key, status] : *list) {
      all.push_back({std::string(kind), key, policy_status(status)});
    }
  }
  // Orders by kind, then by key, so the order in which the maps were added does not matter.
  std::ranges::stable_sort(all, {}, [](const StatusEntry& e) { return std::tie(e.kind, e.key); });
  return all;
}

// The addresses of the Gateways of the claimed classes, in key order: each value their
// spec.addresses names, and a pool address for each entry without one, or for a Gateway that asks
// for none. Without a pool, every such Gateway is given the unspecified address, every address of
// the host. A Gateway the pool cannot serve gets none, as in the cluster.
std::map<morv_k8s::world::ObjectKey, morv_k8s::lower::AddressList> assign_addresses(
    const morv_k8s::world::World& world, const TranslateLine& line) {
  // The views point into the names held by `world`, which outlives this function's use of them.
  std::set<std::string_view> claimed;
  for (const auto& c : world.gateway_classes) {
    if (c.spec.controllerName == line.controller_name && c.metadata.name) {
      claimed.insert(*c.metadata.name);
    }
  }
  std::map<morv_k8s::world::ObjectKey, morv_k8s::lower::AddressList> out;
  // Shared by all Gateways, so a pool address is given out once. With a pool of one and two
  // Gateways that name no address, the first by key gets it and the second has no entry in the
  // result.
  std::size_t next = 0;
  std::vector<std::pair<morv_k8s::world::ObjectKey, const morv_k8s::api::Gateway*>> ours;
  for (const auto& [key, gateway] : world.gateways) {
    if (claimed.contains(gateway.spec.gatewayClassName)) ours.emplace_back(key, &gateway);
  }
  std::ranges::sort(ours, {}, [](const auto& entry) { return entry.first; });
  for (const auto& [key, gateway] : ours) {
    std::vector<std::string> addresses;
    // An empty spec.addresses counts as a wish for one address; otherwise only the entries without
    // a value do.
    std::size_t wanted = gateway->spec.addresses.empty() ? 1 : 0;
    for (const auto& asked : gateway->spec.addresses) {
      if (asked.value.empty()) {
        ++wanted;
      } else {
        addresses.push_back(asked.value);
      }
    }
    for (; wanted > 0; --wanted) {
      if (line.address_pool.empty()) {
        addresses.emplace_back("0.0.0.0");
      } else if (next < line.address_pool.size()) {
        addresses.push_back(line.address_pool[next++]);
      }
    }
    if (!addresses.empty()) out.emplace(key, std::move(addresses));
  }
  return out;
}

}  // namespace

std::string translate_usage_text() {
  return "usage: morv-gateway translate -f FILE [-f FILE...] [options]\n"
         "\n"
         "Translates Gateway API manifests as the gateway would, without a cluster, and prints\n"
         "the statuses it would write as YAML.\n"
         "\n"
         "  -f, --filename FILE      a manifest file (YAML documents separated by ---, a\n"
         "                           kind: List, or JSON); a folder: its *.yaml, *.yml and\n"
         "                           *.json files in name order; - : standard input\n"
         "  --controller-name NAME   GatewayClass.spec.controllerName to claim\n"
         "                           (default " +
         morv_k8s::lower::Options{}.controller_name +
         ")\n"
         "  -n, --namespace NS       namespace of objects that name none (default default)\n"
         "  --address-pool A,B,C     addresses to give the Gateways, one each, in the order of\n"
         "                           their namespaces and names (default: 0.0.0.0 for each)\n"
         "  -o, --output WHAT        statuses, or config: the data plane's configuration\n"
         "                           too (default statuses)\n"
         "  -h, --help\n";
}

// Arguments are handled from left to right and the first error or help request ends the parse.
// Inputs add up, whereas for the other options the last value given wins.
std::variant<TranslateLine, Exit> parse_translate_line(std::span<const std::string_view> args) {
  TranslateLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return Exit{0, translate_usage_text(), {}};
    // "-f=FILE" as kubectl takes it, besides "-f FILE" and "--filename=FILE".
    const bool short_eq = arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=';
    const std::size_t eq =
        arg.starts_with("--") || short_eq ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, eq);
    const bool known = name == "-f" || name == "--filename" || name == "--controller-name" ||
                       name == "-o" || name == "--output" || name == "-n" ||
                       name == "--namespace" || name == "--address-pool";
    if (!known) {
      return translate_usage_error("morv-gateway translate: unknown argument " +
                                   morv_ir::quoted(arg));
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 == args.size()) {
      return translate_usage_error("morv-gateway translate: " + std::string(arg) +
                                   " needs a value");
    } else {
      // The next argument is the value even if it starts with a dash, which is how "-f -" names
      // standard input.
      value = args[++i];
    }
    if (name == "-f" || name == "--filename") {
      if (value.empty()) {
        return translate_usage_error("morv-gateway translate: " + std::string(name) +
                           ": the file name is empty");
      }
      line.inputs.emplace_back(value);
    } else if (name == "--controller-name") {
      line.controller_name = value;
    } else if (name == "--address-pool") {
      line.address_pool = split_address_pool(value);
    } else if (name == "-n" || name == "--namespace") {
      // What is left after this branch is -o or --output, so the remaining branches test the value
      // and no longer the name.
      line.default_namespace = value;
    } else if (value == "config" || value == "statuses") {
      line.config = value == "config";
    } else {
      return translate_usage_error("morv-gateway translate: " + std::string(name) + ": " +
                         morv_ir::quoted(value) + " is not statuses or config");
    }
  }
  if (line.inputs.empty()) return translate_usage_error("morv-gateway translate: no -f FILE given");
  return line;
}

std::string json_to_yaml(std::string_view text, std::size_t indent) {
  // Throws on text that is not JSON; `translate` passes in only what the serializer wrote.
  const bjson::value v = bjson::parse(text);
  std::string out;
  // A lone scalar or an empty container has no lines of its own in `emit`, so it is written here
  // as a single indented line.
  if (!is_block(v)) {
    out += std::string(indent, ' ');
    scalar(v, out);
    return out + '\n';
  }
  emit(v, indent, out);
  return out;
}

std::expected<Translated, Failure> translate(const TranslateLine& line,
                                             const std::function<std::string()>& read_stdin) {
  Translated result;
  morv_k8s::manifests::Objects objects;
  bool stdin_read = false;
  for (const std::string& input : line.inputs) {
    std::vector<std::pair<std::string, std::string>> texts;  // (name, text)
    if (input == "-") {
      // Standard input can be read only once, so a second "-" is passed over.
      if (stdin_read) continue;
      stdin_read = true;
      texts.emplace_back("standard input", read_stdin());
    } else {
      auto files = files_of(input);
      if (!files) return std::unexpected(std::move(files.error()));
      for (const auto& file : *files) {
        auto text = read_file(file);
        if (!text) return std::unexpected(std::move(text.error()));
        texts.emplace_back(file.string(), std::move(*text));
      }
    }
    for (const auto& [name, text] : texts) {
      // Parsing applies the default namespace, so each object already has its final key when it
      // joins the collection.
      auto docs = morv_k8s::manifests::documents(text, line.default_namespace);
      if (!docs) {
        const auto& e = docs.error();
        std::string where = name + ": document " + std::to_string(e.document);
        if (e.line != 0) where += " (line " + std::to_string(e.line) + ")";
        return std::unexpected(Failure{"cannot read " + where, {e.message}});
      }
      for (const auto& doc : *docs) {
        const std::string what =
            doc.kind.empty() ? std::string("an object without kind") : "kind " + doc.kind;
        // Three outcomes: a failure to decode the object, false for a kind that is not read, and
        // true for an object that was taken.
        auto added = objects.add(doc.kind, doc.json);
        if (!added) {
          return std::unexpected(
              Failure{fmt::format("cannot read {}: {}: {}", name, place(doc), what),
                      {std::string(added.error().without_position())}});
        }
        if (!*added) {
          result.notes += fmt::format(
              "morv-gateway translate: {}: {}: skipped {}, which the gateway does not read\n",
              name, place(doc), what);
        }
      }
    }
  }

  morv_k8s::lower::Options options;
  options.controller_name = line.controller_name;
  const morv_k8s::world::World world = objects.world();
  // Addresses have to be set before the lowering, which takes them from the options; without a
  // cluster nothing else assigns them.
  options.addresses = assign_addresses(world, line);
  const morv_k8s::lower::Lowered lowered = morv_k8s::lower::lower(world, options);

  bjson::object document;
  bjson::array statuses;
  for (const StatusEntry& entry : statuses_of(lowered)) {
    bjson::object item;
    item["kind"] = entry.kind;
    // GatewayClass is cluster-scoped and its key has no namespace, so the field is left out
    // instead of printed empty.
    if (!entry.key.namespace_.empty()) item["namespace"] = entry.key.namespace_;
    item["name"] = entry.key.name;
    bjson::value status = bjson::parse(entry.status);
    drop_times(status);
    item["status"] = std::move(status);
    statuses.push_back(std::move(item));
  }
  // Set even when empty, so the document is never an empty object and reads "statuses: []" when no
  // class is claimed.
  document["statuses"] = std::move(statuses);
  if (line.config) document["config"] = bjson::parse(morv_ir::canonical_json(lowered.config));
  result.out = json_to_yaml(bjson::serialize(document));
  return result;
}

}  // namespace morv_gateway
