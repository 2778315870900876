#pragma once
// Writing the statuses of one translation result back into the cluster: GatewayClass
// conditions, whole Gateway statuses and this controller's parent entries of HTTPRoutes. Each
// object is read first so that unchanged conditions keep their transition times and other
// controllers' route entries survive; a Gateway or route whose document equals the one last
// written is left alone.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>

#include "morv_k8s/kube/client.hpp"
#include "morv_k8s/lower/lower.hpp"

namespace morv_k8s::controller {

// "gw:<key text>" / "rt:<key text>" -> the JSON text of the last status patch written
// successfully for that Gateway or HTTPRoute. Grows only.
using StatusCache = std::map<std::string, std::string, std::less<>>;

// One pass of status writes, strictly one request at a time. Failed writes are logged and the
// rest still written; true when at least one write failed with anything but "not found".
boost::asio::awaitable<bool> write_status(const kube::Client& client, const lower::Options& options,
                                          StatusCache& cache, const lower::Lowered& lowered);

}  // namespace morv_k8s::controller
