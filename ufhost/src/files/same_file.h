// Whether two paths name one file, so that no output overwrites an input or another output,
// also where the file system takes names that differ in letter case for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ufhost {

// What tells one file from every other on the machine: its device and its number there (on
// Windows the volume's serial number and the file ID).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& identity) const {
    return std::hash<std::uint64_t>()(identity.device * 0x9E3779B97F4A7C15ull ^ identity.file);
  }
};

// The identity of the file `path` names, links followed; nothing when there is none.
std::optional<FileIdentity> identityOf(const std::string& path);
// The identity of the entry `path` is: a link's own, not that of the file it names.
std::optional<FileIdentity> entryIdentityOf(const std::string& path);

// A way to ask for identities; tests give their own, to show a file system ufhost does not run on.
using IdentityOf = std::function<std::optional<FileIdentity>(const std::string& path)>;

// Whether the folder of `existing`, a file that is there and has a letter in its name, takes
// its name in the other letter case for the same file, as `identityOf` finds them. Windows
// always does.
bool folderIgnoresCase(const std::string& existing,
                       const IdentityOf& identityOf = ufhost::identityOf);

// `name` with its ASCII letters in lower case, as a folder that ignores case compares them.
std::string foldedCase(std::string name);

// True when both exist and are one file (through links too), or when both resolve to the
// same path, existing or not; with `ignoringCase`, also when they stand in one folder under
// names that differ only in letter case.
bool sameTarget(const std::string& a, const std::string& b, bool ignoringCase = false);

}  // namespace ufhost
