#pragma once
// The Kubernetes API client handle and typed calls on one resource.
//
//   auto client = Client::infer();                       // sends nothing yet
//   auto classes = Api<api::GatewayClass>::all(*client);
//   auto gc = classes.get("morv");                       // blocking
//   auto r = co_await classes.async_get("morv");         // on the client's threads
//   if (!r && r.error().is_not_found()) ...
//
// Copies of a Client share its connections, credentials, threads and watch
// tasks. When the last copy goes, its watch tasks are stopped and joined.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/kube/config.hpp"
#include "morv_k8s/kube/error.hpp"
#include "morv_k8s/kube/resource.hpp"
#include "morv_k8s/kube/transport.hpp"
#include "morv_k8s/kube/wire.hpp"

namespace morv_k8s::kube {

class Client {
 public:
  static Result<Client> create(Config config, ClientOptions options = {});
  // infer_config(env), then create().
  static Result<Client> infer(const Environment& env = Environment::process(),
                              ClientOptions options = {});

  const Config& config() const noexcept { return transport_->config(); }
  const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }

  // Runs the blocking `call` on the client's own threads and resumes the
  // awaiting coroutine on its executor. `call` must not hold a Client.
  // (Not a coroutine itself: g++ 12 copies closures passed by value into a
  // coroutine frame byte by byte.)
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> offload(F call) const {
    using R = std::invoke_result_t<F&>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [](auto handler, boost::asio::thread_pool::executor_type pool, F blocking) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                                   call = std::move(blocking)]() mutable {
            auto ex = work.get_executor();
            boost::asio::post(
                ex, [handler = std::move(handler), work = std::move(work),
                     result = call()]() mutable { std::move(handler)(std::move(result)); });
          });
        },
        boost::asio::use_awaitable, pool(), std::move(call));
  }

  // Runs `body` on a thread of its own named `name` until it returns or the
  // last copy of the client goes; then `body`'s Interrupt is stopped and the
  // thread joined. `body` must not hold a Client.
  void start_task(std::string name, std::move_only_function<void(Interrupt&)> body) const;

  struct Shared;

 private:
  Client(std::shared_ptr<Transport> transport, std::shared_ptr<Shared> shared);
  boost::asio::thread_pool::executor_type pool() const;

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Shared> shared_;
};

namespace detail {

template <class T>
Result<T> decode_answer(Result<HttpResponse> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(api_error(*answer));
  auto out = api::deserialize<T>(answer->body);
  if (!out) {
    return std::unexpected(
        Error(Error::Kind::Decode, "error decoding response body: " + out.error().message));
  }
  return std::move(*out);
}

}  // namespace detail

// Typed calls on one resource: the cluster-wide collection, or one namespace's.
template <class T>
class Api {
 public:
  // A cluster-scoped kind, or every namespace of a namespaced kind.
  static Api all(Client client) { return Api(std::move(client), {}); }
  static Api namespaced(Client client, std::string ns) {
    return Api(std::move(client), std::move(ns));
  }

  static const ResourceIdentity& identity() { return resource_of<T>(); }
  std::string collection() const { return calls().collection(); }
  std::string path(std::string_view name) const { return calls().path(name); }

  Result<T> get(std::string_view name) const { return calls().get(name); }
  // POST of the object's JSON text; the server's stored object is returned.
  Result<T> create(std::string_view json) const { return calls().create(json); }
  // A JSON merge patch (RFC 7386) of the status subresource, without a query. A `repeatable`
  // patch (one that sets whole values) may go on a kept-alive connection.
  Result<T> patch_status(std::string_view name, std::string_view merge_patch,
                         bool repeatable = false) const {
    return calls().patch_status(name, merge_patch, repeatable);
  }
  // One page of a list: at most `limit` objects, from `continue_token` on.
  Result<ObjectList<T>> list_page(std::size_t limit, std::string_view continue_token = {}) const {
    return calls().list_page(limit, continue_token);
  }

  // The same on the client's threads.
  boost::asio::awaitable<Result<T>> async_get(std::string name) const {
    return run(client_, calls(), [name = std::move(name)](const Calls& c) { return c.get(name); });
  }
  boost::asio::awaitable<Result<T>> async_create(std::string json) const {
    return run(client_, calls(),
               [json = std::move(json)](const Calls& c) { return c.create(json); });
  }
  boost::asio::awaitable<Result<T>> async_patch_status(std::string name, std::string merge_patch,
                                                       bool repeatable = false) const {
    return run(client_, calls(),
               [name = std::move(name), patch = std::move(merge_patch),
                repeatable](const Calls& c) { return c.patch_status(name, patch, repeatable); });
  }

 private:
  // The calls themselves, holding the transport but no client handle, so that
  // they can run on the client's own threads.
  struct Calls {
    std::shared_ptr<Transport> transport;
    std::string ns;

    std::string collection() const { return collection_path(identity(), ns); }
    std::string path(std::string_view name) const { return object_path(identity(), ns, name); }
    Result<T> get(std::string_view name) const {
      return detail::decode_answer<T>(transport->send(HttpRequest{"GET", path(name)}));
    }
    Result<T> create(std::string_view json) const {
      return detail::decode_answer<T>(
          transport->send(HttpRequest{"POST", collection(), json, "application/json"}));
    }
    Result<T> patch_status(std::string_view name, std::string_view patch, bool repeatable) const {
      return detail::decode_answer<T>(transport->send(HttpRequest{
          "PATCH", path(name) + "/status", patch, "application/merge-patch+json", repeatable}));
    }
    Result<ObjectList<T>> list_page(std::size_t limit, std::string_view continue_token) const {
      std::string target = collection() + "?limit=" + std::to_string(limit);
      if (!continue_token.empty()) target += "&continue=" + percent_encode(continue_token);
      return detail::decode_answer<ObjectList<T>>(
          transport->send(HttpRequest{"GET", std::move(target)}));
    }
  };

  template <class F>
  static boost::asio::awaitable<Result<T>> run(const Client& client, Calls calls, F f) {
    return client.offload([calls = std::move(calls), f = std::move(f)] { return f(calls); });
  }

  Api(Client client, std::string ns) : client_(std::move(client)), ns_(std::move(ns)) {}
  Calls calls() const { return Calls{client_.transport(), ns_}; }

  Client client_;
  std::string ns_;
};

}  // namespace morv_k8s::kube
