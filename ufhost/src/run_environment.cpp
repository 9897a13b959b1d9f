/*
 * Copies this process's environment for a child without two variables, then on glibc appends both
 * anew: the tunables, and a record from which the child restores them. On Windows the list is
 * empty and restoring does nothing.
 */
#include "run_environment.h"

#include <cstdlib>
#include <string_view>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace ufhost {

#if defined(_WIN32)

std::vector<std::string> runEnvironment() { return {}; }
void restoreUserEnvironment() {}

#else

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// The user's GLIBC_TUNABLES as the run's starter found it: "+" and its value, or "-" for none.
constexpr const char* kUsersTunables = "UFHOST_USER_GLIBC_TUNABLES";
// Earlier settings are overridden by later ones: the user's come after ours.
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";

// The '=' check keeps a longer name that merely starts with this one from matching.
bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> runEnvironment() {
  std::vector<std::string> environment;
  const char* users = std::getenv(kTunables);
  for (char** entry = environ; *entry; ++entry) {
    if (!named(*entry, kTunables) && !named(*entry, kUsersTunables)) environment.emplace_back(*entry);
  }
#if defined(__GLIBC__)
  std::string tunables = std::string(kTunables) + "=" + std::string(kHugePages);
  // A user's glibc.malloc.hugetlb=0 gives "glibc.malloc.hugetlb=1:glibc.malloc.hugetlb=0"; an
  // empty value adds no colon.
  if (users && *users) tunables += std::string(":") + users;
  environment.push_back(tunables);
  // The sign tells a variable set but empty ("+") from one not set ("-").
  environment.push_back(std::string(kUsersTunables) + "=" + (users ? std::string("+") + users : "-"));
#else
  if (users) environment.push_back(std::string(kTunables) + "=" + users);
#endif
  return environment;
}

void restoreUserEnvironment() {
  const char* users = std::getenv(kUsersTunables);
  if (!users) return;
  // The record is unset last, since users points into its value.
  if (users[0] == '+') {
    ::setenv(kTunables, users + 1, 1);
  } else {
    ::unsetenv(kTunables);
  }
  ::unsetenv(kUsersTunables);
}

#endif

}  // namespace ufhost
