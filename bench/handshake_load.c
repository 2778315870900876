// The client of the handshake benchmark (bench/handshake_load.sh): new TLS connections one after
// another, each carrying one request, so that what is counted is the server's handshakes.
//
//   handshake_load PORT SECONDS THREADS new|resume
//     THREADS blocking threads each connect, handshake (offering the last session ticket the
//     server gave that thread, with "resume"), send one HTTP/1.1 request with "Connection: close",
//     read the answer to the server's close and start again. Prints
//       connections/s N  resumed F  ttfb_p50_us A  ttfb_p99_us B  handshake_p50_us C  errors E
//     where ttfb is the time from connect() to the first byte of the answer, and the handshake
//     time runs from connect() to the end of the client's handshake.
// The client verifies nothing: it is the server's cost that is measured, with TLS 1.3 and the
// library's default groups (X25519 first).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define kSamples 200000

static int port;
static double seconds;
static int resume;
static SSL_CTX* ctx;

struct worker {
  pthread_t thread;
  long done, resumed, errors;
  long n;
  uint32_t* ttfb;
  uint32_t* handshake;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* run(void* arg) {
  struct worker* w = arg;
  static const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL_SESSION* session = NULL;
  char buf[16384];
  const double end = now() + seconds;
  while (now() < end) {
    const double t0 = now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
      ++w->errors;
      close(fd);
      continue;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    if (resume && session != NULL) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) != 1) {
      ++w->errors;
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      continue;
    }
    const double t1 = now();
    int ok = SSL_write(ssl, request, sizeof request - 1) > 0;
    double t2 = 0;
    int got = 0;
    while (ok) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (!got) t2 = now();
      got += n;
    }
    ERR_clear_error();
    if (got == 0 || memcmp(buf, "HTTP/1.1 200", 12) != 0) {
      ++w->errors;
    } else {
      ++w->done;
      if (SSL_session_reused(ssl)) ++w->resumed;
      if (w->n < kSamples) {
        w->handshake[w->n] = (uint32_t)((t1 - t0) * 1e6);
        w->ttfb[w->n] = (uint32_t)((t2 - t0) * 1e6);
        ++w->n;
      }
    }
    if (resume) {
      // The library spoils the session of a connection freed without a shutdown; the server's
      // close ended this one as it should.
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      // TLS 1.3 tickets come after the handshake: the session is complete once the answer is read.
      SSL_SESSION* fresh = SSL_get1_session(ssl);
      if (fresh != NULL && SSL_SESSION_is_resumable(fresh)) {
        SSL_SESSION_free(session);
        session = fresh;
      } else {
        SSL_SESSION_free(fresh);
      }
    }
    SSL_free(ssl);
    close(fd);
  }
  SSL_SESSION_free(session);
  return NULL;
}

static int by_value(const void* a, const void* b) {
  const uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

static uint32_t percentile(uint32_t* all, long n, double p) {
  if (n == 0) return 0;
  qsort(all, (size_t)n, sizeof *all, by_value);
  long i = (long)(n * p);
  if (i >= n) i = n - 1;
  return all[i];
}

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[4], "new") != 0 && strcmp(argv[4], "resume") != 0)) {
    fprintf(stderr, "usage: %s PORT SECONDS THREADS new|resume\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  port = atoi(argv[1]);
  seconds = atof(argv[2]);
  const int threads = atoi(argv[3]);
  resume = strcmp(argv[4], "resume") == 0;
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  struct worker* w = calloc((size_t)threads, sizeof *w);
  const double start = now();
  for (int i = 0; i < threads; ++i) {
    w[i].ttfb = calloc(kSamples, sizeof(uint32_t));
    w[i].handshake = calloc(kSamples, sizeof(uint32_t));
    pthread_create(&w[i].thread, NULL, run, &w[i]);
  }
  long done = 0, resumed = 0, errors = 0, n = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(w[i].thread, NULL);
    done += w[i].done;
    resumed += w[i].resumed;
    errors += w[i].errors;
    n += w[i].n;
  }
  const double elapsed = now() - start;
  uint32_t* ttfb = malloc((size_t)(n + 1) * sizeof(uint32_t));
  uint32_t* hs = malloc((size_t)(n + 1) * sizeof(uint32_t));
  long k = 0;
  for (int i = 0; i < threads; ++i) {
    memcpy(ttfb + k, w[i].ttfb, (size_t)w[i].n * sizeof(uint32_t));
    memcpy(hs + k, w[i].handshake, (size_t)w[i].n * sizeof(uint32_t));
    k += w[i].n;
  }
  printf("connections/s %.0f  resumed %.2f  ttfb_p50_us %u  ttfb_p99_us %u  handshake_p50_us %u"
         "  errors %ld\n",
         done / elapsed, done ? (double)resumed / (double)done : 0.0, percentile(ttfb, n, 0.5),
         percentile(ttfb, n, 0.99), percentile(hs, n, 0.5), errors);
  return 0;
}
