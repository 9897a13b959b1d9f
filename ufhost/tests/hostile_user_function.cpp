// A user function that works against its host, the way its environment's HOSTILE names:
//   print        prints a line, then renumbers as the user function DELEGATE does
//   fork         renumbers as DELEGATE does, then forks, both processes returning
//   descriptors  renumbers as DELEGATE does, then closes every descriptor past the standard
//                streams and opens a log of its own, LOG, which takes the lowest number
//   forge        writes the records a run tells its starter, as a run without its key would,
//                naming the file VICTIM as staged, then ends by _exit(0)
//   ignore-stops catches SIGINT, SIGTERM and SIGHUP and does nothing with them, noting each
//                in the file STOPS_SEEN, and waits for RELEASE
//   stop         stops its own process (SIGSTOP), then waits for RELEASE
//   wait         waits for RELEASE
// Before it works it writes its process id and its parent's to PID_FILE, when given. Waiting for
// RELEASE takes a minute at most; after it, it writes the file RELEASED.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#define USER_FUNCTION_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#define USER_FUNCTION_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using Ufusr = void (*)(char*, int*, int);

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void writeFile(const std::string& path, const std::string& text, const char* mode = "w") {
  if (path.empty()) return;
  if (std::FILE* file = std::fopen(path.c_str(), mode)) {
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
}

bool exists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file) std::fclose(file);
  return file != nullptr;
}

void waitForRelease() {
  const std::string release = variable("RELEASE");
  for (int tries = 0; tries < 6000 && !exists(release); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writeFile(variable("RELEASED"), "released\n");
}

void delegate(char* param, int* retcode, int length) {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(variable("DELEGATE").c_str());
  auto ufusr =
      library ? reinterpret_cast<Ufusr>(reinterpret_cast<void*>(GetProcAddress(library, "ufusr")))
              : nullptr;
#else
  void* library = ::dlopen(variable("DELEGATE").c_str(), RTLD_NOW);
  auto ufusr = library ? reinterpret_cast<Ufusr>(::dlsym(library, "ufusr")) : nullptr;
#endif
  if (!ufusr) {
    std::fputs("hostile user function: cannot load DELEGATE\n", stderr);
    std::abort();
  }
  ufusr(param, retcode, length);
}

#if !defined(_WIN32)
void noteStop(int) {
  const std::string seen = variable("STOPS_SEEN");
  int file = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (file >= 0) {
    (void)!::write(file, "stop\n", 5);
    ::close(file);
  }
}
#endif

// Records as a run tells them, but without the run's key.
void forgeRecords() {
  std::string records = std::string("s") + variable("VICTIM") + '\0' + "r" + '\0' + "n" + '\0' +
                        "orenamed 9, unchanged 0, refused 0, model updates 1" + '\0';
#if defined(_WIN32)
  // Every handle number a starter could have named.
  for (std::uintptr_t handle = 4; handle < 4096; handle += 4) {
    DWORD written = 0;
    HANDLE pipe = reinterpret_cast<HANDLE>(handle);
    if (GetFileType(pipe) == FILE_TYPE_PIPE) {
      WriteFile(pipe, records.data(), static_cast<DWORD>(records.size()), &written, nullptr);
    }
  }
#else
  (void)!::write(3, records.data(), records.size());
#endif
}

}  // namespace

extern "C" USER_FUNCTION_EXPORT void ufusr(char* param, int* retcode, int length) {
  const std::string hostile = variable("HOSTILE");
#if defined(_WIN32)
  writeFile(variable("PID_FILE"), std::to_string(_getpid()) + " 0\n");
#else
  writeFile(variable("PID_FILE"),
            std::to_string(::getpid()) + " " + std::to_string(::getppid()) + "\n");
#endif
  if (hostile == "print") {
    std::puts("the hostile user function prints this");
    delegate(param, retcode, length);
  } else if (hostile == "forge") {
    forgeRecords();
    std::fflush(stdout);
    _exit(0);
  } else if (hostile == "wait") {
    waitForRelease();
#if !defined(_WIN32)
  } else if (hostile == "fork") {
    delegate(param, retcode, length);
    if (::fork() < 0) std::abort();
  } else if (hostile == "descriptors") {
    delegate(param, retcode, length);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    writeFile(variable("LOG"), "the hostile user function's log\n");
    // The log stays open, as a log would, at the lowest number free.
    int log = ::open(variable("LOG").c_str(), O_WRONLY | O_APPEND);
    if (log != 3) std::abort();
  } else if (hostile == "ignore-stops") {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, noteStop);
    waitForRelease();
  } else if (hostile == "stop") {
    std::raise(SIGSTOP);
    waitForRelease();
#endif
  } else {
    std::fputs("hostile user function: unknown HOSTILE\n", stderr);
    std::abort();
  }
}
