// Several copies of the one-thread yardstick on one port, for loads that one core cannot answer:
// the yardstick's source is compiled with its `main` renamed and its `setsockopt` routed here,
// which adds SO_REUSEPORT to its listening socket, so that the kernel spreads the connections
// over the copies. Each copy is a process of its own and ends with the first one.
//
//   cc -O2 -Dmain=yardstick_main -Dsetsockopt=reuseport_setsockopt -c yardstick.c
//   cc -O2 -o yardstick_mt yardstick_mt.c yardstick.o
//   yardstick_mt PORT COPIES
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

int yardstick_main(int argc, char** argv);

int reuseport_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  if (level == SOL_SOCKET && name == SO_REUSEADDR && setsockopt(fd, level, SO_REUSEPORT, value, len) != 0) {
    return -1;
  }
  return setsockopt(fd, level, name, value, len);
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[2]) < 1) {
    fprintf(stderr, "usage: %s PORT COPIES\n", argv[0]);
    return 2;
  }
  const pid_t first = getpid();
  for (int i = 1; i < atoi(argv[2]); i++) {
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != first) return 1;
      break;
    }
  }
  return yardstick_main(2, argv);
}
