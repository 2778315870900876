#pragma once
// The engine's authorisation and mirror subrequests: a bodiless request (a GET unless the call
// names another method) for the given URI with the headers given, run through the engine and
// carried out only as far as needed to learn a status, or, when the call keeps the answer, its
// fields and a body of at most 64 KiB too, which the engine may relay. A subrequest writes no
// access-log line, and a proxied one uses a fresh connection that is closed afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morv_engine/phases.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::handlers {

// One per main request, lent to its engine run as the subrequest service.
class Authorizer final : public morv_engine::phases::Subrequests {
 public:
  // `fs` is the file-system service of the main request; it, `routing` and `state` (which may
  // be null) must outlive the subrequests. They are the server's, held by the request: copying
  // their shared pointers for every request would move one count between the threads' cores.
  Authorizer(const Routing& routing, std::size_t listener, const morv_ir::SocketAddr& client,
             morv_engine::phases::FileSystem& fs, RuntimeState* state, std::string host);

  // The subrequest's answer. An answer of its own location (a fixed status, a file) is its
  // status; a service that cannot be reached or passes `call.timeout_ms` gives no answer, with
  // 500 for the proxied arm, 502 or 504 for the FastCGI one and 504 for the time limit.
  morv_engine::phases::Task<morv_engine::phases::AuthAnswer> auth_request(
      const morv_engine::phases::AuthCall& call,
      const morv_engine::headers::HeaderMap& headers) override;
  // The same subrequest with its status dropped.
  morv_engine::phases::Task<void> mirror(std::string_view uri,
                                         const morv_engine::headers::HeaderMap& headers) override;

 private:
  morv_engine::phases::Task<morv_engine::phases::AuthAnswer> run(
      const morv_engine::phases::AuthCall& call, const morv_engine::headers::HeaderMap& headers);
  morv_engine::phases::Task<morv_engine::phases::AuthAnswer> proxied(
      const morv_engine::phases::AuthCall& call, morv_engine::phases::Proxy verdict,
      const morv_engine::headers::HeaderMap& headers);

  const Routing* routing_;
  std::size_t listener_;
  morv_ir::SocketAddr client_;
  morv_engine::phases::FileSystem* fs_;
  RuntimeState* state_;
  std::string host_;
};

}  // namespace morv_proxy::server::handlers
