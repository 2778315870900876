// The two ends of bench/udp_load.sh.
//
//   udp_load echo PORT THREADS
//     answers every datagram on 127.0.0.1:PORT with itself, THREADS threads each reading a socket
//     of its own on the port (SO_REUSEPORT). Runs until killed.
//   udp_load load PORT THREADS SOCKETS SECONDS SIZE
//     THREADS threads, each with SOCKETS sockets of its own (each socket a client address and port,
//     so a session of its own through the gateway), each socket keeping one datagram of SIZE bytes
//     in flight: the next goes when the answer to the last has come. After SECONDS, prints
//     "datagrams_per_sec N p50_us N p99_us N lost N": answers per second and the round trip of
//     each datagram. A datagram not answered within 1 s counts as lost and is sent again.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port, threads, sockets, seconds, size;
static volatile int stop;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static struct sockaddr_in loopback(int p) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)p);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static void* echo(void* arg) {
  (void)arg;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  struct sockaddr_in a = loopback(port);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("bind");
    exit(1);
  }
  enum { kBatch = 32 };
  static __thread char bufs[kBatch][2048];
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  struct sockaddr_in names[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = bufs[i];
      iov[i].iov_len = sizeof bufs[i];
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    sendmmsg(fd, msgs, (unsigned)n, 0);
  }
  return NULL;
}

struct Result {
  uint64_t done, lost;
  uint32_t* rtt_us;  // one per answer, up to cap
  uint64_t cap;
};

struct Client {
  int fd;
  uint64_t sent_at;
};

static void* load(void* arg) {
  struct Result* r = arg;
  int ep = epoll_create1(0);
  struct Client* cs = calloc((size_t)sockets, sizeof *cs);
  char* payload = calloc(1, (size_t)size);
  char buf[65536];
  struct sockaddr_in a = loopback(port);
  for (int i = 0; i < sockets; ++i) {
    cs[i].fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (connect(cs[i].fd, (struct sockaddr*)&a, sizeof a) != 0) {
      perror("connect");
      exit(1);
    }
    struct epoll_event e = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &e);
    cs[i].sent_at = now_ns();
    send(cs[i].fd, payload, (size_t)size, 0);
  }
  struct epoll_event events[256];
  uint64_t last_sweep = now_ns();
  while (!stop) {
    int n = epoll_wait(ep, events, 256, 100);
    uint64_t t = now_ns();
    for (int k = 0; k < n; ++k) {
      struct Client* c = &cs[events[k].data.u32];
      for (;;) {
        ssize_t got = recv(c->fd, buf, sizeof buf, 0);
        if (got < 0) break;
        const uint64_t back = now_ns();
        if (r->done < r->cap) r->rtt_us[r->done] = (uint32_t)((back - c->sent_at) / 1000u);
        r->done++;
        c->sent_at = back;
        send(c->fd, payload, (size_t)size, 0);
      }
    }
    t = now_ns();
    if (t - last_sweep > 100000000u) {
      last_sweep = t;
      for (int i = 0; i < sockets; ++i) {
        if (t > cs[i].sent_at && t - cs[i].sent_at > 1000000000u) {
          r->lost++;
          cs[i].sent_at = t;
          send(cs[i].fd, payload, (size_t)size, 0);
        }
      }
    }
  }
  return NULL;
}

static int by_value(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "echo") == 0) {
    port = atoi(argv[2]);
    threads = atoi(argv[3]);
    pthread_t t;
    for (int i = 0; i < threads; ++i) pthread_create(&t, NULL, echo, NULL);
    pause();
    return 0;
  }
  if (argc != 7 || strcmp(argv[1], "load") != 0) {
    fprintf(stderr, "usage: %s echo PORT THREADS | load PORT THREADS SOCKETS SECONDS SIZE\n",
            argv[0]);
    return 2;
  }
  port = atoi(argv[2]);
  threads = atoi(argv[3]);
  sockets = atoi(argv[4]);
  seconds = atoi(argv[5]);
  size = atoi(argv[6]);
  pthread_t* ts = calloc((size_t)threads, sizeof *ts);
  struct Result* rs = calloc((size_t)threads, sizeof *rs);
  for (int i = 0; i < threads; ++i) {
    rs[i].cap = 20000000;
    rs[i].rtt_us = malloc(rs[i].cap * sizeof(uint32_t));
    pthread_create(&ts[i], NULL, load, &rs[i]);
  }
  sleep((unsigned)seconds);
  stop = 1;
  uint64_t done = 0, lost = 0, kept = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ts[i], NULL);
    done += rs[i].done;
    lost += rs[i].lost;
    kept += rs[i].done < rs[i].cap ? rs[i].done : rs[i].cap;
  }
  uint32_t* all = malloc((kept ? kept : 1) * sizeof(uint32_t));
  uint64_t at = 0;
  for (int i = 0; i < threads; ++i) {
    uint64_t n = rs[i].done < rs[i].cap ? rs[i].done : rs[i].cap;
    memcpy(all + at, rs[i].rtt_us, n * sizeof(uint32_t));
    at += n;
  }
  qsort(all, kept, sizeof(uint32_t), by_value);
  printf("datagrams_per_sec %.0f p50_us %u p99_us %u lost %llu\n", (double)done / seconds,
         kept ? all[kept / 2] : 0, kept ? all[kept * 99 / 100] : 0, (unsigned long long)lost);
  return 0;
}
