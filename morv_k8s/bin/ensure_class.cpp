#include "morv_k8s/bin/ensure_class.hpp"

#include "morv_k8s/api/api_gateway.hpp"

namespace morv_gateway {

namespace api = morv_k8s::api;
namespace kube = morv_k8s::kube;

std::string gateway_class_json(const std::string& name, const std::string& controller_name) {
  api::GatewayClass gc;
  gc.type_header = api::type_meta<api::GatewayClass>();
  gc.metadata.name = name;
  gc.spec.controllerName = controller_name;
  return api::serialize(gc);
}

boost::asio::awaitable<kube::Result<void>> ensure_class(const kube::Client& client,
                                                        std::string name,
                                                        std::string controller_name) {
  const auto classes = kube::Api<api::GatewayClass>::all(client);
  auto existing = co_await classes.async_get(name);
  if (existing) co_return kube::Result<void>{};
  std::string body = gateway_class_json(name, controller_name);
  auto created = co_await classes.async_create(std::move(body));
  if (created) co_return kube::Result<void>{};
  const kube::Error& err = created.error();
  // Someone else created it between our read and our create, or our read was refused: either
  // way the class is there.
  if (err.code() == 409 && err.status() && err.status()->reason == "AlreadyExists") {
    co_return kube::Result<void>{};
  }
  // The create went out but no answer came back: it may have been carried out all the same,
  // and a read tells, where sending it again could not.
  if (err.kind() == kube::Error::Kind::Transport) {
    const auto read = co_await classes.async_get(name);
    if (read) co_return kube::Result<void>{};
  }
  co_return std::unexpected(std::move(created.error()));
}

}  // namespace morv_gateway
