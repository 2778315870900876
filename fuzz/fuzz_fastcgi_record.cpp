// Reads arbitrary bytes as the records a FastCGI application sends. The bytes
// arrive over a socket pair in pieces whose size the first byte chooses; the
// records and the error that ends them must equal what a plain decoding of the
// whole buffer gives, so the reader may not depend on how the bytes arrive, lose
// or invent bytes, or keep padding.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morv_proxy/fastcgi/conn.hpp"
#include "morv_proxy/fastcgi/record.hpp"

namespace {

namespace asio = boost::asio;
using namespace morv_proxy::fastcgi;
using Form = record::RecordError::Form;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Decoded {
  std::vector<record::Record> records;
  Form end = Form::Closed;
  std::uint16_t value = 0;
};

Decoded reference(std::span<const std::uint8_t> in) {
  Decoded out;
  std::size_t at = 0;
  for (;;) {
    if (at == in.size()) return out;
    if (in.size() - at < record::kHeaderLen) {
      out.end = Form::Truncated;
      return out;
    }
    const std::uint8_t* h = in.data() + at;
    if (h[0] != record::kVersion) {
      out.end = Form::Version;
      out.value = h[0];
      return out;
    }
    const auto id = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    if (id != record::kRequestId) {
      out.end = Form::RequestId;
      out.value = id;
      return out;
    }
    const std::size_t len = static_cast<std::size_t>(h[4] << 8 | h[5]);
    const std::size_t pad = h[6];
    at += record::kHeaderLen;
    if (in.size() - at < len + pad) {
      out.end = Form::Truncated;
      return out;
    }
    record::Record r;
    r.type = h[1];
    r.request_id = id;
    r.content.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + len));
    out.records.push_back(std::move(r));
    at += len + pad;
  }
}

}  // namespace

// Not the entry point itself: g++ names the lambdas of an extern "C" function alike, and two
// coroutine lambdas there would clash.
static int run_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 32 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const Decoded want = reference(in);

  asio::io_context io;
  asio::local::stream_protocol::socket writer(io);
  asio::local::stream_protocol::socket reader(io);
  asio::local::connect_pair(writer, reader);
  Decoded got;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < in.size(); at += piece) {
          const std::size_t n = std::min(piece, in.size() - at);
          co_await asio::async_write(writer, asio::buffer(in.data() + at, n), asio::use_awaitable);
        }
        writer.shutdown(asio::socket_base::shutdown_send);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Conn conn(std::move(reader));
        record::Reader r(conn);
        for (;;) {
          auto next = co_await r.next();
          if (auto* rec = std::get_if<record::Record>(&next)) {
            got.records.push_back(std::move(*rec));
            continue;
          }
          const auto& err = std::get<record::RecordError>(next);
          got.end = err.form;
          got.value = err.value;
          if (err.form == Form::Io) fail("socket error");
          if (err.text().empty()) fail("error without text");
          break;
        }
        done = true;
      },
      asio::detached);
  io.run();
  if (!done) fail("reader did not finish");
  if (got.end != want.end || got.value != want.value) fail("different ending");
  if (got.records.size() != want.records.size()) fail("different record count");
  for (std::size_t i = 0; i < got.records.size(); ++i) {
    const auto& a = got.records[i];
    const auto& b = want.records[i];
    if (a.type != b.type || a.request_id != b.request_id || a.content != b.content) {
      fail("different record");
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input(data, size);
}
