// Part arguments that name their files by a pattern (`in\*.exp`, `parts/*.exp`).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ufhost {

// On Windows a program, not the shell, expands the wildcards `*` and `?` in its file
// arguments: each part that holds one becomes the files it matches, in name order
// (letter case aside), and one that matches none stays as written. Elsewhere the shell has
// done so, and the parts are returned as they are.
std::vector<std::string> expandPartPatterns(std::vector<std::string> parts);

// The first part that holds a wildcard and names no file: a pattern that matched nothing,
// which must not be taken for a file's name.
std::optional<std::string> unmatchedPattern(const std::vector<std::string>& parts);

}  // namespace ufhost
