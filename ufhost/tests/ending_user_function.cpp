// A user function that never returns to the host: it ends the process the way its
// environment's ENDING names (exit, _exit:STATUS, abort, segfault), to check what ufhost leaves
// behind, or with ENDING=sleep waits a minute, for a run to be stopped while it works, or with
// ENDING=wait waits until the file RELEASE names exists (a minute at most) and returns (with
// ENDING=wait-print, then prints lines to standard output and standard error in turn; with
// ENDING=wait-print-then-HOW, then as many lines more in turn as LAST_WORDS says, and ends the
// process at once by HOW: _exit, kill (SIGKILL) or abort), or with
// ENDING=edit appends a line to the file EDITED names and returns, as a person editing a part
// while a run works on it, or with ENDING=environment prints GLIBC_TUNABLES and
// UFHOST_USER_GLIBC_TUNABLES as it sees them and whether its process started with the allocator
// asked for huge pages, and returns, or with ENDING=streams prints what its standard output and
// standard error are (a terminal, a pipe, a file) and returns (not on Windows).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#if defined(_WIN32)
#define USER_FUNCTION_EXPORT __declspec(dllexport)
#else
#include <sys/stat.h>
#include <unistd.h>
#define USER_FUNCTION_EXPORT __attribute__((visibility("default")))
#endif

namespace {

void printVariable(const char* name, const char* value) {
  if (value) {
    std::printf("%s=[%s]\n", name, value);
  } else {
    std::printf("%s unset\n", name);
  }
}

// Whether the process started with GLIBC_TUNABLES asking for huge pages first: the kernel
// keeps the environment's strings as they were given (the dynamic loader may end the first
// setting with a NUL in place).
void printWhetherStartedWithHugePages() {
  std::ifstream started("/proc/self/environ", std::ios::binary);
  std::string entries((std::istreambuf_iterator<char>(started)), std::istreambuf_iterator<char>());
  const std::string wanted = std::string(1, '\0') + "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  entries.insert(0, 1, '\0');
  std::size_t at = entries.find(wanted);
  bool first = at != std::string::npos && at + wanted.size() < entries.size() &&
               (entries[at + wanted.size()] == ':' || entries[at + wanted.size()] == '\0');
  std::printf("started %s huge pages\n", first ? "with" : "without");
}

#if !defined(_WIN32)
const char* kindOf(int descriptor) {
  struct stat status {};
  if (::isatty(descriptor) == 1) return "a terminal";
  if (::fstat(descriptor, &status) != 0) return "closed";
  if (S_ISFIFO(status.st_mode)) return "a pipe";
  return S_ISREG(status.st_mode) ? "a file" : "another kind of file";
}
#endif

}  // namespace

extern "C" USER_FUNCTION_EXPORT void ufusr(char*, int*, int) {
  const char* ending = std::getenv("ENDING");
  if (ending && std::strcmp(ending, "environment") == 0) {
    printVariable("GLIBC_TUNABLES", std::getenv("GLIBC_TUNABLES"));
    printVariable("UFHOST_USER_GLIBC_TUNABLES", std::getenv("UFHOST_USER_GLIBC_TUNABLES"));
    printWhetherStartedWithHugePages();
    return;
  }
#if !defined(_WIN32)
  if (ending && std::strcmp(ending, "streams") == 0) {
    std::printf("standard output: %s\nstandard error: %s\n", kindOf(STDOUT_FILENO),
                kindOf(STDERR_FILENO));
    return;
  }
#endif
  if (ending && std::strcmp(ending, "edit") == 0) {
    if (std::FILE* edited = std::fopen(std::getenv("EDITED"), "a")) {
      std::fputs("// edited meanwhile\n", edited);
      std::fclose(edited);
    }
    return;
  }
  const char* printing = "wait-print";
  const bool prints = ending && std::strncmp(ending, printing, std::strlen(printing)) == 0;
  if (ending && (std::strcmp(ending, "wait") == 0 || prints)) {
    for (int tries = 0; tries < 6000; ++tries) {
      if (std::FILE* release = std::fopen(std::getenv("RELEASE"), "r")) {
        std::fclose(release);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (prints) {
      // Unflushed: on a terminal, standard output is flushed at each line's end.
      std::printf("printed on standard output\n");
      std::fprintf(stderr, "printed on standard error\n");
      std::printf("printed on standard output again\n");
    }
    const char* then = "wait-print-then-";
    if (!prints || std::strncmp(ending, then, std::strlen(then)) != 0) return;
    const int lines = std::atoi(std::getenv("LAST_WORDS"));
    for (int line = 0; line < lines; ++line) {
      std::fprintf(line % 2 == 0 ? stdout : stderr, "last words %d\n", line);
    }
    const char* how = ending + std::strlen(then);
    if (std::strcmp(how, "_exit") == 0) _exit(3);
#if !defined(_WIN32)
    if (std::strcmp(how, "kill") == 0) std::raise(SIGKILL);
#endif
    std::abort();
  }
  if (ending && std::strcmp(ending, "sleep") == 0) {
    std::puts("sleeping");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return;
  }
  std::puts("ending the process");
  if (ending && std::strcmp(ending, "exit") == 0) std::exit(0);
  if (ending && std::strncmp(ending, "_exit:", 6) == 0) {
    std::fflush(stdout);
    _exit(std::atoi(ending + 6));
  }
  if (ending && std::strcmp(ending, "segfault") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  std::abort();
}
