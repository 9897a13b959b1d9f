/*
 * Opens a shared library with the platform's loader and looks up ufusr in it, so that a
 * constructed object holds both a loaded library and a usable entry. Either failure throws a
 * LibraryError that starts with the path as the caller gave it. The entry points into the loaded
 * library and must not be called once the object is gone.
 */
#include "user_function_library.h"

#include <filesystem>

#include "program_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ufhost {
namespace {

#if defined(_WIN32)
constexpr const char* kLibraryFile = "tarnwick.dll";

std::string lastError() {
  // Read first, since later system calls may replace the thread's error code.
  DWORD code = GetLastError();
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}
#else
constexpr const char* kLibraryFile = "libtarnwick.so";
#endif

}  // namespace

UserFunctionLibrary::UserFunctionLibrary(const std::string& path) {
#if defined(_WIN32)
  // Let the library's own folder supply the host libraries it imports.
  handle_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!handle_)
    throw LibraryError(path + ": cannot load the user function library: " + lastError());
  entry_ = reinterpret_cast<UserFunctionEntry>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), "ufusr")));
#else
  // A path without a folder would be searched for; name the file itself.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    // Calling dlerror clears the message, so it is called once and its result kept.
    const char* reason = dlerror();
    throw LibraryError(
        path + ": cannot load the user function library: " + (reason ? reason : "unknown error"));
  }
  entry_ = reinterpret_cast<UserFunctionEntry>(dlsym(handle_, "ufusr"));
#endif
  if (!entry_) {
    // The destructor does not run for an object whose constructor throws, so the library is
    // released here.
    unload(handle_);
    throw LibraryError(path + ": the library has no function ufusr; is it a user function?");
  }
}

UserFunctionLibrary::~UserFunctionLibrary() { unload(handle_); }

void UserFunctionLibrary::unload(void* handle) {
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle));
#else
  dlclose(handle);
#endif
}

std::string UserFunctionLibrary::installedWithProgram() {
#if defined(_WIN32)
  return (programFile().parent_path() / kLibraryFile).string();
#else
  return (programFile().parent_path() / TARNWICK_LIBRARY_FROM_PROGRAM / kLibraryFile).string();
#endif
}

}  // namespace ufhost
