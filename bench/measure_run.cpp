// measure_run: runs a command as a child of this small process, its standard input and
// outputs on /dev/null, and prints what the kernel
// accounted for it when it was reaped: "USER_S SYS_S WALL_S PEAK_RSS_BYTES STATUS". A child
// forked from a large process (a Python harness) would count that process's memory in its
// own peak; forked from this one, it counts a megabyte or two.
//   measure_run COMMAND [ARGUMENT...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: measure_run COMMAND [ARGUMENT...]\n");
    return 2;
  }
  timespec begin{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  pid_t child = fork();
  if (child < 0) {
    std::perror("measure_run: fork");
    return 1;
  }
  if (child == 0) {
    int nothing = open("/dev/null", O_RDWR);
    for (int stream = 0; stream < 3; ++stream) dup2(nothing, stream);
    execvp(argv[1], argv + 1);
    std::perror("measure_run: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("measure_run: wait4");
    return 1;
  }
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  double wall = static_cast<double>(end.tv_sec - begin.tv_sec) +
                static_cast<double>(end.tv_nsec - begin.tv_nsec) * 1e-9;
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %d\n", seconds(usage.ru_utime), seconds(usage.ru_stime), wall,
              usage.ru_maxrss * 1024L, exitStatus);
  return 0;
}
