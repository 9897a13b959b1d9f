// Loading a user-function library and finding its entry point, as the host does.
#pragma once

#include <stdexcept>
#include <string>

namespace ufhost {

using UserFunctionEntry = void (*)(char* param, int* retcode, int paramLength);

class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UserFunctionLibrary {
 public:
  // Loads the library and looks up ufusr; throws LibraryError.
  explicit UserFunctionLibrary(const std::string& path);
  ~UserFunctionLibrary();
  UserFunctionLibrary(const UserFunctionLibrary&) = delete;
  UserFunctionLibrary& operator=(const UserFunctionLibrary&) = delete;

  UserFunctionEntry entry() const { return entry_; }

  // The library built or installed with this program: beside it on Windows, as in the host's
  // installation; elsewhere in the libraries' own folder (../lib/tarnwick).
  static std::string installedWithProgram();

 private:
  static void unload(void* handle);

  void* handle_ = nullptr;
  UserFunctionEntry entry_ = nullptr;
};

}  // namespace ufhost
