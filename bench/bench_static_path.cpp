// The user-space and file-system work of one keep-alive request for a 4 KiB static file next to
// the built-in "return 200" of the same server, without sockets: the connection's per-request
// step (request count, log facts, the request flow with the engine, the file-system service and
// the static-file handler) up to the finished response. The ratio of the two is the ceiling of
// what bench/static_load.sh can show once the socket calls, which are the same for both, are
// added.
//
//   bench_static_path
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/static_site.hpp"
#include "morv_proxy/http/http1_parse.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/limits.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morv_proxy::server;
using namespace morv_proxy::http;
using namespace morv_proxy::server::conn;
namespace http1 = morv_proxy::http::http1;

class NoBody final : public RequestBody {
 public:
  std::optional<std::uint64_t> length() const noexcept override { return 0; }
  boost::asio::awaitable<morv_core::IoResult<std::string_view>> read() override {
    co_return std::string_view();
  }
  bool finished() const noexcept override { return true; }
};

// A document root with one 4 KiB file, removed at exit.
struct Root {
  fs::path dir;
  Root() {
    std::string pattern = (fs::temp_directory_path() / "bench-static-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    std::ofstream(dir / "f4k.bin", std::ios::binary) << std::string(4096, 'x');
  }
  ~Root() { fs::remove_all(dir); }
};

void respond_to(benchmark::State& state, std::string_view request_text) {
  const Root root;
  const auto config = bench_support::static_site(root.dir.string());
  auto prepared = Prepared::load(*config);
  if (!prepared) throw std::runtime_error(prepared.error().message());
  auto runtime_state = std::make_shared<RuntimeState>(build_limits(config->limit_req_zones),
                                                      build_cache(config->cache_zones),
                                                      cache_limits(config->cache_zones));
  auto runtime = std::make_shared<Runtime>(std::move(runtime_state), Routing::initial(config));
  const ProxyServer::Ptr server = *ProxyServer::create(0, std::move(runtime), *prepared);
  GenerationLocals locals;
  LocalsScope scope(locals);
  boost::asio::io_context io(1);

  http1::RequestHead head;
  std::size_t from = 0;
  const auto scan = http1::scan_head(request_text, from);
  if (http1::parse_head(request_text.substr(0, scan.head_end), head)) {
    throw std::runtime_error("request head refused");
  }
  NoBody body;
  Request request;
  request.method = head.method;
  request.target_text = head.target_text;
  request.target = head.target;
  request.headers = &head.headers;
  request.body = &body;
  ConnService service(
      server, ConnFacts{.serial = 1, .client = *morv_ir::SocketAddr::parse("127.0.0.1:40000")});
  std::uint16_t status = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(io, service.respond(request), [&](std::exception_ptr e, Response r) {
      if (e) std::rethrow_exception(e);
      status = r.status;
      benchmark::DoNotOptimize(r);
    });
    io.run();
    io.restart();
  }
  if (status != 200) state.SkipWithError("not answered 200");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_file_4k(benchmark::State& state) {
  respond_to(
      state,
      "GET /f4k.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_file_4k);

void BM_return_200(benchmark::State& state) {
  respond_to(state,
             "GET /ret HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_return_200);

// The built-in answer with a 4 KiB body: what an answer of the file's size costs without a file.
void BM_return_200_4k(benchmark::State& state) {
  respond_to(
      state,
      "GET /ret4k HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_return_200_4k);

}  // namespace

BENCHMARK_MAIN();
