// A kubeconfig file as a user may write it, loaded as the client loads it at start-up. Besides
// crashes and leaks it stops when loading the same file twice gives two answers.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/common.hpp"
#include "morv_k8s/kube/config.hpp"

namespace {

// One folder per process: relative paths in the file resolve inside it, where nothing is.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ =
        (std::filesystem::temp_directory_path() / "fuzz-kubeconfig-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return std::filesystem::path(templ);
  }();
  return dir;
}

std::string describe(const morv_k8s::kube::Result<morv_k8s::kube::Config>& r) {
  if (!r) return "error: " + r.error().message();
  return "server: " + r->server + " ns: " + r->default_namespace +
         " ca: " + r->ca_pem.value_or("-") + " user: " + r->username.value_or("-");
}

}  // namespace

// Not the entry point itself: g++ names the lambdas of an extern "C" function alike, and two
// coroutine lambdas there would clash.
static int run_input(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = work_dir() / "config";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  morv_k8s::kube::Environment env;
  env.var = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  env.service_account_dir = work_dir() / "no-service-account";
  const std::filesystem::path files[] = {file};
  const auto first = morv_k8s::kube::load_kubeconfig(files, env);
  const auto second = morv_k8s::kube::load_kubeconfig(files, env);
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (describe(first) != describe(second)) fuzz::fail("two loads disagree", input);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input(data, size);
}
