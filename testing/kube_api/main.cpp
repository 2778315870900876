// kube_api_server: the API server double as a process, for tests that run the
// gateway binary against it.
//
//   kube_api_server [--tls] [--client-certs] [--token TOKEN] [--kubeconfig PATH]
//                   [--bookmark-ms N] [--watch-limit-ms N] [--log PATH]
//
// Prints "kube_api listening on URL" once it accepts connections and runs until
// its standard input closes (when that is a pipe) or a signal ends it. --kubeconfig writes a
// kubeconfig for it (server, CA data, and the token or client certificate). --log appends one
// JSON line per request (method, path, query, userAgent), written before the request is served.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "testing/kube_api/server.hpp"

using morv_testing::kube_api::ApiServer;
using morv_testing::kube_api::base64;
using morv_testing::kube_api::Options;

int main(int argc, char** argv) {
  Options options;
  std::string kubeconfig;
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "kube_api_server: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--client-certs") {
      options.client_certs = true;
    } else if (arg == "--token") {
      options.token = value();
    } else if (arg == "--kubeconfig") {
      kubeconfig = value();
    } else if (arg == "--log") {
      log_path = value();
    } else if (arg == "--bookmark-ms") {
      options.bookmark_interval = std::chrono::milliseconds(std::stoll(value()));
    } else if (arg == "--watch-limit-ms") {
      options.watch_limit = std::chrono::milliseconds(std::stoll(value()));
    } else {
      std::cerr << "kube_api_server: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (options.client_certs && !options.tls) {
    std::cerr << "kube_api_server: --client-certs needs --tls\n";
    return 2;
  }
  if (!log_path.empty()) {
    auto out = std::make_shared<std::ofstream>(log_path, std::ios::app);
    if (!*out) {
      std::cerr << "kube_api_server: cannot write " << log_path << "\n";
      return 2;
    }
    options.on_request = [out](const morv_testing::kube_api::Request& r) {
      *out << boost::json::serialize(boost::json::object{{"method", r.method},
                                                         {"path", r.path},
                                                         {"query", r.query},
                                                         {"userAgent", r.user_agent}})
           << std::endl;
    };
  }
  ApiServer server(options);
  if (!kubeconfig.empty()) {
    const auto& pki = ApiServer::pki();
    std::ofstream out(kubeconfig);
    out << "apiVersion: v1\nkind: Config\ncurrent-context: double\n"
        << "clusters:\n- name: double\n  cluster:\n    server: " << server.url() << "\n";
    if (options.tls) out << "    certificate-authority-data: " << base64(pki.ca_cert_pem) << "\n";
    out << "contexts:\n- name: double\n  context:\n    cluster: double\n    user: tester\n"
        << "users:\n- name: tester\n  user:\n";
    if (!options.token.empty()) out << "    token: " << options.token << "\n";
    if (options.client_certs) {
      out << "    client-certificate-data: " << base64(pki.client_cert_pem) << "\n"
          << "    client-key-data: " << base64(pki.client_key_pem) << "\n";
    }
    if (options.token.empty() && !options.client_certs) out << "    {}\n";
  }
  std::cout << "kube_api listening on " << server.url() << std::endl;
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  for (;;) ::pause();
}
