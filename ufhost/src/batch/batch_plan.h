// The plan of a batch: the parts it runs, each once, and the files each part's run writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "same_file.h"

namespace ufhost {

// One part of a batch and the files its run writes: the renumbered part (none with --each),
// what the user function printed, the account, then with --batch what --also asks for, in
// its order. `otherResults` are its results of the kinds this run does not write, where an
// earlier run may have left one.
struct PlannedPart {
  std::string part;
  std::string name;
  std::vector<std::string> targets;
  std::vector<std::string> otherResults{};
};

// A part given again, by another name of one file (`./b.exp`, a link, an overlapping
// pattern): it runs once, as the part first given.
struct RepeatedPart {
  std::string given;
  std::string part;
};

struct BatchPlan {
  std::vector<PlannedPart> parts;
  std::vector<RepeatedPart> repeats;
};

// A part as given, and the file it names.
struct GivenPart {
  const std::string* path;
  std::optional<FileIdentity> identity;
};

// The parts given, each file once: one given again (by identity, so through a link and in
// another letter case too) is noted in `repeats`. A part that is not there is kept, for its
// run to report.
std::vector<GivenPart> distinctParts(const std::vector<std::string>& given,
                                     const IdentityOf& identityOf,
                                     std::vector<RepeatedPart>& repeats);

// The part's name without its folder and extension, as its outputs are named; stdin for the
// part read from standard input.
std::string partNameOf(const std::string& part);
std::string fileNameOf(const std::string& path);

}  // namespace ufhost
