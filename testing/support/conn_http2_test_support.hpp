/*
 * Puts both ends of an HTTP/2 connection into a test process. H2Server accepts on loopback and
 * runs serve_http2 for every connection on one io_context thread, where the test's handler also
 * runs. H2Client has no thread: frames move only while the test is inside its constructor,
 * request, reset or run_until, and nghttp2's callbacks file what arrives into replies_ by stream
 * id. Tests that need malformed traffic write kPreface and the output of frame() through a bare
 * Socket and look for the outcome with await_goaway. H2Client and Socket speak plain TCP, so
 * TestTls is for other clients.
 */
#pragma once
// For the HTTP/2 connection tests: a loopback server that serves HTTP/2 with prior knowledge on
// its own thread with a handler given as a function, and a small blocking client on nghttp2's
// client session that can do what command-line clients cannot (reset one stream, wait for a
// GOAWAY, send raw frames).
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "morv_proxy/http/send.hpp"
#include "morv_proxy/server/conn/conn_http2.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"
#include "morv_proxy/server/conn/tls_wire.hpp"
#include "morv_proxy/tls/server_tls.hpp"
#include "testing/pki.hpp"

namespace morv_proxy::server::testing {

using namespace morv_proxy::http;

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Hands each request to the stored function and returns its awaitable directly. If the handler is
// a coroutine lambda, its captures live in handler_ and not in the coroutine frame, so this object
// must outlive every response in progress.
class FunctionService final : public server::conn::RequestService {
 public:
  explicit FunctionService(Handler handler) : handler_(std::move(handler)) {}
  boost::asio::awaitable<Response> respond(Request& request) override { return handler_(request); }

 private:
  Handler handler_;
};

inline Response text_response(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain");
  r.body = Body::full(std::move(body));
  return r;
}

// A TLS server configuration offering "h2" with a certificate for 127.0.0.1, from a fresh PKI.
struct TestTls {
  // Member order matters here: the default initializers run from top to bottom, `server` is issued
  // by `pki`, and both make() calls read `server`'s files and the root. Moving an acceptor above
  // them would use members that are not constructed yet.
  morv_testing::pki::Pki pki;
  morv_testing::pki::Material server = pki.server("server", {"localhost"}, {"127.0.0.1"});
  std::shared_ptr<const tls::Acceptor> acceptor = make(false);
  // The same, asking clients for a certificate issued under the root.
  std::shared_ptr<const tls::Acceptor> trusting = make(true);

  std::string root() const { return pki.root().cert.string(); }

 private:
  std::shared_ptr<const tls::Acceptor> make(bool client_trust) const {
    morv_ir::TlsConfig c;
    c.certificates = {{server.cert.string(), server.key.string()}};
    c.alpn = {"h2", "http/1.1"};
    if (client_trust) {
      c.client_ca = root();
      c.require_client_cert = true;
    }
    return *tls::acceptor(c);
  }
};

// Serves HTTP/2 on 127.0.0.1 (an ephemeral port) until destroyed: over TLS to clients that
// choose "h2" when given an acceptor, otherwise with prior knowledge over plain TCP.
class H2Server {
 public:
  // `client_trust`: the acceptor asks for client certificates, whose refusal answers requests.
  explicit H2Server(Handler handler, server::conn::Http2Settings settings = {},
                    std::shared_ptr<const tls::Acceptor> tls = nullptr, bool client_trust = false)
      : service_(std::move(handler)),
        settings_(settings),
        tls_(std::move(tls)),
        client_trust_(client_trust) {
    // Replaces any stats pointer the caller put in the settings, so that stats() reports what this
    // server's connections did. The pointer leads into this object, one reason why it cannot be
    // copied.
    settings_.stats = &stats_;
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the kernel choose a free port, which is read back below once the socket is
    // bound. Since listen() is done before the constructor returns, a client may connect at once,
    // even if the thread has not started accepting.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts: run() returns as soon as the context has no work, and the
    // pending accept is what keeps it going.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~H2Server() {
    // stop() makes run() return without waiting for open connections. The join has to come before
    // the members go, because the thread uses them until then.
    io_.stop();
    thread_.join();
  }

  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  boost::asio::io_context& io() noexcept { return io_; }

  // Runs `f` on the server's thread and returns its result.
  template <class F>
  auto call(F f) {
    // An exception thrown by `f` is kept in the future and comes out of get() in the calling
    // thread. Never call this from a handler or anything else on the server's thread: get() would
    // block the one thread that could run the task.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Copies the counters on the thread that runs the connections, so no lock is needed for them.
  server::conn::Http2Stats stats() {
    return call([this] { return stats_; });
  }
  // Waits until `n` connections have ended their HTTP/2 session.
  bool wait_ended(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // `n` is a total since the server started, not a number of further endings: after two finished
    // connections, wait_ended(2) returns at once. The predicate is tested before the first wait,
    // so endings that came earlier are not missed. False means the timeout passed.
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    while (true) {
      boost::asio::ip::tcp::socket socket(io_);
      co_await acceptor_.async_accept(socket, boost::asio::use_awaitable);
      // Each connection gets a coroutine of its own that owns the socket, so a long-lived
      // connection does not hold up the next accept.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    // The timer and the wire refer to `socket`, which is a parameter kept in this coroutine's
    // frame, so they stay valid across every suspension below.
    ConnTimer timer(socket);
    SendTimeout wire(socket, timer, std::chrono::seconds(30), nullptr);
    if (tls_) {
      server::conn::TlsWire stream(wire, tls_->context().native_handle());
      const boost::system::error_code ec = co_await stream.handshake();
      // A failed handshake, or a client that settles on something other than "h2", ends here and
      // closes the socket. It does not reach the count at the end, so wait_ended never sees such a
      // connection.
      if (ec || !tls::negotiated(stream.native_handle()).h2()) co_return;
      // A client whose certificate is refused gets the connection's refusal on every stream.
      if (const auto refusal = tls::client_refusal(stream.native_handle());
          refusal && client_trust_) {
        // This service takes the place of service_, so the test's handler is not called for these
        // requests. Without client_trust_ a refusal is passed over and service_ answers as usual.
        server::conn::ConnFacts facts;
        facts.refused.emplace(*refusal);
        server::conn::ConnService refusing(nullptr, std::move(facts));
        co_await server::conn::serve_http2(stream, timer, settings_, refusing);
      } else {
        co_await server::conn::serve_http2(stream, timer, settings_, service_);
      }
    } else {
      server::conn::StreamIo<SendTimeout> io(wire);
      co_await server::conn::serve_http2(io, timer, settings_, service_);
    }
    // The count is written on the server's thread and read by the test's thread in wait_ended,
    // hence the mutex.
    std::lock_guard lock(mutex_);
    ++ended_;
    ended_changed_.notify_all();
  }

  // Declared first because acceptor_ is built from it. The hint of 1 tells Asio that a single
  // thread runs the context, which holds as long as only thread_ calls run().
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  FunctionService service_;
  server::conn::Http2Settings settings_;
  std::shared_ptr<const tls::Acceptor> tls_;
  bool client_trust_ = false;
  server::conn::Http2Stats stats_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::size_t ended_ = 0;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A blocking loopback TCP connection.
class Socket {
 public:
  explicit Socket(std::uint16_t port) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  int fd() { return socket_.native_handle(); }
  void write(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Waits up to `timeout` for bytes: their count, 0 at the end of the stream, -1 on timeout.
  long read(char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
    // A poll that fails, for instance one interrupted by a signal, is reported as -1 just like a
    // timeout. A recv error such as a connection reset becomes 0, so callers see it as the end of
    // the stream.
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    const ssize_t n = ::recv(fd(), buffer, size, 0);
    return n < 0 ? 0 : static_cast<long>(n);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

// A client on nghttp2's client session.
class H2Client {
 public:
  // What has arrived on one stream so far. The lookups read only the last header block: after a
  // 100 and then a 200, status() gives "200", but once trailers have come the last block is the
  // trailers and status() gives "".
  struct Reply {
    // Every header block in order, interim ones (1xx) included.
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;

    std::string status() const { return blocks.empty() ? "" : get(blocks.back(), ":status"); }
    std::string header(std::string_view name) const {
      // "" stands for an absent header as well as an empty one; has() tells them apart. Names
      // compare exactly, so ask in lower case, as HTTP/2 sends them.
      return blocks.empty() ? "" : get(blocks.back(), name);
    }
    bool has(std::string_view name) const {
      if (blocks.empty()) return false;
      for (const auto& [n, v] : blocks.back()) {
        if (n == name) return true;
      }
      return false;
    }

   private:
    static std::string get(const std::vector<std::pair<std::string, std::string>>& block,
                           std::string_view name) {
      for (const auto& [n, v] : block) {
        if (n == name) return v;
      }
      return "";
    }
  };

  // `reopen`: the client gives windows back as it receives data; without, a window once used up
  // stays closed.
  explicit H2Client(std::uint16_t port, std::int32_t window = 65535, bool reopen = true)
      : socket_(port) {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // With 1, nghttp2 sends no WINDOW_UPDATE on its own, and nothing in this class reports data as
    // consumed, so the server stalls when the window is spent.
    nghttp2_option_set_no_auto_window_update(opt, reopen ? 0 : 1);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    // The session keeps `this` as the user pointer that every callback casts back, so the client
    // must stay at one address. The callbacks and options are only read during this call and can
    // be freed right after.
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
    // This setting bounds each stream only. The window of the whole connection keeps its protocol
    // default of 65535 bytes, so with a larger `window` and no reopening, the connection's limit
    // is reached first.
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window)}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    // The first flush also sends the connection preface, which nghttp2 puts before the SETTINGS
    // frame by itself.
    flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  std::int32_t request(std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::string> body = std::nullopt) {
    // HTTP/2 requires the pseudo-headers ahead of ordinary fields, so the caller's headers are
    // appended after these four.
    std::vector<std::pair<std::string, std::string>> all = {{":method", std::move(method)},
                                                            {":scheme", "http"},
                                                            {":path", std::move(path)},
                                                            {":authority", "h2.test"}};
    for (auto& h : headers) all.push_back(std::move(h));
    // The entries point into the strings of `all`, which therefore must not change until the
    // submit below. nghttp2 copies names and values there, so both vectors may go when this method
    // returns.
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : all) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                    reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    // Allocated on the heap because nghttp2 keeps the bare pointer and reads the body in later
    // flushes, long after this call. Moving the unique_ptr into uploads_ does not change the
    // address.
    auto upload = std::make_unique<Upload>();
    nghttp2_data_provider provider{};
    const bool has_body = body.has_value();
    for (const auto& [n, v] : all) {
      if (n == "expect" && v == "100-continue") upload->await_continue = true;
    }
    // No body and an empty body differ on the wire: without one, the HEADERS frame itself ends the
    // stream; with "", a DATA frame of no bytes ends it.
    if (has_body) {
      upload->bytes = std::move(*body);
      provider.source.ptr = upload.get();
      provider.read_callback = read_upload;
    }
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                                   has_body ? &provider : nullptr, nullptr);
    uploads_[id] = std::move(upload);
    replies_[id];
    flush();
    return id;
  }

  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    // nghttp2 closes the stream on its side once the frame is sent, so the reply turns closed with
    // `code` as its error without any answer from the server.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    flush();
  }

  // Exchanges frames until `done` holds, the connection ends or the timeout passes.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // One deadline for the whole call: the time left is worked out anew before each read, so a
    // server that trickles bytes cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buffer[16384];
    while (!done()) {
      if (eof) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const long n = socket_.read(buffer, sizeof buffer, left);
      if (n < 0) return done();
      if (n == 0) {
        eof = true;
        // Goes back to test `done` once more with eof already set, so a test can wait for the end
        // of the connection itself.
        continue;
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer),
                               static_cast<std::size_t>(n));
      // Reading makes nghttp2 queue frames of its own, such as SETTINGS and PING acknowledgements
      // and window updates, and may release a held upload. Without this flush they would stay
      // queued and the server could wait for them.
      flush();
    }
    return true;
  }

  bool wait_closed(std::int32_t id) {
    return run_until([&] { return replies_[id].closed; });
  }

  // The reference stays valid while other streams are added, as map nodes do not move, and later
  // run_until calls update what it shows.
  const Reply& reply(std::int32_t id) { return replies_[id]; }

  std::vector<nghttp2_settings_entry> settings;
  bool goaway = false;
  std::uint32_t goaway_code = 0;
  bool eof = false;

 private:
  struct Upload {
    std::string bytes;
    std::size_t sent = 0;
    // Held back until the server answers 100 (Continue).
    bool await_continue = false;
  };

  void flush() {
    while (true) {
      const std::uint8_t* data = nullptr;
      // `data` points into the session's own buffer and holds only until the next call, so each
      // piece is written in full before the loop goes round. 0 means that nothing can be sent now,
      // which includes DATA waiting for window.
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      try {
        socket_.write(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
      } catch (const std::exception&) {
        // The server may close while the client is still sending, which some tests provoke; that
        // shows as eof instead of an exception out of request() or reset().
        eof = true;
        return;
      }
    }
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& u = *static_cast<Upload*>(source->ptr);
    // Parks the body: nghttp2 does not ask again until on_header resumes the stream. The request's
    // headers are sent regardless.
    if (u.await_continue) return NGHTTP2_ERR_DEFERRED;
    // `length` is the most this call may supply. A body of 40000 bytes with 16384 allowed each
    // time goes out as 16384, 16384 and 7232, and the last call sets the EOF flag along with its
    // bytes.
    const std::size_t n = std::min(length, u.bytes.size() - u.sent);
    std::memcpy(buf, u.bytes.data() + u.sent, n);
    u.sent += n;
    if (u.sent == u.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<H2Client*>(user);
    c.replies_[frame->hd.stream_id].blocks.emplace_back();
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& c = *static_cast<H2Client*>(user);
    const std::int32_t id = frame->hd.stream_id;
    // on_begin_headers has opened the block this field belongs to, so back() always has an element
    // here.
    c.replies_[id].blocks.back().emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    const auto upload = c.uploads_.find(id);
    if (upload != c.uploads_.end() && upload->second->await_continue &&
        c.replies_[id].blocks.back().back() ==
            std::pair<std::string, std::string>(":status", "100")) {
      // Cleared before the next flush, or read_upload would defer again. Resuming only queues the
      // stream; the bytes leave in the flush that run_until does after feeding the session. If the
      // server gives a final status without a 100 first, the body stays unsent.
      upload->second->await_continue = false;
      nghttp2_session_resume_data(c.session_, id);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto& c = *static_cast<H2Client*>(user);
    c.replies_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto& c = *static_cast<H2Client*>(user);
    c.replies_[id].closed = true;
    c.replies_[id].error = error;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<H2Client*>(user);
    // Acknowledgements are left out because they carry no entries and would wipe the server's
    // settings recorded earlier.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      c.settings.assign(frame->settings.iv, frame->settings.iv + frame->settings.niv);
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.goaway = true;
      c.goaway_code = frame->goaway.error_code;
    }
    return 0;
  }

  // Constructed before the constructor body runs, which already writes through it in its first
  // flush.
  Socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  // Entries stay until the client is destroyed, even for closed streams, since the session holds
  // pointers to them. The destructor deletes the session before the maps go.
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
};

// Raw HTTP/2 frames, for clients that misbehave on purpose.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  // The header is nine bytes: a 24-bit length, type, flags and a 31-bit stream id, all big-endian,
  // with the reserved top bit cleared by 0x7f. kGetBlock in a HEADERS frame with flags 0x05 on
  // stream 1 gives 00 00 03 01 05 00 00 00 01 and then its three bytes. Nothing is checked, and a
  // payload of 16 MiB or more would lose the top of its length.
  f.push_back(static_cast<char>((len >> 16) & 0xff));
  f.push_back(static_cast<char>((len >> 8) & 0xff));
  f.push_back(static_cast<char>(len & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream >> 24) & 0x7f));
  f.push_back(static_cast<char>((stream >> 16) & 0xff));
  f.push_back(static_cast<char>((stream >> 8) & 0xff));
  f.push_back(static_cast<char>(stream & 0xff));
  f.append(payload);
  return f;
}

// Must be the first bytes a client writes on a bare Socket, with a SETTINGS frame next. The flood
// builders below do not include either.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// :method GET, :path /, :scheme http from the static table.
inline constexpr std::string_view kGetBlock = "\x82\x84\x86";

// 3000 requests, each reset by the client as soon as it is sent.
inline std::string rapid_reset_flood() {
  std::string out;
  // Client streams have odd, rising ids, so this runs over 1, 3, up to 5999. Each turn adds 12
  // bytes of HEADERS and 13 of RST_STREAM, 75000 bytes in all.
  for (std::uint32_t id = 1; id < 2 * 3000; id += 2) {
    out +=
        frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, kGetBlock);
    // The explicit length of 4 is needed because the payload begins with zero bytes, at which a
    // plain C string would end. The code is 8, CANCEL.
    out += frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
  }
  return out;
}

// One request head that never ends: a HEADERS frame and 20 CONTINUATION frames after it.
inline std::string continuation_flood() {
  // END_HEADERS is set neither here nor on the frames below, which is what keeps the head open.
  // END_STREAM only says that no body will follow.
  std::string out = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, kGetBlock);
  for (int i = 0; i < 20; ++i) {
    // A literal field "x: y" in each.
    out += frame(NGHTTP2_CONTINUATION, 0, 1, std::string("\x00\x01x\x01y", 5));
  }
  return out;
}

// Reads frames until a GOAWAY comes (its error code) or the stream ends or times out (none).
inline std::optional<std::uint32_t> await_goaway(Socket& socket,
                                                 std::chrono::milliseconds timeout) {
  std::string in;
  char buffer[16384];
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // TCP does not keep frame boundaries, so bytes gather in `in` and only whole frames are taken
    // off. All frames already received are examined before the next read, so a GOAWAY followed by
    // a close is still found.
    while (in.size() >= 9) {
      const std::size_t len = (std::size_t{static_cast<std::uint8_t>(in[0])} << 16) |
                              (std::size_t{static_cast<std::uint8_t>(in[1])} << 8) |
                              std::size_t{static_cast<std::uint8_t>(in[2])};
      if (in.size() < 9 + len) break;
      // Type 7 is GOAWAY. Its payload starts with the last stream id in four bytes, so the error
      // code lies at 9 + 4 = 13 to 16; bytes 00 00 00 0b there return 11. The casts to unsigned
      // keep bytes from 0x80 up from turning negative where char is signed.
      if (in[3] == 0x7 && len >= 8) {
        return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[13])) << 24) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[14])) << 16) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[15])) << 8) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[16]));
      }
      in.erase(0, 9 + len);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const long n = socket.read(buffer, sizeof buffer, left);
    if (n <= 0) return std::nullopt;
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace morv_proxy::server::testing
