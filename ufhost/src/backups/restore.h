// --restore: each part's newest backup made the part again.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ufhost {

// Puts each part's newest backup back in its place (its highest numbered one, or else its
// simple one, `suffix` its ending): the backup becomes the part's file, with its mode and
// times, and is no more a backup. A part without a backup is named and left as it is, and the
// status is then 3. Anything else that refuses a part (a link at its backup's name, the part in
// use or changed, no regular file, a file of more names) refuses them all, before any is put
// back. Says in `messages` what it did; answers the exit status.
int restoreBackups(const std::vector<std::string>& parts, const std::string& suffix,
                   std::ostream& messages);

}  // namespace ufhost
