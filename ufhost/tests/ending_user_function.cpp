// A user function that never returns to the host: it ends the process the way its
// environment's ENDING names (exit, abort, segfault), to check what ufhost leaves behind.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) void ufusr(char*, int*, int) {
  const char* ending = std::getenv("ENDING");
  std::puts("ending the process");
  if (ending && std::strcmp(ending, "exit") == 0) std::exit(0);
  if (ending && std::strcmp(ending, "segfault") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  std::abort();
}
