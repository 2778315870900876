#include "morv_k8s/kube/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "morv_k8s/kube/detail.hpp"
#include "morv_k8s/kube/lines.hpp"
#include "morv_k8s/kube/wire.hpp"

namespace morv_k8s::kube {

namespace {

// A list page of 500 objects stays far below this; the bound keeps a broken or
// hostile server from taking all memory.
constexpr std::size_t kMaxBody = std::size_t{1} << 30;
// One watch event: one object, which the API server keeps below a few MiB.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view reason_of(std::uint16_t code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

}  // namespace

// Interrupt

void Interrupt::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  cv_.notify_all();
}

bool Interrupt::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Interrupt::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopped_ || nudge_pending_; });
  nudged_ = std::exchange(nudge_pending_, false);
  return !stopped_;
}

void Interrupt::nudge() {
  std::lock_guard lock(mu_);
  if (!accept_nudges_) return;
  nudge_pending_ = true;
  cv_.notify_all();
}

void Interrupt::accept_nudges(bool accept) {
  std::lock_guard lock(mu_);
  accept_nudges_ = accept;
  nudge_pending_ = false;
}

bool Interrupt::nudged() const {
  std::lock_guard lock(mu_);
  return nudged_;
}

bool Interrupt::attach(void* multi) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  multi_ = multi;
  return true;
}

void Interrupt::detach() {
  std::lock_guard lock(mu_);
  multi_ = nullptr;
}

// One transfer on its own multi handle, so that a stop can wake its poll.
// Connections live in the client's share handle and outlast the transfer.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  Interrupt* interrupt = nullptr;
  bool added = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string body;
  bool overflow = false;

  bool streaming = false;
  bool head_done = false;
  long status = 0;
  LineSplitter split;

  bool finished = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    // Detached before the multi handle goes, so a late stop() wakes nothing freed.
    if (interrupt != nullptr) interrupt->detach();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  bool attach_to(Interrupt* i) {
    if (!i->attach(multi)) return false;
    interrupt = i;
    return true;
  }
};

namespace {

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->streaming && t->status == 200) {
    t->split.feed(std::string_view(data, len));
    if (t->split.pending() > kMaxLine) {
      t->overflow = true;
      return 0;
    }
    return len;
  }
  if (t->body.size() + len > kMaxBody) {
    t->overflow = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The blank line that ends a head; interim (1xx) heads do not count.
  if (len <= 2 && len > 0 && (data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status = code;
      t->head_done = true;
    }
  }
  return len;
}

// Drives the transfer until `ready()` holds or it finished; false when stopped.
template <class Ready>
bool pump(Transfer& t, Ready ready) {
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(t.multi, &running); mc != CURLM_OK) {
      t.finished = true;
      t.result = CURLE_FAILED_INIT;
      std::snprintf(t.errbuf, sizeof t.errbuf, "%s", curl_multi_strerror(mc));
      return true;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        t.finished = true;
        t.result = msg->data.result;
      }
    }
    if (t.finished || ready()) return true;
    if (t.interrupt != nullptr && t.interrupt->stopped()) return false;
    curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
  }
}

Error stopped_error() { return Error(Error::Kind::Stopped, "the request was stopped"); }

Error transfer_error(const Transfer& t) {
  if (t.overflow) {
    return Error(Error::Kind::Transport, t.streaming && t.status == 200
                                             ? "a watch event exceeds the size limit"
                                             : "the answer exceeds the size limit");
  }
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(t.result);
  if (t.result == CURLE_OPERATION_TIMEDOUT) return Error(Error::Kind::TimedOut, std::move(text));
  return Error(Error::Kind::Transport, std::move(text));
}

}  // namespace

namespace {

// The interrupts nudged by an answer. One for the process: the leader election has a transport
// of its own (with shorter time limits), and its renewals tell as much about the server.
struct Nudged {
  std::mutex mu;
  std::vector<Interrupt*> interrupts;
};

Nudged& nudged() {
  static Nudged* const instance = new Nudged();
  return *instance;
}

}  // namespace

struct Transport::Impl {
  Config config;
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The server answered: whoever waits for it to come back may go on.
  static void answered(long status) {
    if (status >= 500 || status == 429) return;
    Nudged& n = nudged();
    std::lock_guard lock(n.mu);
    for (Interrupt* i : n.interrupts) i->nudge();
  }

  struct FileSig {
    ino_t ino = 0;
    off_t size = 0;
    long sec = 0;
    long nsec = 0;
    bool operator==(const FileSig&) const = default;
  };
  std::mutex token_mu;
  std::optional<std::string> file_token;
  FileSig token_sig;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // The bearer token: inline, or the token file's, read again whenever the
  // file changed (service-account tokens are rotated by replacing the file).
  std::optional<std::string> bearer() {
    if (config.token) return config.token->reveal();
    if (!config.token_file) return std::nullopt;
    std::lock_guard lock(token_mu);
    struct stat st {};
    if (::stat(config.token_file->c_str(), &st) == 0) {
      FileSig sig{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      if (!file_token || !(sig == token_sig)) {
        // A file that cannot be read right now keeps the last token.
        if (auto text = detail::read_file(*config.token_file)) {
          file_token = detail::trim(*text);
          token_sig = sig;
        }
      }
    }
    return file_token;
  }

  Result<std::unique_ptr<Transfer>> start(const HttpRequest& req, Interrupt* interrupt,
                                          bool streaming) {
    auto t = std::make_unique<Transfer>();
    t->streaming = streaming;
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (t->easy == nullptr || t->multi == nullptr) {
      return std::unexpected(Error(Error::Kind::Transport, "could not start a transfer"));
    }
    // The connection pool is the client's share, which also counts the connections that the
    // watches hold open; at libcurl's default of four per transfer, a finished request's
    // connection would be closed at once instead of kept for the next one.
    curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, 64L);
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(t->easy, opt, value);
    };
    const std::string url = config.server + req.target;
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_SHARE, share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    const auto limit = streaming ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                       options.watch_timeout + std::chrono::seconds(60))
                                 : options.request_timeout;
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_ERRORBUFFER, t->errbuf);
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    set(CURLOPT_USERAGENT, "morv-gateway");

    // Trust and client identity.
    if (config.ca_pem) {
      curl_blob blob{const_cast<char*>(config.ca_pem->data()), config.ca_pem->size(),
                     CURL_BLOB_COPY};
      set(CURLOPT_CAINFO_BLOB, &blob);
      // Only the configured roots, not the system's as well.
      set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    if (config.insecure_skip_tls_verify) {
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (config.client_cert_pem && config.client_key_pem) {
      curl_blob cert{const_cast<char*>(config.client_cert_pem->data()),
                     config.client_cert_pem->size(), CURL_BLOB_COPY};
      const auto& key_text = config.client_key_pem->reveal();
      curl_blob key{const_cast<char*>(key_text.data()), key_text.size(), CURL_BLOB_COPY};
      set(CURLOPT_SSLCERT_BLOB, &cert);
      set(CURLOPT_SSLCERTTYPE, "PEM");
      set(CURLOPT_SSLKEY_BLOB, &key);
      set(CURLOPT_SSLKEYTYPE, "PEM");
    }
    // An explicit empty proxy keeps libcurl from reading proxy variables on its
    // own; the configuration already chose.
    set(CURLOPT_PROXY, config.proxy_url ? config.proxy_url->reveal().c_str() : "");
    if (config.no_proxy) set(CURLOPT_NOPROXY, config.no_proxy->c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Method and body.
    if (req.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (req.method == "POST") {
        set(CURLOPT_POST, 1L);
      } else {
        set(CURLOPT_CUSTOMREQUEST, std::string(req.method).c_str());
      }
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      set(CURLOPT_COPYPOSTFIELDS, req.body.data() != nullptr ? req.body.data() : "");
      // libcurl sends a request again by itself when a kept-alive connection turns out to have
      // died under it, although the server may already have carried it out. A write goes on a
      // new connection, which is never retried that way: whether to send it again is the
      // caller's decision. That connection is closed after the answer: kept, it would join the
      // pool beside the others, one more for every such write, until the pool's limit.
      if (!req.repeatable) {
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
      }
    }

    // Headers.
    auto add = [&](const std::string& line) {
      auto* next = curl_slist_append(t->headers, line.c_str());
      if (next == nullptr) rc = CURLE_OUT_OF_MEMORY;
      if (next != nullptr) t->headers = next;
    };
    add("Accept: application/json");
    add("Expect:");
    if (!req.content_type.empty()) add(fmt::format("Content-Type: {}", req.content_type));
    if (auto token = bearer()) {
      // A token that would end the header line is never sent.
      if (token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return std::unexpected(Error(Error::Kind::Config, "the bearer token holds a line break"));
      }
      add("Authorization: Bearer " + *token);
    } else if (config.username) {
      set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      set(CURLOPT_USERNAME, config.username->c_str());
      set(CURLOPT_PASSWORD, config.password ? config.password->reveal().c_str() : "");
    }
    set(CURLOPT_HTTPHEADER, t->headers);
    if (rc != CURLE_OK) {
      return std::unexpected(
          Error(Error::Kind::Config,
                fmt::format("could not set up a request: {}", curl_easy_strerror(rc))));
    }
    if (interrupt != nullptr) {
      if (!t->attach_to(interrupt)) return std::unexpected(stopped_error());
    }
    if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
      return std::unexpected(Error(Error::Kind::Transport, "could not start a transfer"));
    }
    t->added = true;
    return t;
  }
};

// LineStream

struct LineStream::State {
  std::unique_ptr<Transfer> transfer;
};

LineStream::LineStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineStream::~LineStream() = default;

Result<std::optional<std::string>> LineStream::next() {
  auto& t = *state_->transfer;
  auto pop = [&] {
    std::string line = std::move(t.split.lines.front());
    t.split.lines.pop_front();
    return line;
  };
  if (!t.split.lines.empty()) return pop();
  if (!t.finished && !pump(t, [&] { return !t.split.lines.empty(); })) {
    return std::unexpected(stopped_error());
  }
  if (!t.split.lines.empty()) return pop();
  if (t.result != CURLE_OK) return std::unexpected(transfer_error(t));
  // A last line without its line feed.
  if (std::string line = t.split.take_rest(); !line.empty()) return line;
  return std::optional<std::string>{};
}

// Transport

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

const Config& Transport::config() const noexcept { return impl_->config; }
const ClientOptions& Transport::options() const noexcept { return impl_->options; }

Result<std::shared_ptr<Transport>> Transport::create(Config config, ClientOptions options) {
  global_init();
  if (!config.server.starts_with("https://") && !config.server.starts_with("http://")) {
    return std::unexpected(Error(Error::Kind::Config, "the server must be an http or https URL"));
  }
  if (config.client_cert_pem.has_value() != config.client_key_pem.has_value()) {
    return std::unexpected(
        Error(Error::Kind::Config, "a client certificate needs its key and a key its certificate"));
  }
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->options = options;
  impl->share = curl_share_init();
  if (impl->share == nullptr) {
    return std::unexpected(Error(Error::Kind::Transport, "could not create the connection pool"));
  }
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, static_cast<void*>(impl.get()));
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Result<HttpResponse> Transport::send(const HttpRequest& request, Interrupt* interrupt) {
  auto t = impl_->start(request, interrupt, false);
  if (!t) return std::unexpected(t.error());
  if (!pump(**t, [] { return false; })) return std::unexpected(stopped_error());
  if ((*t)->result != CURLE_OK) return std::unexpected(transfer_error(**t));
  long code = 0;
  curl_easy_getinfo((*t)->easy, CURLINFO_RESPONSE_CODE, &code);
  impl_->answered(code);
  return HttpResponse{static_cast<std::uint16_t>(code), std::move((*t)->body)};
}

Result<std::unique_ptr<LineStream>> Transport::open_lines(std::string target,
                                                          Interrupt& interrupt) {
  auto started = impl_->start(HttpRequest{"GET", std::move(target), {}, {}}, &interrupt, true);
  if (!started) return std::unexpected(started.error());
  auto& t = **started;
  if (!pump(t, [&] { return t.head_done; })) return std::unexpected(stopped_error());
  if (!t.head_done) {
    if (t.result != CURLE_OK) return std::unexpected(transfer_error(t));
    return std::unexpected(Error(Error::Kind::Transport, "the answer ended before its head"));
  }
  impl_->answered(t.status);
  if (t.status != 200) {
    if (!pump(t, [] { return false; })) return std::unexpected(stopped_error());
    if (t.result != CURLE_OK) return std::unexpected(transfer_error(t));
    return std::unexpected(
        api_error(HttpResponse{static_cast<std::uint16_t>(t.status), std::move(t.body)}));
  }
  auto state = std::make_unique<LineStream::State>();
  state->transfer = std::move(*started);
  return std::make_unique<LineStream>(std::move(state));
}

void Transport::nudge_on_answer(Interrupt& interrupt) {
  Nudged& n = nudged();
  std::lock_guard lock(n.mu);
  n.interrupts.push_back(&interrupt);
}

void Transport::stop_nudging(Interrupt& interrupt) {
  Nudged& n = nudged();
  std::lock_guard lock(n.mu);
  std::erase(n.interrupts, &interrupt);
}

Error api_error(const HttpResponse& response) {
  if (auto status = parse_status(response.body)) return Error::api(std::move(*status));
  ApiStatus status;
  status.code = response.status;
  status.status = "Failure";
  status.reason = std::string(reason_of(response.status));
  // The start of the body, printable ASCII only.
  std::string snippet;
  for (char c : std::string_view(response.body).substr(0, 200)) {
    snippet.push_back(c >= 0x20 && c < 0x7f ? c : ' ');
  }
  status.message = detail::trim(snippet);
  if (status.message.empty()) status.message = "the server answered without a Status body";
  return Error::api(std::move(status));
}

}  // namespace morv_k8s::kube
