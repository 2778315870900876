/*
 * Turns kubeconfig files, a mounted service account and proxy variables into one Config.
 * infer_config tries the kubeconfig first and turns to the service account only if no kubeconfig
 * file exists. load_kubeconfig merges the named entries of all its files, and only then does
 * build_config follow the current context to its cluster and user, since these may come from
 * different files. Variables are read through the Environment passed in, which lets a caller
 * replace them. The YAML helpers throw YAML::Exception, and load_kubeconfig turns that into a
 * Config error, so they have to be called inside its try blocks.
 */
#include "morv_k8s/kube/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "morv_k8s/kube/detail.hpp"
#include "morv_k8s/kube/records.hpp"

namespace morv_k8s::kube {

// GoogleTest looks for a function of this name when it prints a value in a failed assertion. Its
// fallback prints the bytes of the object, which could put a credential in a test log.
void PrintTo(const Sensitive&, std::ostream* os) { *os << "<redacted>"; }

Environment Environment::process() {
  Environment env;
  env.var = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a text ending in a null byte, which a string_view does not promise, hence the
    // temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // The value is copied because the memory getenv points to may change with a later change of
    // the environment.
    return std::string(v);
  };
  return env;
}

namespace detail {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // A text of blanks only has no first character to keep. Without this return, substr would be
  // called with npos and throw.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  // Both ends are inclusive, hence the + 1. For "  ab\n" b is 2 and e is 3, which gives a length
  // of 2.
  return std::string(s.substr(b, e - b + 1));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Configuration files, keys and tokens are small; a bound keeps a wrong path
  // (a device, a huge file) from exhausting memory.
  constexpr std::uintmax_t kMaxBytes = 16u << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        Error(Error::Kind::Config,
              fmt::format("could not read {}: {}", path.string(), std::strerror(errno))));
  }
  std::string out;
  char buf[8192];
  // The last read usually comes up short and fails, yet it has delivered bytes, so gcount is asked
  // as well. A file of 10000 bytes gives 8192, then a failed read with 1808, then one with 0,
  // which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    // The size is checked after each block, so a file without an end stops at most one buffer past
    // the limit. A file of exactly the limit is accepted.
    if (out.size() > kMaxBytes) {
      return std::unexpected(Error(
          Error::Kind::Config, fmt::format("could not read {}: file too large", path.string())));
    }
  }
  // Reaching the end sets the eof and fail bits but not the bad bit, so bad() picks out real read
  // errors.
  if (in.bad()) {
    return std::unexpected(
        Error(Error::Kind::Config, fmt::format("could not read {}: read error", path.string())));
  }
  return out;
}

}  // namespace detail

namespace {

Error config_error(std::string text) { return Error(Error::Kind::Config, std::move(text)); }

// Treats a variable that is unset and one that is set to nothing alike, so an empty KUBECONFIG or
// HTTPS_PROXY counts as not given.
std::optional<std::string> nonempty_var(const Environment& env, std::string_view name) {
  if (!env.var) return std::nullopt;
  auto v = env.var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The proxy of the environment for the server's scheme, as the usual clients
// read it: the upper-case name first, then the lower-case one.
void proxy_from_env(Config& cfg, const Environment& env) {
  const bool https = cfg.server.starts_with("https:");
  auto proxy = https ? nonempty_var(env, "HTTPS_PROXY") : nonempty_var(env, "HTTP_PROXY");
  if (!proxy) proxy = https ? nonempty_var(env, "https_proxy") : nonempty_var(env, "http_proxy");
  if (!proxy) return;
  cfg.proxy_url = Sensitive(std::move(*proxy));
  // The exceptions are read only once a proxy has been found, since they mean nothing without one.
  auto no_proxy = nonempty_var(env, "NO_PROXY");
  if (!no_proxy) no_proxy = nonempty_var(env, "no_proxy");
  cfg.no_proxy = std::move(no_proxy);
}

// One named entry of a kubeconfig list with the folder of its file.
struct Entry {
  YAML::Node node;
  std::filesystem::path dir;
};

// All kubeconfig files taken together. A context in one file may name a cluster or user defined in
// another, so names are not resolved until every file is in.
struct Merged {
  std::string current_context;
  std::map<std::string, Entry> clusters, contexts, users;
};

// A missing key, a null and an empty text all come back as an empty string, which callers read as
// "not given". A list or a map in this place throws. Numbers are scalars too, so an unquoted 1234
// is returned as its text.
std::string scalar(const YAML::Node& node, std::string_view key) {
  auto v = node[std::string(key)];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) throw YAML::Exception(v.Mark(), fmt::format("`{}` is not a text", key));
  return v.as<std::string>();
}

// Reads lists of the form "- name: x" with the content under a second key, such as "cluster" for
// the list "clusters". A missing or null list is allowed and adds nothing.
void merge_list(const YAML::Node& doc, std::string_view list, std::string_view body,
                const std::filesystem::path& dir, std::map<std::string, Entry>& into) {
  auto items = doc[std::string(list)];
  if (!items || items.IsNull()) return;
  if (!items.IsSequence())
    throw YAML::Exception(items.Mark(), fmt::format("`{}` is not a list", list));
  for (const auto& item : items) {
    if (!item.IsMap())
      throw YAML::Exception(item.Mark(), fmt::format("an entry of `{}` is not a map", list));
    auto name = scalar(item, "name");
    // An entry without its content is kept as an empty map. Later lookups then find missing keys,
    // and build_config can report what is lacking, for example that the cluster has no server.
    auto inner = item[std::string(body)];
    // The first definition of a name wins, across files as within one.
    into.try_emplace(name, Entry{inner ? inner : YAML::Node(YAML::NodeType::Map), dir});
  }
}

// Relative paths count from the folder of the kubeconfig that holds them, so the result does not
// depend on where the program was started.
std::filesystem::path resolve(const std::filesystem::path& dir, const std::string& path) {
  std::filesystem::path p(path);
  return p.is_relative() ? dir / p : p;
}

// PEM material given as a file or as Base64 "-data"; the data form wins.
Result<std::optional<std::string>> material(const Entry& e, std::string_view file_key,
                                            std::string_view what) {
  auto data = scalar(e.node, fmt::format("{}-data", file_key));
  if (!data.empty()) {
    auto bytes = decode_base64(data);
    // Never quote the value: it may be a private key.
    if (!bytes)
      return std::unexpected(config_error(fmt::format("{}-data is not Base64 text", file_key)));
    return std::string(bytes->begin(), bytes->end());
  }
  auto file = scalar(e.node, file_key);
  // An empty optional inside a successful Result means that the material was not given, which is
  // no error. Callers have to tell it apart from a failed Result.
  if (file.empty()) return std::optional<std::string>{};
  // The text is read here once and kept in the Config, unlike a token file, of which the path is
  // kept.
  auto text = detail::read_file(resolve(e.dir, file));
  if (!text)
    return std::unexpected(config_error(fmt::format("{}: {}", what, text.error().message())));
  return std::optional<std::string>(std::move(*text));
}

// Follows the current context to its cluster and then its user, stopping at the first thing that
// is missing or contradictory. scalar and as<bool> may throw, which the caller handles.
Result<Config> build_config(const Merged& m) {
  if (m.current_context.empty())
    return std::unexpected(config_error("kubeconfig has no current context"));
  auto ctx = m.contexts.find(m.current_context);
  if (ctx == m.contexts.end()) {
    return std::unexpected(config_error(
        fmt::format("context \"{}\" is not defined in the kubeconfig", m.current_context)));
  }
  auto cluster_name = scalar(ctx->second.node, "cluster");
  auto cluster = m.clusters.find(cluster_name);
  if (cluster == m.clusters.end()) {
    return std::unexpected(
        config_error(fmt::format("cluster \"{}\" is not defined in the kubeconfig", cluster_name)));
  }
  Config cfg;
  cfg.server = scalar(cluster->second.node, "server");
  while (cfg.server.ends_with('/')) cfg.server.pop_back();
  // Trailing slashes are gone by now, so that API paths, which begin with a slash, can follow
  // directly. A server made only of slashes ends up here as well.
  if (cfg.server.empty()) {
    return std::unexpected(config_error(fmt::format("cluster \"{}\" has no server", cluster_name)));
  }
  if (!cfg.server.starts_with("https://") && !cfg.server.starts_with("http://")) {
    return std::unexpected(config_error(
        fmt::format("cluster \"{}\": the server must be an http or https URL", cluster_name)));
  }
  if (auto ns = scalar(ctx->second.node, "namespace"); !ns.empty()) cfg.default_namespace = ns;

  auto ca = material(cluster->second, "certificate-authority", "certificate authority");
  if (!ca) return std::unexpected(ca.error());
  cfg.ca_pem = std::move(*ca);
  // A null counts as not given. A value that is not a boolean throws and is reported as a
  // kubeconfig error, so a typing mistake does not silently choose a setting.
  if (auto v = cluster->second.node["insecure-skip-tls-verify"]; v && !v.IsNull()) {
    cfg.insecure_skip_tls_verify = v.as<bool>();
  }
  if (cfg.insecure_skip_tls_verify && cfg.ca_pem) {
    return std::unexpected(config_error(fmt::format(
        "cluster \"{}\": a certificate authority and insecure-skip-tls-verify exclude each other",
        cluster_name)));
  }
  if (auto proxy = scalar(cluster->second.node, "proxy-url"); !proxy.empty()) {
    cfg.proxy_url = Sensitive(std::move(proxy));
  }

  auto user_name = scalar(ctx->second.node, "user");
  // A context without a user is valid and gives a Config without credentials. A user that is named
  // but not defined is an error.
  if (user_name.empty()) return cfg;
  auto user = m.users.find(user_name);
  if (user == m.users.end()) {
    return std::unexpected(
        config_error(fmt::format("user \"{}\" is not defined in the kubeconfig", user_name)));
  }
  const auto& u = user->second;
  // The presence of either key is enough to refuse the user, whatever else the entry holds. Going
  // on would connect without the credentials the plugin was meant to supply.
  if (u.node["exec"] || u.node["auth-provider"]) {
    return std::unexpected(config_error(fmt::format(
        "user \"{}\": credential plugins (exec, auth-provider) are not supported", user_name)));
  }
  auto cert = material(u, "client-certificate", "client certificate");
  if (!cert) return std::unexpected(cert.error());
  auto key = material(u, "client-key", "client key");
  if (!key) return std::unexpected(key.error());
  // Both given or both absent is fine; one alone cannot be used for TLS. The certificate may come
  // from a file and the key from inline data, or the other way round.
  if (cert->has_value() != key->has_value()) {
    return std::unexpected(config_error(fmt::format(
        "user \"{}\": a client certificate needs its key and a key its certificate", user_name)));
  }
  cfg.client_cert_pem = std::move(*cert);
  // The first star reaches the optional inside the Result, the second the text inside the
  // optional.
  if (*key) cfg.client_key_pem = Sensitive(std::move(**key));

  // An inline token wins, and tokenFile is then not looked at, so a missing file does no harm in
  // that case.
  if (auto token = scalar(u.node, "token"); !token.empty()) {
    cfg.token = Sensitive(std::move(token));
  } else if (auto file = scalar(u.node, "tokenFile"); !file.empty()) {
    cfg.token_file = resolve(u.dir, file);
    // The file is read only to report a bad path early, and the text is dropped. The Config keeps
    // the path, so that a token replaced later can be picked up.
    if (auto t = detail::read_file(*cfg.token_file); !t) {
      return std::unexpected(config_error(fmt::format("token file: {}", t.error().message())));
    }
  }
  // Separate from the token branch, so a user entry with both kinds fills both. A missing password
  // becomes an empty one.
  if (auto name = scalar(u.node, "username"); !name.empty()) {
    cfg.username = std::move(name);
    cfg.password = Sensitive(scalar(u.node, "password"));
  }
  return cfg;
}

}  // namespace

Result<Config> load_kubeconfig(std::span<const std::filesystem::path> files,
                               const Environment& env) {
  Merged merged;
  std::size_t loaded = 0;
  for (const auto& file : files) {
    std::error_code ec;
    // Missing files are skipped, as a KUBECONFIG list may name some that do not exist. A file that
    // exists but cannot be read or parsed fails the whole load.
    if (!std::filesystem::exists(file, ec)) continue;
    auto text = detail::read_file(file);
    if (!text) return std::unexpected(text.error());
    try {
      auto doc = YAML::Load(*text);
      if (doc.IsNull()) {
        // An empty file counts as loaded. The caller is then told that there is no current
        // context, not that no file exists.
        ++loaded;
        continue;
      }
      if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "the document is not a map");
      // Made absolute now, so that paths taken from this file keep their meaning after the merge.
      auto dir = std::filesystem::absolute(file, ec).parent_path();
      // The first file with a non-empty current-context decides, the same order of precedence as
      // for the named entries.
      if (merged.current_context.empty()) merged.current_context = scalar(doc, "current-context");
      merge_list(doc, "clusters", "cluster", dir, merged.clusters);
      merge_list(doc, "contexts", "context", dir, merged.contexts);
      merge_list(doc, "users", "user", dir, merged.users);
      ++loaded;
    } catch (const YAML::Exception& e) {
      return std::unexpected(config_error(fmt::format("{}: {}", file.string(), e.what())));
    }
  }
  if (loaded == 0) return std::unexpected(config_error("no kubeconfig file exists"));
  try {
    auto cfg = build_config(merged);
    // A proxy-url of the cluster takes precedence. In that case the environment is not read at
    // all, so NO_PROXY has no effect on the Config either.
    if (cfg && !cfg->proxy_url) proxy_from_env(*cfg, env);
    return cfg;
  } catch (const YAML::Exception& e) {
    return std::unexpected(config_error(fmt::format("kubeconfig: {}", e.what())));
  }
}

namespace {

// The kubeconfig files the environment names, and whether any of them exists.
struct KubeconfigFiles {
  std::vector<std::filesystem::path> files;
  bool any_exists = false;
};

// A non-empty KUBECONFIG replaces the default file under HOME, even if none of the files it names
// exists. The order of the list is kept, because earlier files win in the merge.
KubeconfigFiles kubeconfig_files(const Environment& env) {
  KubeconfigFiles out;
  if (auto list = nonempty_var(env, "KUBECONFIG")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      // Splits at colons and drops empty parts and repeats: "/a::/b:/a" gives /a and /b. For the
      // last part find returns npos, substr then takes all that is left, and the loop ends below.
      auto colon = rest.find(':');
      auto part = rest.substr(0, colon);
      if (!part.empty() && std::find(out.files.begin(), out.files.end(), part) == out.files.end()) {
        out.files.emplace_back(part);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else if (auto home = nonempty_var(env, "HOME")) {
    out.files.push_back(std::filesystem::path(*home) / ".kube" / "config");
  }
  for (const auto& file : out.files) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) out.any_exists = true;
  }
  return out;
}

}  // namespace

Result<Config> kubeconfig_config(const Environment& env) {
  const KubeconfigFiles found = kubeconfig_files(env);
  if (auto list = nonempty_var(env, "KUBECONFIG")) {
    auto cfg = load_kubeconfig(found.files, env);
    // The case is recognised by the exact text of load_kubeconfig's error, here and again below
    // for HOME. Changing that text means changing both comparisons.
    if (!cfg && cfg.error().message() == "no kubeconfig file exists") {
      return std::unexpected(
          config_error(fmt::format("no file named by KUBECONFIG exists ({})", *list)));
    }
    return cfg;
  }
  // KUBECONFIG is known to be empty or unset here, so an empty list means that HOME is missing
  // too. Past this check the list holds exactly the one path under HOME.
  if (found.files.empty()) return std::unexpected(config_error("KUBECONFIG and HOME are not set"));
  auto cfg = load_kubeconfig(found.files, env);
  if (!cfg && cfg.error().message() == "no kubeconfig file exists") {
    return std::unexpected(
        config_error(fmt::format("{} does not exist", found.files.front().string())));
  }
  return cfg;
}

Result<Config> in_cluster_config(const Environment& env) {
  auto host = nonempty_var(env, "KUBERNETES_SERVICE_HOST");
  auto port = nonempty_var(env, "KUBERNETES_SERVICE_PORT");
  if (!host || !port) {
    return std::unexpected(config_error(
        "not in a cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be set"));
  }
  Config cfg;
  // An IPv6 address needs brackets inside a URL.
  const bool v6 = host->find(':') != std::string::npos && !host->starts_with('[');
  // A colon in the host is what marks an IPv6 address. A host that already starts with a bracket
  // is left as it is, so it does not get a second pair.
  cfg.server = fmt::format("https://{}{}{}:{}", v6 ? "[" : "", *host, v6 ? "]" : "", *port);
  const auto& dir = env.service_account_dir;
  cfg.token_file = dir / "token";
  // As with tokenFile, this read only checks that the token is there. The path stays in the Config
  // because the token is replaced while the process runs.
  if (auto t = detail::read_file(*cfg.token_file); !t) {
    return std::unexpected(
        config_error(fmt::format("service-account token: {}", t.error().message())));
  }
  auto ca = detail::read_file(dir / "ca.crt");
  if (!ca) {
    return std::unexpected(
        config_error(fmt::format("service-account CA: {}", ca.error().message())));
  }
  cfg.ca_pem = std::move(*ca);
  // The namespace file is optional: if it is missing, unreadable or blank, the default namespace
  // of Config stays in place.
  if (auto ns = detail::read_file(dir / "namespace")) {
    if (auto t = detail::trim(*ns); !t.empty()) cfg.default_namespace = std::move(t);
  }
  proxy_from_env(cfg, env);
  return cfg;
}

// Gives the first source that works, with the kubeconfig ahead of the service account. If a
// kubeconfig file exists but fails, that failure is returned and the service account is not tried.
Result<Config> infer_config(const Environment& env) {
  auto from_file = kubeconfig_config(env);
  if (from_file) return from_file;
  // A kubeconfig that is there was meant to be used: falling back to the service account would
  // talk to another cluster, or as another user, than the operator chose.
  if (kubeconfig_files(env).any_exists) {
    return std::unexpected(
        config_error(fmt::format("{}{}", kBrokenKubeconfig, from_file.error().message())));
  }
  auto in_cluster = in_cluster_config(env);
  if (in_cluster) return in_cluster;
  // Both reasons go into one message, since either source could have been the intended one.
  return std::unexpected(
      config_error(fmt::format("no Kubernetes client configuration: kubeconfig: {}; in-cluster: {}",
                               from_file.error().message(), in_cluster.error().message())));
}

}  // namespace morv_k8s::kube
