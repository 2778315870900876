// The two ends of the TLS passthrough benchmark (bench/passthrough_peers.sh), in plain epoll C
// so that neither end is what limits the proxy in the middle. A passthrough proxy reads only the
// ClientHello, so the ends send a real ClientHello and then plain bytes: no cryptography runs on
// either side, and the figures are the proxy's own cost.
//
//   passthrough_load backend PORT rate|stream
//     rate:   reads the ClientHello, answers "ok" and closes.
//     stream: reads the ClientHello, then writes 64 KiB blocks until the client leaves.
//   passthrough_load load PORT rate|stream HELLO_FILE CONNECTIONS SECONDS THREADS
//     keeps CONNECTIONS connections going (spread over THREADS threads), each sending the
//     ClientHello of HELLO_FILE; prints "connections/s N" (rate: one connection after another,
//     each until the backend's close) or "MiB/s N" (stream: bytes read over SECONDS).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char hello[65536];
static size_t hello_len;
static int stream_mode;
static int port;
static double seconds;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

// The backend: one thread, one epoll loop.
__attribute__((noreturn)) static void backend(void) {
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 4096) != 0) die("listen");
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  static char buf[65536];
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      if (evs[i].events & EPOLLIN) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) {
          close(fd);
          continue;
        }
        if (!stream_mode) {
          if (write(fd, "ok", 2) < 0) {
          }
          close(fd);
          continue;
        }
        struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
      if (evs[i].events & EPOLLOUT) {
        while (write(fd, buf, sizeof buf) > 0) {
        }
        if (errno != EAGAIN) close(fd);
      }
    }
  }
}

struct worker {
  int connections;
  uint64_t done;   // connections completed (rate)
  uint64_t bytes;  // bytes read (stream)
};

static int open_one(int ep) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) die("connect");
  struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return fd;
}

static void* load(void* arg) {
  struct worker* w = arg;
  int ep = epoll_create1(0);
  for (int i = 0; i < w->connections; ++i) open_one(ep);
  static __thread char buf[1 << 16];
  struct epoll_event evs[256];
  const double end = now() + seconds;
  while (now() < end) {
    int n = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (evs[i].events & EPOLLOUT) {
        // Connected: the hello goes out at once (it fits the socket buffer), then read.
        if (write(fd, hello, hello_len) != (ssize_t)hello_len) die("write hello");
        struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      ssize_t got;
      while ((got = read(fd, buf, sizeof buf)) > 0) w->bytes += (uint64_t)got;
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        close(fd);
        ++w->done;
        open_one(ep);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: see the head of passthrough_load.c\n");
    return 2;
  }
  port = atoi(argv[2]);
  stream_mode = strcmp(argv[3], "stream") == 0;
  if (strcmp(argv[1], "backend") == 0) backend();
  if (argc != 8) return 2;
  FILE* f = fopen(argv[4], "rb");
  if (!f) die("hello file");
  hello_len = fread(hello, 1, sizeof hello, f);
  fclose(f);
  const int connections = atoi(argv[5]);
  seconds = atof(argv[6]);
  const int threads = atoi(argv[7]);
  signal(SIGPIPE, SIG_IGN);
  pthread_t t[64];
  struct worker w[64];
  for (int i = 0; i < threads && i < 64; ++i) {
    w[i] = (struct worker){.connections = connections / threads};
    pthread_create(&t[i], NULL, load, &w[i]);
  }
  uint64_t done = 0, bytes = 0;
  for (int i = 0; i < threads && i < 64; ++i) {
    pthread_join(t[i], NULL);
    done += w[i].done;
    bytes += w[i].bytes;
  }
  if (stream_mode) {
    printf("MiB/s %.1f\n", (double)bytes / seconds / 1048576.0);
  } else {
    printf("connections/s %.0f\n", (double)done / seconds);
  }
  return 0;
}
