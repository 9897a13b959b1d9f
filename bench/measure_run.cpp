// measure_run: runs a command as a child of this small process, its standard input and
// outputs on /dev/null, and prints what the kernel accounted for it and every process it
// started: "USER_S SYS_S WALL_S PEAK_RSS_BYTES STATUS" (CPU summed, the peak the largest
// process's). A child forked from a large process (a Python harness) would count that
// process's memory in its own peak; forked from this one, it counts a megabyte or two.
// Processes the command starts that leave their parent (Wine starts a Windows program's
// processes so) come to this one, which waits for them too, so the command is not done
// until all of them are.
//   measure_run COMMAND [ARGUMENT...]
#include <fcntl.h>
#include <sys/prctl.h>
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
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("measure_run: prctl");
    return 1;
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
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  double user = seconds(usage.ru_utime);
  double system = seconds(usage.ru_stime);
  long peak = usage.ru_maxrss;
  int leftStatus = 0;
  rusage left{};
  while (wait4(-1, &leftStatus, 0, &left) > 0) {
    user += seconds(left.ru_utime);
    system += seconds(left.ru_stime);
    if (left.ru_maxrss > peak) peak = left.ru_maxrss;
  }
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall = static_cast<double>(end.tv_sec - begin.tv_sec) +
                static_cast<double>(end.tv_nsec - begin.tv_nsec) * 1e-9;
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %d\n", user, system, wall, peak * 1024L, exitStatus);
  return 0;
}
