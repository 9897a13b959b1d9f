/*
 * Takes a part file through the host model and back to disk, and supplies generated parts for that
 * trip, a tenth of their expressions candidates.
 */
#include "part_round_trip.h"

#include <map>

#include "bench_support.h"
#include "part_file.h"
#include "part_generator.h"
#include "staged_file.h"

namespace bench {

std::size_t loadAndSave(standin::HostModel& model, const std::filesystem::path& from,
                        const std::filesystem::path& to) {
  ufhost::PartFile file = ufhost::PartFile::read(from.string());
  file.load(model, from.stem().string());
  ufhost::StagedFile saved(to.string());
  file.render(model, [&saved](std::string_view bytes) { saved.append(bytes); });
  saved.finish();
  saved.commit();
  return file.expressionCount();
}

std::filesystem::path generatedPartFile(std::size_t expressions) {
  static std::map<std::size_t, std::filesystem::path> files;
  auto& path = files[expressions];
  // operator[] puts an empty path in the map for a size not asked for before, so an empty path
  // means the file is still to be generated and written.
  if (path.empty()) {
    path = scratchFolder() / ("part" + std::to_string(expressions) + ".exp");
    GeneratedPart part = generatePart({expressions, expressions / 10, CandidateLayout::renamed, 1});
    ufhost::writeOutputFiles({{path.string(), part.text}});
  }
  return path;
}

}  // namespace bench
