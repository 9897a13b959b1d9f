// A user function that never returns to the host: it ends the process the way its
// environment's ENDING names (exit, _exit:STATUS, abort, segfault), to check what ufhost leaves
// behind, or with ENDING=sleep waits a minute, for a run to be stopped while it works, or with
// ENDING=wait waits until the file RELEASE names exists (a minute at most) and returns, or with
// ENDING=edit appends a line to the file EDITED names and returns, as a person editing a part
// while a run works on it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#define USER_FUNCTION_EXPORT __declspec(dllexport)
#else
#include <unistd.h>
#define USER_FUNCTION_EXPORT __attribute__((visibility("default")))
#endif

extern "C" USER_FUNCTION_EXPORT void ufusr(char*, int*, int) {
  const char* ending = std::getenv("ENDING");
  if (ending && std::strcmp(ending, "edit") == 0) {
    if (std::FILE* edited = std::fopen(std::getenv("EDITED"), "a")) {
      std::fputs("// edited meanwhile\n", edited);
      std::fclose(edited);
    }
    return;
  }
  if (ending && std::strcmp(ending, "wait") == 0) {
    for (int tries = 0; tries < 6000; ++tries) {
      if (std::FILE* release = std::fopen(std::getenv("RELEASE"), "r")) {
        std::fclose(release);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return;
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
