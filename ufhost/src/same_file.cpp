#include "same_file.h"

#include <filesystem>
#include <system_error>

namespace ufhost {
namespace {

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::exists(a, error) && std::filesystem::exists(b, error) &&
         std::filesystem::equivalent(a, b, error);
}

}  // namespace

bool sameTarget(const std::string& a, const std::string& b) {
  std::error_code error;
  auto canonical = [&](const std::string& path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  };
  return sameFile(a, b) || canonical(a) == canonical(b);
}

}  // namespace ufhost
