// The flood of auth_flood.sh, on loopback only.
//
//   auth_flood PORT RATE CONNS SECONDS HOST AUTHORIZATION
//     Plain HTTP/1.1 keep-alive GETs with the given Host and Authorization value (a wrong
//     password) at a fixed total RATE per second spread over CONNS connections (one thread
//     each). A request with no complete answer within 10 s fails and its connection is opened
//     anew, as is one the server closed. Prints the answers by status: 401, 503, other, failed,
//     and the p50 and p99 of the 401 answers (ms, from the moment each request was due).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port;
static double deadline, start, interval;
static char request[1024];
static size_t request_len;
static atomic_long refused_401, refused_503, other, failed;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static double* lat;
static size_t count, cap;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct timeval tv = {.tv_sec = 10};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer (head and a Content-Length body); its status, or -1.
static int read_answer(int fd) {
  char buf[8192];
  size_t have = 0;
  long need = -1;
  int status = -1;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have - 1, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
    buf[have] = 0;
    if (need < 0) {
      char* end = strstr(buf, "\r\n\r\n");
      if (!end) {
        if (have >= sizeof buf - 1) return -1;
        continue;
      }
      if (strncmp(buf, "HTTP/1.1 ", 9) != 0) return -1;
      status = atoi(buf + 9);
      char* cl = strcasestr(buf, "\r\ncontent-length:");
      need = (long)(end + 4 - buf) + (cl && cl < end ? strtol(cl + 17, NULL, 10) : 0);
    }
    if ((long)have >= need) return (long)have == need ? status : -1;
  }
}

static void record(double ms) {
  pthread_mutex_lock(&lock);
  if (count == cap) {
    cap = cap ? cap * 2 : 4096;
    lat = realloc(lat, cap * sizeof *lat);
  }
  lat[count++] = ms;
  pthread_mutex_unlock(&lock);
}

static void* flood_thread(void* arg) {
  double due = start + interval * (double)(intptr_t)arg / 1000.0;
  int fd = -1;
  for (; due < deadline; due += interval) {
    double t = now();
    if (due > t) {
      struct timespec d = {.tv_sec = (time_t)(due - t),
                           .tv_nsec = (long)((due - t - (double)(time_t)(due - t)) * 1e9)};
      nanosleep(&d, NULL);
    }
    if (fd < 0 && (fd = dial()) < 0) {
      atomic_fetch_add(&failed, 1);
      continue;
    }
    int status = -1;
    if (send(fd, request, request_len, MSG_NOSIGNAL) == (ssize_t)request_len) status = read_answer(fd);
    if (status == 401) {
      atomic_fetch_add(&refused_401, 1);
      record((now() - due) * 1000.0);
    } else if (status == 503) {
      atomic_fetch_add(&refused_503, 1);
    } else if (status > 0) {
      atomic_fetch_add(&other, 1);
    } else {
      atomic_fetch_add(&failed, 1);
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  return NULL;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 7 || strlen(argv[5]) + strlen(argv[6]) > 900) {
    fprintf(stderr, "usage: %s PORT RATE CONNS SECONDS HOST AUTHORIZATION\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  double rate = atof(argv[2]);
  int conns = atoi(argv[3]);
  request_len = (size_t)snprintf(request, sizeof request,
                                 "GET / HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n\r\n",
                                 argv[5], argv[6]);
  interval = conns / rate;
  start = now() + 0.05;
  deadline = start + atof(argv[4]);
  pthread_t* t = calloc((size_t)conns, sizeof *t);
  for (int i = 0; i < conns; i++) {
    pthread_create(&t[i], NULL, flood_thread, (void*)(intptr_t)(i * 1000 / conns));
  }
  for (int i = 0; i < conns; i++) pthread_join(t[i], NULL);
  qsort(lat, count, sizeof *lat, cmp);
#define PCT(p) (count ? lat[(size_t)((double)(count - 1) * (p))] : 0.0)
  printf("401 %ld 503 %ld other %ld failed %ld 401_p50 %.2f 401_p99 %.2f\n", atomic_load(&refused_401),
         atomic_load(&refused_503), atomic_load(&other), atomic_load(&failed), PCT(0.5), PCT(0.99));
  return 0;
}
