#include "nearest_name.h"

#include <algorithm>
#include <numeric>

namespace ufhost {

std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the distance table at a time: row[j] is the distance of a's prefix to b's.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> nearestName(std::string_view typed,
                                       const std::vector<std::string>& known) {
  std::optional<std::string> nearest;
  std::size_t best = std::max<std::size_t>(1, typed.size() / 3) + 1;
  std::vector<std::string> begunBy;
  for (const std::string& name : known) {
    std::size_t distance = editDistance(typed, name);
    if (distance < best) {
      best = distance;
      nearest = name;
    }
    if (name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0) {
      begunBy.push_back(name);
    }
  }
  if (!nearest && begunBy.size() == 1) nearest = begunBy.front();
  return nearest;
}

}  // namespace ufhost
