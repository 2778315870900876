// A gRPC-shaped h2c echo backend for bench/grpc_peers.sh, fast enough that it is never what
// limits the gateway in front of it: every request is answered 200 with content-type
// application/grpc, each DATA frame's bytes are sent back on the same stream as they arrive (a
// request body of gRPC messages comes back as the same messages), and the end of the request is
// answered with the trailers "grpc-status: 0". One epoll loop per process; PROCESSES copies share
// the port (SO_REUSEPORT).
//
//   grpc_echo PORT [PROCESSES (1)]
//
// Prints "port PORT" once it listens. Built by the script with the system's nghttp2 alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

struct Stream {
  std::string out;
  std::size_t sent = 0;
  bool ended = false;
  bool deferred = false;
};

struct Conn {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, Stream> streams;
  std::string pending;  // bytes the socket did not take yet
  bool want_write = false;
};

int epfd = -1;

nghttp2_nv header(const char* name, const char* value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                    std::strlen(value), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Stream& s = it->second;
  const std::size_t left = s.out.size() - s.sent;
  if (left == 0) {
    if (!s.ended) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailer = header("grpc-status", "0");
    nghttp2_submit_trailer(session, id, &trailer, 1);
    return 0;
  }
  const std::size_t n = left < length ? left : length;
  std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  if (s.sent == s.out.size()) {
    s.out.clear();
    s.sent = 0;
  }
  return static_cast<ssize_t>(n);
}

void resume(Conn* c, std::int32_t id, Stream& s) {
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(c->session, id);
  }
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->streams[frame->hd.stream_id];
  }
  return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  const std::int32_t id = frame->hd.stream_id;
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    nghttp2_nv head[] = {header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    nghttp2_submit_response(session, id, head, 2, &body);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
    it->second.ended = true;
    resume(c, id, it->second);
  }
  return 0;
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t len, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  it->second.out.append(reinterpret_cast<const char*>(data), len);
  resume(c, id, it->second);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  static_cast<Conn*>(user)->streams.erase(id);
  return 0;
}

void close_conn(Conn* c) {
  epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  nghttp2_session_del(c->session);
  delete c;
}

// Sends what the session has; false when the connection is done.
bool flush(Conn* c) {
  for (;;) {
    if (c->pending.empty()) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) return false;
      if (n == 0) break;
      c->pending.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      // Gather what else is ready so that one send carries it all.
      for (;;) {
        const ssize_t more = nghttp2_session_mem_send(c->session, &data);
        if (more <= 0) break;
        c->pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(more));
      }
    }
    const ssize_t w = send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN) break;
      return false;
    }
    c->pending.erase(0, static_cast<std::size_t>(w));
    if (!c->pending.empty()) break;
  }
  const bool want = !c->pending.empty();
  if (want != c->want_write) {
    c->want_write = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
  }
  return nghttp2_session_want_read(c->session) || nghttp2_session_want_write(c->session) || want;
}

[[noreturn]] void serve(int listener) {
  epfd = epoll_create1(0);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &lev);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  static std::uint8_t buf[65536];
  epoll_event evs[256];
  for (;;) {
    const int n = epoll_wait(epfd, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) {
        for (;;) {
          const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (fd < 0) break;
          int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          auto* c = new Conn();
          c->fd = fd;
          nghttp2_session_server_new(&c->session, cbs, c);
          nghttp2_settings_entry settings[] = {
              {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
              {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
          nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 2);
          nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, 1 << 24);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = c;
          epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
          if (!flush(c)) close_conn(c);
        }
        continue;
      }
      auto* c = static_cast<Conn*>(evs[i].data.ptr);
      bool alive = true;
      if ((evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const ssize_t r = recv(c->fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          alive = false;
        } else if (r > 0 &&
                   nghttp2_session_mem_recv(c->session, buf, static_cast<std::size_t>(r)) < 0) {
          alive = false;
        }
      }
      if (alive) alive = flush(c);
      if (!alive) close_conn(c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [PROCESSES]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);
  const int processes = argc > 2 ? std::atoi(argv[2]) : 1;
  const auto listen_on = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    return fd;
  };
  for (int i = 1; i < processes; ++i) {
    if (fork() == 0) {
      // The copies go with the first one, which is the process the script stops.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      serve(listen_on());
    }
  }
  const int fd = listen_on();
  std::printf("port %d\n", port);
  std::fflush(stdout);
  serve(fd);
}
