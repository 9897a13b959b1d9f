/*
 * Reduces the parts given to one entry a file, compared by file identity and not by spelling, and
 * derives output names from paths.
 */
#include "batch_plan.h"

#include <filesystem>
#include <unordered_map>

#include "standard_input.h"

namespace ufhost {

namespace fs = std::filesystem;

std::vector<GivenPart> distinctParts(const std::vector<std::string>& given,
                                     const IdentityOf& identityOf,
                                     std::vector<RepeatedPart>& repeats) {
  std::vector<GivenPart> parts;
  // Both this map and the result point into `given`, which must outlive the result unchanged.
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> first;
  for (const std::string& part : given) {
    // Standard input is no file, whatever a file named - in this folder is.
    std::optional<FileIdentity> identity =
        namesStandardInput(part) ? std::nullopt : identityOf(part);
    if (identity) {
      // emplace keeps an existing entry, so `earlier` is the part first given.
      auto [earlier, added] = first.emplace(*identity, &part);
      if (!added) {
        repeats.push_back({part, *earlier->second});
        continue;
      }
    }
    parts.push_back({&part, identity});
  }
  return parts;
}

std::string partNameOf(const std::string& part) {
  if (namesStandardInput(part)) return "stdin";
  // Only the last extension goes: `a/b.x.exp` gives `b.x`.
  return fs::path(part).stem().string();
}
std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace ufhost
