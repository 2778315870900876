// What a backend receives through the gateway, compared with what it receives from the same client
// sent to it directly: requests as browsers and tools send them (heads of every size up to the
// limits, dozens of cookies, long query strings and field values, bodies with a length and
// chunked, over HTTP/1.1 and over h2), proxied by a route translated as the controller translates
// it. Apart from the edits the proxy makes on purpose (the fields of the hop and of the framing,
// Host first, the version it speaks), the head and body must arrive as the client wrote them: a
// head built from a buffer's capacity instead of its size, for one, sends heap bytes that belong
// to other requests, and is caught here by the first head past that capacity.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/controller/program.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"
#include "testing/support/testing_lower.hpp"

// The names of this file stay in a namespace of their own: the test binary's batches put the
// files of this folder into one translation unit.
namespace morv_k8s::dataplane::differential {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using namespace std::chrono_literals;
using namespace lower::testing;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole of an HTTP/1.1 request in `bytes` (head, then a body framed by Content-Length or
// chunked coding): its length, or none while more is needed.
std::optional<std::size_t> request_length(std::string_view bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, head_end + 2);
  std::size_t at = head_end + 4;
  bool chunked = false;
  std::size_t length = 0;
  for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
    const std::size_t end = head.find("\r\n", line);
    const std::string_view field = head.substr(line, end - line);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = trimmed(field.substr(colon + 1));
      if (morv_ir::iequals(name, "content-length")) length = std::stoull(std::string(value));
      if (morv_ir::iequals(name, "transfer-encoding")) chunked = true;
    }
    line = end + 2;
  }
  if (!chunked) {
    if (bytes.size() < at + length) return std::nullopt;
    return at + length;
  }
  while (true) {
    const std::size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::stoull(std::string(bytes.substr(at, line_end - at)), nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    at += size + 2;
    if (at > bytes.size()) return std::nullopt;
  }
  // Trailer lines up to the blank one.
  while (true) {
    const std::size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const bool blank = line_end == at;
    at = line_end + 2;
    if (blank) return at;
  }
}

// A loopback backend that records the exact bytes of each request it is sent, one request per
// connection, and answers 200 with a body naming the request's place in its record. A request it
// cannot frame is recorded as it stands once nothing more comes for a moment, and answered alike,
// so that a damaged request shows as a difference rather than a wait.
class RecordingBackend {
 public:
  RecordingBackend() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("backend socket");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("backend pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingBackend() {
    if (::write(stop_[1], "x", 1) != 1) std::abort();
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  RecordingBackend(const RecordingBackend&) = delete;
  RecordingBackend& operator=(const RecordingBackend&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // The status of the answers from now on.
  void answer_with(int status) { status_ = status; }

  // The next request recorded, waiting up to 20 s for it.
  std::optional<std::string> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return !recorded_.empty(); })) return std::nullopt;
    std::string bytes = std::move(recorded_.front());
    recorded_.pop_front();
    return bytes;
  }

  // The body of the answer to the `n`th request recorded (from 1).
  static std::string answer_body(std::size_t n) { return "recorded " + std::to_string(n) + "\n"; }

 private:
  void run() {
    std::size_t served = 0;
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string bytes;
      char buf[65536];
      while (!request_length(bytes)) {
        // A second without a byte, with a request begun, ends what there is to record.
        pollfd q[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        const int ready = ::poll(q, 2, bytes.empty() ? 20'000 : 1'000);
        if (ready <= 0 || q[1].revents != 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
      }
      const std::string body = answer_body(++served);
      const std::string answer = "HTTP/1.1 " + std::to_string(status_.load()) +
                                 " Answer\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
      {
        std::lock_guard lock(mutex_);
        recorded_.push_back(std::move(bytes));
      }
      changed_.notify_all();
    }
  }

  int fd_;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> recorded_;
  std::atomic<int> status_{200};
};

// A request as its client means it: method, target, Host, the other fields in order, and a body
// sent with a Content-Length field, chunked, or (over h2) in DATA frames without a length.
struct Wire {
  enum class Framing { None, Length, Chunked };
  std::string method = "GET";
  std::string target = "/";
  std::string host = "shop.example";
  Fields fields;
  std::string body;
  Framing framing = Framing::None;

  // The HTTP/1.1 text a client writes: Host first, as browsers and curl do; chunks of at most
  // 4000 bytes.
  std::string http1() const {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    if (framing == Framing::Length) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (framing != Framing::Chunked) return out + body;
    for (std::size_t at = 0; at < body.size(); at += 4000) {
      const std::string_view chunk = std::string_view(body).substr(at, 4000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", chunk.size());
      out += std::string(size) + "\r\n" + std::string(chunk) + "\r\n";
    }
    return out + "0\r\n\r\n";
  }
};

// A request as the backend got it, the proxy's own edits taken out: the method and target (not
// the version: the proxy speaks HTTP/1.1 to backends), Host, every other field line byte for
// byte and in order, and the body without its framing. `proxied`: the fields the proxy writes
// itself must be there once each, and nothing of the hop may be left.
struct Seen {
  std::string request_line;
  std::string host;
  std::string lines;
  std::string body;
  std::vector<std::string> problems;

  bool operator==(const Seen& o) const {
    return request_line == o.request_line && host == o.host && lines == o.lines && body == o.body;
  }
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "\n  request line: " << s.request_line << "\n  host: " << s.host << "\n  fields ("
      << s.lines.size() << " bytes):\n"
      << s.lines << "  body: " << s.body.size() << " bytes";
}

// Where two bodies part, for a message.
std::string body_difference(std::string_view got, std::string_view want) {
  if (got == want) return "";
  const auto [g, w] = std::ranges::mismatch(got, want);
  const std::size_t at = static_cast<std::size_t>(g - got.begin());
  return "\nbodies differ from byte " + std::to_string(at) + ": got \"" +
         std::string(got.substr(at, 40)) + "\" want \"" + std::string(want.substr(at, 40)) + "\"";
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Seen seen(std::string_view bytes, bool proxied) {
  Seen s;
  const auto whole = request_length(bytes);
  if (!whole || *whole != bytes.size()) {
    s.problems.push_back("not one whole request: " + std::to_string(bytes.size()) + " bytes");
  }
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    s.problems.push_back("no end of head");
    return s;
  }
  const std::string_view head = bytes.substr(0, head_end + 2);
  const std::size_t first = head.find("\r\n");
  const std::string_view line = head.substr(0, first);
  s.request_line = std::string(line.substr(0, line.rfind(' ')));
  if (!line.ends_with(" HTTP/1.1")) s.problems.push_back("request line " + std::string(line));

  // The names that Connection lists stay behind with it.
  std::vector<std::string> listed;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (std::size_t at = first + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || field.find('\0') != std::string_view::npos ||
        field.find('\r') != std::string_view::npos || field.find('\n') != std::string_view::npos) {
      s.problems.push_back("unreadable field line of " + std::to_string(field.size()) + " bytes");
      continue;
    }
    fields.emplace_back(field.substr(0, colon), field.substr(colon + 1));
    if (morv_ir::iequals(field.substr(0, colon), "connection")) {
      std::string_view rest = field.substr(colon + 1);
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        listed.push_back(lower_text(trimmed(rest.substr(0, comma))));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }

  int hosts = 0;
  int framings = 0;
  bool chunked = false;
  for (const auto& [name, raw] : fields) {
    const std::string key = lower_text(name);
    const std::string_view value = trimmed(raw);
    if (key == "host") {
      ++hosts;
      s.host = std::string(value);
      // The proxy writes Host first of all.
      if (proxied && &name != &fields.front().first) s.problems.push_back("host not first");
      continue;
    }
    if (key == "content-length" || key == "transfer-encoding") {
      ++framings;
      chunked = key == "transfer-encoding";
      continue;
    }
    const bool hop = key == "connection" || key == "keep-alive" || key == "proxy-connection" ||
                     key == "te" || key == "upgrade" ||
                     std::ranges::find(listed, key) != listed.end();
    if (hop || key.find('_') != std::string::npos) {
      // The proxy may close its connection after the request; nothing else of the hop goes on.
      if (proxied && !(key == "connection" && value == "close")) s.problems.push_back("field of the hop passed on: " + std::string(name));
      continue;
    }
    s.lines.append(name).append(":").append(raw).append("\r\n");
  }
  if (hosts != 1) s.problems.push_back(std::to_string(hosts) + " Host fields");
  if (proxied && framings != 1) s.problems.push_back(std::to_string(framings) + " framing fields");

  std::string_view rest = bytes.substr(head_end + 4);
  if (!chunked) {
    s.body = std::string(rest);
    return s;
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) break;
    const std::size_t size = std::stoull(std::string(rest.substr(0, end)), nullptr, 16);
    if (size == 0) break;
    s.body.append(rest.substr(end + 2, size));
    rest = rest.substr(std::min(rest.size(), end + 2 + size + 2));
  }
  return s;
}

// A blocking h2 client over TLS on nghttp2's client session: one request at a time, with the
// fields and body it is given, as a browser's h2 stack would send them.
class H2TlsClient {
 public:
  explicit H2TlsClient(std::uint16_t port) : tcp_(port) {
    const timeval limit{20, 0};
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn);
    SSL_set_fd(ssl_, tcp_.fd());
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
    const unsigned char* chosen = nullptr;
    unsigned chosen_len = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &chosen_len);
    if (std::string_view(reinterpret_cast<const char*>(chosen), chosen_len) != "h2") {
      throw std::runtime_error("h2 not chosen");
    }
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2TlsClient() {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  H2TlsClient(const H2TlsClient&) = delete;
  H2TlsClient& operator=(const H2TlsClient&) = delete;

  struct Answer {
    std::string status;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;
  };

  // Sends `wire` on a new stream (its fields as they are, so names in lower case; a Length body
  // with a content-length field, any other without) and waits for the whole answer.
  Answer request(const Wire& wire) {
    Fields all = {{":method", wire.method},
                  {":scheme", "https"},
                  {":authority", wire.host},
                  {":path", wire.target}};
    all.insert(all.end(), wire.fields.begin(), wire.fields.end());
    if (wire.framing == Wire::Framing::Length) {
      all.emplace_back("content-length", std::to_string(wire.body.size()));
    }
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : all) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                    reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    upload_ = wire.body;
    sent_ = 0;
    nghttp2_data_provider provider{};
    provider.read_callback = read_upload;
    const bool body = wire.framing != Wire::Framing::None;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                                   body ? &provider : nullptr, nullptr);
    answer_ = Answer{};
    stream_ = id;
    char buffer[16384];
    while (!answer_.closed) {
      if (!flush()) break;
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) break;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer), n) <
          0) {
        break;
      }
    }
    return answer_;
  }

 private:
  bool flush() {
    while (true) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, data, static_cast<std::size_t>(n), &written) != 1) return false;
    }
  }
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& c = *static_cast<H2TlsClient*>(user);
    const std::size_t n = std::min(length, c.upload_.size() - c.sent_);
    std::memcpy(buf, c.upload_.data() + c.sent_, n);
    c.sent_ += n;
    if (c.sent_ == c.upload_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& c = *static_cast<H2TlsClient*>(user);
    if (frame->hd.stream_id == c.stream_ &&
        std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      c.answer_.status.assign(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto& c = *static_cast<H2TlsClient*>(user);
    if (id == c.stream_) c.answer_.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto& c = *static_cast<H2TlsClient*>(user);
    if (id == c.stream_) {
      c.answer_.closed = true;
      c.answer_.error = error;
    }
    return 0;
  }

  morv_testing::RawClient tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::string upload_;
  std::size_t sent_ = 0;
  std::int32_t stream_ = 0;
  Answer answer_;
};

// A Gateway with an HTTP and an HTTPS listener (h2 offered) and one HTTPRoute sending every
// request to the recording backend, translated and programmed as the controller does it.
struct Gateway {
  using World = lower::World;

  explicit Gateway(std::uint16_t backend_port, const std::function<void(World&)>& more = {}) {
    World world;
    world.gateway_classes.push_back(claimed_class());
    world.gateways.push_back(gateway(
        "default", "gw",
        R"([{"name":"http","port":)" + std::to_string(http) +
            R"(,"protocol":"HTTP"},{"name":"https","port":)" + std::to_string(https) +
            R"(,"protocol":"HTTPS","tls":{"certificateRefs":[{"name":"cert"}]}}])"));
    world.secrets[{"default", "cert"}] = good_pem();
    world.services[{"default", "rec"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
    world.endpoints[{"default", "rec"}] = {
        {std::nullopt, backend_port, morv_ir::IpAddr::v4(127, 0, 0, 1)}};
    world.http_routes.push_back(route(
        "default", "app",
        R"({"parentRefs":[{"name":"gw"}],"rules":[{"backendRefs":[{"name":"rec","port":80}]}]})"));
    if (more) more(world);
    lower::Options options;
    options.addresses[lower::ObjectKey{"default", "gw"}] = "127.0.0.1";
    options.cert_dir = (certs.path() / "certs").string();
    PinnedClock pinned;
    const lower::Lowered lowered = lower::lower(world, options, pinned.clock());
    EXPECT_TRUE(controller::write_certificates(lowered).empty());
    std::shared_ptr<const morv_ir::IrConfig> last;
    EXPECT_TRUE(controller::program(dp, last, lowered).has_value());
    for (const std::uint16_t port : {http, https}) {
      const std::string addr = "127.0.0.1:" + std::to_string(port);
      EXPECT_TRUE(capture.wait_for(
          [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; },
          20s))
          << addr;
    }
  }

  Capture capture;
  morv_testing::TempDir certs;
  std::uint16_t http = morv_testing::reserved_port();
  std::uint16_t https = morv_testing::reserved_port();
  Dataplane dp;
};

// What a desktop browser sends for a page, after Host and before its cookies.
const Fields kBrowser = {
    {"Connection", "keep-alive"},
    {"sec-ch-ua", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
    {"sec-ch-ua-mobile", "?0"},
    {"sec-ch-ua-platform", R"("Linux")"},
    {"Upgrade-Insecure-Requests", "1"},
    {"User-Agent",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/124.0.0.0 Safari/537.36"},
    {"Accept",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
     "*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
    {"Sec-Fetch-Site", "same-origin"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-User", "?1"},
    {"Sec-Fetch-Dest", "document"},
    {"Referer", "https://shop.example/catalog?page=2&sort=price"},
    {"Accept-Encoding", "gzip, deflate, br, zstd"},
    {"Accept-Language", "en-GB,en-US;q=0.9,en;q=0.8,de;q=0.7"},
};

// `n` cookies as a browser joins them, each pair of `size` bytes or so.
std::string cookie_pairs(std::size_t n, std::size_t size, std::string_view prefix = "c") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.empty()) out += "; ";
    std::string pair = std::string(prefix) + std::to_string(i) + "=";
    while (pair.size() < size) pair += static_cast<char>('a' + (pair.size() + i) % 26);
    out += pair;
  }
  return out;
}

// Cookies as a browser joins them, exactly `size` bytes (at least 3): pairs of 40 bytes, as a
// site's many cookies would be, and one that takes the rest.
std::string cookies_of(std::size_t size, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; size - out.size() > 90; ++i) {
    if (!out.empty()) out += "; ";
    out += cookie_pairs(1, 40, std::string(prefix) + std::to_string(i) + "_");
  }
  if (!out.empty()) out += "; ";
  out += "z=";
  out.resize(size, 'z');
  return out;
}

// A browser's request for a page whose HTTP/1.1 head is exactly `size` bytes (at least 40): the
// browser's fields as far as they fit, then cookies up to the size, in Cookie fields of up to
// 32 KiB each, as many as it takes. Names in lower case for h2.
Wire sized(std::size_t size, bool h2) {
  Wire w;
  if (size < 200) {
    w.host = "a";
  } else {
    w.target = "/catalog/item";
  }
  auto length = [&] { return w.http1().size(); };
  const std::string kCookie = h2 ? "cookie" : "Cookie";
  // The smallest Cookie field: its name, ": ", a pair "z=z" and the line's end.
  const std::size_t least = kCookie.size() + 7;
  for (const auto& [name, value] : kBrowser) {
    if (h2 && name == "Connection") continue;
    w.fields.emplace_back(h2 ? lower_text(name) : name, value);
    if (length() + least > size) {
      w.fields.pop_back();
      break;
    }
  }
  for (int n = 0; length() + least <= size; ++n) {
    const std::size_t room = size - length() - kCookie.size() - 4;
    // A field's remainder too small for a field of its own goes into this one.
    const std::size_t value = room <= 32768 + least ? room : 32768;
    w.fields.emplace_back(kCookie, cookies_of(value, "k" + std::to_string(n) + "_"));
  }
  // What is left, too little for a field, lengthens the path.
  if (length() < size) w.target += std::string(size - length(), 'p');
  return w;
}

struct Case {
  std::string name;
  Wire wire;
  bool h2 = false;
};

std::vector<Case> corpus() {
  std::vector<Case> cases;
  // Heads stepping across every power of two up to the largest head taken, and one byte either
  // side of each; one of 16 KiB or less for h2, whose header block is limited to that.
  std::vector<std::size_t> sizes = {27, 40, 100};
  for (std::size_t p = 64; p <= 262144; p *= 2) {
    for (const std::size_t s : {p - 1, p, p + 1}) sizes.push_back(s);
  }
  sizes.push_back(417792);
  for (const std::size_t size : sizes) {
    Wire w;
    if (size == 27) {
      w.host = "a";
    } else {
      w = sized(size, false);
    }
    EXPECT_EQ(w.http1().size(), size);
    cases.push_back({"HTTP/1.1 head of " + std::to_string(size) + " bytes", std::move(w)});
  }
  for (std::size_t size = 128; size <= 12288; size = size < 8192 ? size * 2 : 12288) {
    cases.push_back({"h2 head of " + std::to_string(size) + " bytes", sized(size, true), true});
    if (size == 12288) break;
  }

  auto browser = [](bool h2) {
    Wire w;
    for (const auto& [name, value] : kBrowser) {
      if (h2 && name == "Connection") continue;
      w.fields.emplace_back(h2 ? lower_text(name) : name, value);
    }
    return w;
  };
  {
    Wire w = browser(false);
    w.fields.emplace_back("Cookie", cookie_pairs(60, 30));
    cases.push_back({"60 cookies in one field", std::move(w)});
  }
  {
    Wire w = browser(false);
    for (int i = 0; i < 6; ++i) w.fields.emplace_back("Cookie", cookie_pairs(12, 24));
    cases.push_back({"six Cookie fields", std::move(w)});
  }
  {
    // What curl sends with a 200-byte User-Agent and a 300-byte cookie.
    Wire w;
    w.target = "/any";
    w.fields = {{"User-Agent", std::string(200, 'u')},
                {"Accept", "*/*"},
                {"Cookie", "sid=" + std::string(300, 'c')}};
    cases.push_back({"curl with a long agent and a session cookie", std::move(w)});
  }
  {
    Wire w = browser(false);
    w.target = "/search?q=";
    for (int i = 0; w.target.size() < 8000; ++i) {
      w.target += "caf%C3%A9+cr%C3%A8me%20br%C3%BBl%C3%A9e%2C" + std::to_string(i) + "&f=a%2Fb+";
    }
    cases.push_back({"query string of 8000 bytes", std::move(w)});
  }
  {
    Wire w = browser(false);
    for (auto& [name, value] : w.fields) {
      if (name == "User-Agent" || name == "Accept" || name == "Referer") {
        while (value.size() < 2048) value += name == "Referer" ? "&x=1" : ", extra/token;q=0.1";
      }
    }
    cases.push_back({"agent, accept and referer of 2 KiB each", std::move(w)});
  }
  {
    Wire w = browser(false);
    w.fields.insert(w.fields.begin(), {"Connection", "keep-alive, X-Hop"});
    w.fields.emplace_back("X-Hop", "for the next hop only");
    w.fields.emplace_back("Keep-Alive", "timeout=5");
    w.fields.emplace_back("TE", "trailers");
    w.fields.emplace_back("Proxy-Connection", "keep-alive");
    w.fields.emplace_back("X_Underscored", "dropped");
    w.fields.emplace_back("Cookie", cookie_pairs(20, 30));
    cases.push_back({"fields of the hop among a browser's", std::move(w)});
  }
  auto post = [](Wire w, std::string type, std::size_t size, Wire::Framing framing,
                 bool h2 = false) {
    w.method = "POST";
    w.target = "/checkout?step=2";
    w.fields.emplace_back(h2 ? "content-type" : "Content-Type", std::move(type));
    for (std::size_t i = 0; w.body.size() < size; ++i) {
      w.body += "item" + std::to_string(i) + "=%E2%82%AC" + std::to_string(i * 7) + "&";
    }
    w.body.resize(size);
    w.framing = framing;
    return w;
  };
  const std::string form = "application/x-www-form-urlencoded";
  for (const std::size_t size : {1ul, 1000ul, 70000ul}) {
    Wire length = browser(false);
    length.fields.emplace_back("Cookie", cookie_pairs(30, 30));
    cases.push_back({"POST of " + std::to_string(size) + " bytes with a length",
                     post(std::move(length), form, size, Wire::Framing::Length)});
    cases.push_back({"POST of " + std::to_string(size) + " bytes chunked",
                     post(browser(false), form, size, Wire::Framing::Chunked)});
  }
  {
    Wire w = browser(true);
    for (int i = 0; i < 50; ++i) w.fields.emplace_back("cookie", cookie_pairs(1, 30, "h"));
    w.fields.back().second = "last=1";
    cases.push_back({"h2 with 50 cookie crumbs", std::move(w), true});
  }
  {
    Wire w = browser(true);
    w.target = "/search?q=" + std::string(6000, 'q') + "&page=3";
    cases.push_back({"h2 query string of 6000 bytes", std::move(w), true});
  }
  for (const std::size_t size : {1000ul, 70000ul}) {
    cases.push_back({"h2 POST of " + std::to_string(size) + " bytes with a length",
                     post(browser(true), "application/json", size, Wire::Framing::Length, true),
                     true});
    cases.push_back({"h2 POST of " + std::to_string(size) + " bytes without a length",
                     post(browser(true), "application/json", size, Wire::Framing::Chunked, true),
                     true});
  }
  return cases;
}

// The HTTP/1.1 request that stands for an h2 one sent directly: what an h2 request means in
// HTTP/1.1 terms, its cookie crumbs joined where the first one was.
Wire as_http1(Wire w) {
  Fields fields;
  std::optional<std::size_t> cookie;
  for (auto& [name, value] : w.fields) {
    if (name == "cookie" && cookie) {
      fields[*cookie].second += "; " + value;
      continue;
    }
    if (name == "cookie") cookie = fields.size();
    fields.emplace_back(std::move(name), std::move(value));
  }
  w.fields = std::move(fields);
  return w;
}

TEST(DataplaneDifferentialTsan, TheBackendGetsWhatTheClientSentButForTheProxysOwnEdits) {
  RecordingBackend backend;
  Gateway gateway(backend.port());
  std::size_t recorded = 0;
  // The answer the client got, which must be the backend's for this very request.
  auto check_answer = [&](const Case& c, std::string_view how, int status, std::string_view body) {
    ++recorded;
    EXPECT_EQ(status, 200) << c.name << " " << how;
    EXPECT_EQ(body, RecordingBackend::answer_body(recorded)) << c.name << " " << how;
  };

  for (const Case& c : corpus()) {
    const Wire direct = c.h2 ? as_http1(c.wire) : c.wire;
    {
      morv_testing::RawClient client(backend.port());
      client.send(direct.http1());
      const auto answers = client.read_responses(1, 20s);
      ASSERT_EQ(answers.size(), 1u) << c.name << " direct";
      check_answer(c, "direct", morv_testing::status_of(answers[0]),
                   morv_testing::body_of(answers[0]));
    }
    const auto sent = backend.next();
    ASSERT_TRUE(sent) << c.name << " direct";

    if (c.h2) {
      H2TlsClient client(gateway.https);
      const auto answer = client.request(c.wire);
      ASSERT_TRUE(answer.closed) << c.name << " through the gateway";
      check_answer(c, "through the gateway", std::atoi(answer.status.c_str()), answer.body);
    } else {
      morv_testing::RawClient client(gateway.http);
      client.send(c.wire.http1());
      const auto answers = client.read_responses(1, 20s);
      ASSERT_EQ(answers.size(), 1u) << c.name << " through the gateway";
      check_answer(c, "through the gateway", morv_testing::status_of(answers[0]),
                   morv_testing::body_of(answers[0]));
    }
    const auto proxied = backend.next();
    ASSERT_TRUE(proxied) << c.name << " through the gateway";

    const Seen want = seen(*sent, false);
    const Seen got = seen(*proxied, true);
    EXPECT_TRUE(want.problems.empty()) << c.name << ": " << testing::PrintToString(want.problems);
    EXPECT_TRUE(got.problems.empty()) << c.name << ": " << testing::PrintToString(got.problems);
    EXPECT_EQ(got, want) << c.name << body_difference(got.body, want.body);
  }
}

// The value of the field `name` in a request's head as it came, or none.
std::optional<std::string> field_of(std::string_view request, std::string_view name) {
  const std::string_view head = request.substr(0, request.find("\r\n\r\n") + 2);
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos && morv_ir::iequals(field.substr(0, colon), name)) {
      return std::string(trimmed(field.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

// An authorisation service asked about every request is sent the request's target whole, in its
// path and in X-Forwarded-Uri, however long, and its answer alone decides: a grant lets the
// request through to the backend, a refusal is the client's answer, even with failOpen, which is
// for a service that does not answer, never for one whose question went out damaged.
TEST(DataplaneDifferentialTsan, TheAuthServiceIsAskedAboutLongTargetsWholeAndItsAnswerDecides) {
  RecordingBackend backend;
  RecordingBackend auth;
  Gateway gateway(backend.port(), [&](lower::World& world) {
    world.services[{"default", "authsvc"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
    world.endpoints[{"default", "authsvc"}] = {
        {std::nullopt, auth.port(), morv_ir::IpAddr::v4(127, 0, 0, 1)}};
    world.auth_policies.emplace_back(
        lower::ObjectKey{"default", "ext"},
        parse<api::AuthPolicy>(
            R"({"metadata":{"namespace":"default","name":"ext","generation":1,
                "creationTimestamp":"2024-05-01T12:00:00Z"},
                "spec":{"targetRefs":[{"group":"gateway.networking.k8s.io","kind":"Gateway",
                "name":"gw"}],"external":{"backendRef":{"name":"authsvc","port":80},
                "pathPrefix":"/check","failOpen":true,"timeout":"10s"}}})"));
  });

  struct Row {
    std::size_t length;  // of the target
    int decision;        // the service's answer
  };
  const Row rows[] = {{100, 200}, {301, 401}, {301, 200},  {700, 403},   {1500, 200},
                      {4000, 401}, {4000, 200}, {12000, 401}, {12000, 200}};
  const std::string cookie = "session=" + std::string(40, 's') + "; " + cookie_pairs(10, 30);
  for (const Row& row : rows) {
    const std::string name =
        "target of " + std::to_string(row.length) + " bytes, " + std::to_string(row.decision);
    std::string target = "/account/orders?return=%2Fcart%3Fitem%3D";
    for (int i = 0; target.size() + 12 < row.length; ++i) target += "caf%C3%A9+" + std::to_string(i);
    target.resize(row.length, 'x');
    Wire w;
    w.target = target;
    w.fields = kBrowser;
    w.fields.emplace_back("Cookie", cookie);
    auth.answer_with(row.decision);

    morv_testing::RawClient client(gateway.http);
    client.send(w.http1());
    const auto answers = client.read_responses(1, 20s);
    ASSERT_EQ(answers.size(), 1u) << name;
    EXPECT_EQ(morv_testing::status_of(answers[0]), row.decision) << name << "\n" << answers[0];

    const auto asked = auth.next();
    ASSERT_TRUE(asked) << name;
    const Seen question = seen(*asked, true);
    EXPECT_TRUE(question.problems.empty())
        << name << ": " << testing::PrintToString(question.problems);
    EXPECT_EQ(question.request_line, "GET /check" + target) << name;
    EXPECT_EQ(question.host, "authsvc.default.svc.cluster.local") << name;
    EXPECT_EQ(field_of(*asked, "x-forwarded-uri"), target) << name;
    EXPECT_EQ(field_of(*asked, "x-forwarded-method"), "GET") << name;
    EXPECT_EQ(field_of(*asked, "cookie"), cookie) << name;

    // A refused request reaches no backend: the next one the backend records is the next granted.
    if (row.decision != 200) continue;
    const auto passed = backend.next();
    ASSERT_TRUE(passed) << name;
    const Seen got = seen(*passed, true);
    EXPECT_TRUE(got.problems.empty()) << name << ": " << testing::PrintToString(got.problems);
    EXPECT_EQ(got.request_line, "GET " + target) << name;
    EXPECT_EQ(field_of(*passed, "cookie"), cookie) << name;
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane::differential
