#include "run_environment.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace ufhost {

bool wantHugePages(const std::vector<std::string>& parts) {
  // Where the session's larger tables, and the user function's list of a part's expressions,
  // fill huge pages of their own.
  constexpr std::uintmax_t kLargeParts = std::uintmax_t{8} << 20;
  std::uintmax_t total = 0;
  for (const std::string& part : parts) {
    std::error_code failed;
    std::uintmax_t size = std::filesystem::file_size(part, failed);
    if (!failed) total += size;
  }
  return total >= kLargeParts;
}

#if defined(_WIN32)

void restoreUserEnvironment() {}

#else

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// The user's GLIBC_TUNABLES as the run's starter found it: "+" and its value, or "-" for none.
constexpr const char* kUsersTunables = "UFHOST_USER_GLIBC_TUNABLES";
// Earlier settings are overridden by later ones: the user's come after ours.
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";

bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> runEnvironment(bool hugePages) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!named(*entry, kTunables) && !named(*entry, kUsersTunables))
      environment.emplace_back(*entry);
  }
#if !defined(__GLIBC__)
  hugePages = false;  // the setting is glibc's
#endif
  const char* users = std::getenv(kTunables);
  if (!hugePages) {
    if (users) environment.push_back(std::string(kTunables) + "=" + users);
    return environment;
  }
  std::string tunables = std::string(kTunables) + "=" + std::string(kHugePages);
  if (users && *users) tunables += std::string(":") + users;
  environment.push_back(tunables);
  environment.push_back(std::string(kUsersTunables) + "=" +
                        (users ? std::string("+") + users : "-"));
  return environment;
}

void restoreUserEnvironment() {
  const char* users = std::getenv(kUsersTunables);
  if (!users) return;
  if (users[0] == '+') {
    ::setenv(kTunables, users + 1, 1);
  } else {
    ::unsetenv(kTunables);
  }
  ::unsetenv(kUsersTunables);
}

#endif

}  // namespace ufhost
