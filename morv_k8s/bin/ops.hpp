#pragma once
// The operator's endpoints: /healthz and /readyz for the probes, /metrics in the Prometheus text
// format. Served by the data plane's own HTTP/1.x connection loop, on the main thread's event
// loop, so that an answered /healthz also shows that this loop turns.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_ir/net.hpp"

namespace morv_k8s::controller {
class Leadership;
}

namespace morv_gateway {

// "HOST:PORT", ":PORT" (every IPv4 interface) or "[V6]:PORT"; "0" is none (turned off). The
// error says what is wrong.
std::expected<std::optional<morv_ir::SocketAddr>, std::string> parse_bind_address(
    std::string_view text);

struct Page {
  std::uint16_t status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// What a GET of `path` answers; nullopt: 404.
using PageSource = std::function<std::optional<Page>(std::string_view path)>;

// /healthz always; /readyz once the caches have synced and the first pass programmed.
std::optional<Page> probe_page(std::string_view path);
// /metrics: the data plane's and the controller's counts, `leadership` for the leader gauge
// (none: this instance counts as the leader).
std::optional<Page> metrics_page(
    std::string_view path, const std::shared_ptr<morv_k8s::controller::Leadership>& leadership);

// The label of an upstream's backends: its name without the weights ("ns/web:80,ns/b:8080").
std::string backend_label(std::string_view upstream_name);

// Binds `addr` (trying again, ever more slowly, while it cannot: the port may be held by a
// process that is going away) and serves `pages` on it for the life of the process. `what`
// names the endpoint in the log.
boost::asio::awaitable<void> serve_pages(std::string what, morv_ir::SocketAddr addr,
                                         PageSource pages);

}  // namespace morv_gateway
