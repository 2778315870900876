#include "morv_k8s/bin/startup.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_k8s/bin/cli.hpp"
#include "morv_k8s/bin/ensure_class.hpp"
#include "morv_k8s/bin/logging.hpp"
#include "morv_k8s/controller/controller.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_k8s/kube/client.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_gateway {
namespace {

const morv_core::event::Target& log() {
  static const morv_core::event::Target target("morv_gateway");
  return target;
}

// The client's text when neither a kubeconfig nor an in-cluster account was found.
constexpr std::string_view kNoConfiguration = "no Kubernetes client configuration";

void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

boost::asio::awaitable<std::expected<int, Failure>> main_body(std::vector<std::string> args) {
  morv_proxy::tls::install_default_provider();
  setup_logging();

  const std::vector<std::string_view> views(args.begin(), args.end());
  Parsed parsed = parse_command_line(views);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (const auto* exit = std::get_if<Exit>(&*parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    co_return exit->status;
  }
  CommandLine line = std::get<CommandLine>(std::move(*parsed));

  // Inferring the configuration sends nothing: an unreachable server shows up later, in the
  // first request.
  auto client = morv_k8s::kube::Client::infer();
  if (!client) {
    // Finding nothing to connect with is not an unreachable server: say which it was.
    const std::string& text = client.error().message();
    if (text.starts_with(kNoConfiguration) && text.size() > kNoConfiguration.size() + 2) {
      co_return std::unexpected(
          Failure{std::string(kNoConfiguration), {text.substr(kNoConfiguration.size() + 2)}});
    }
    co_return std::unexpected(Failure{"could not reach the Kubernetes API", {text}});
  }

  if (line.ensure_class) {
    auto created = co_await morv_k8s::controller::ensure_class(*client, *line.ensure_class,
                                                               line.options.controller_name);
    if (!created) co_return std::unexpected(Failure{created.error().message(), {}});
  }

  const auto pool_size = static_cast<std::uint64_t>(line.address_pool.size());
  log().info("morv-gateway starting",
             morv_core::event::kv("controller", line.options.controller_name),
             morv_core::event::kv("addresses", pool_size));

  auto dataplane = std::make_shared<morv_k8s::dataplane::Dataplane>();
  // A termination signal ends the process well: the listeners close first, then the process
  // exits, which also ends the watches (they have no other end). The handler runs on this thread,
  // the one that makes every data-plane call, so it never meets a generation being started.
  auto signals = std::make_shared<boost::asio::signal_set>(
      co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
  signals->async_wait([signals, dataplane](const boost::system::error_code& ec, int number) {
    if (ec) return;
    log().info(
        "stopping on signal",
        morv_core::event::kv("signal", std::string(number == SIGTERM ? "SIGTERM" : "SIGINT")));
    // The drain below holds this thread; a second signal meets the default action again and ends
    // the process at once.
    boost::system::error_code ignored;
    signals->clear(ignored);
    std::fflush(nullptr);
    dataplane->stop();
    std::fflush(nullptr);
    std::_Exit(0);
  });
  morv_k8s::controller::Controller controller(std::move(*client), std::move(line.options),
                                              std::move(line.address_pool), std::move(dataplane));
  morv_k8s::kube::Error failed =
      co_await morv_k8s::controller::Controller::run(std::move(controller));
  co_return std::unexpected(Failure{failed.message(), {}});
}

}  // namespace morv_gateway
