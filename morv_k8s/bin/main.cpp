// morv-gateway: the Gateway API controller and its data plane in one process.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "morv_k8s/bin/report.hpp"
#include "morv_k8s/bin/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);

  // The main thread drives the start-up sequence and the controller's loop on this context; the
  // watches and the Kubernetes calls run on the client's own threads, the data plane on threads
  // of its own.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  auto done = boost::asio::co_spawn(*runtime, morv_gateway::main_body(std::move(args)),
                                    boost::asio::use_future);
  runtime->run();
  auto outcome = done.get();
  runtime.reset();

  if (outcome) return *outcome;
  const std::string report = morv_gateway::render_report(outcome.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}
