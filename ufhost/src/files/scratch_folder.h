// A private folder for files a run needs only while it lasts.
#pragma once

#include <filesystem>

namespace ufhost {

class ScratchFolder {
 public:
  // Makes a new folder of its own in the system's folder for temporary files, readable by
  // this user alone; throws ExitStatusWithMessage (status 5) saying why it could not. On
  // POSIX systems the folder holds a lock for as long as its owner lives, and the folders
  // of this user's earlier runs whose owner is gone (ended by SIGKILL, say) are removed
  // first: a folder is taken for abandoned only when its lock can be had.
  ScratchFolder();
  // Removes the folder and whatever is in it.
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;  // the descriptor holding the folder's lock
};

}  // namespace ufhost
