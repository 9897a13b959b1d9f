#include "restore.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "backups.h"
#include "exit_status.h"
#include "part_file.h"
#include "part_lock.h"
#include "regular_file.h"
#include "same_file.h"
#include "shown_name.h"
#include "staged_file.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// Each part's lock holds a descriptor until every part is put back: a folder may have more
// parts than the soft limit allows files open.
void allowEveryFileOpen() {
#if !defined(_WIN32)
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
}

// A part's newest backup, to be put back.
struct Restore {
  std::string part;
  std::string backup;
  std::unique_ptr<PartFileLock> lock;
  std::optional<FileBytes> asRead;
  // The part's replacement, staged to show that its folder takes files; none when the backup
  // is the part's file already, as a run that ended between keeping it and replacing the part
  // leaves them, and only its name is dropped.
  std::unique_ptr<StagedFile> file;
};

// Locks the part as --in-place does, reads it and stages its replacement; throws
// ExitStatusWithMessage.
Restore planRestore(const std::string& part, const std::string& backup,
                    const std::string& suffix) {
  Restore restore{part, backup, nullptr, std::nullopt, nullptr};
  std::error_code ignored;
  if (fs::is_symlink(fs::symlink_status(backup, ignored))) {
    throw ExitStatusWithMessage{kPartFileError, "ufhost: " + backup +
                                                    ": a link, not a backup ufhost made; put "
                                                    "back by hand what it names"};
  }
  try {
    RegularFile{backup};  // a regular file that can be read, or refused now
    restore.lock = std::make_unique<PartFileLock>(part);
    restore.asRead = RegularFile(part).readAll();
  } catch (const PartLockError& error) {
    throw ExitStatusWithMessage{kPartInUse, std::string("ufhost: ") + error.what()};
  } catch (const PartFileError& error) {
    throw ExitStatusWithMessage{kPartFileError, std::string("ufhost: ") + error.what()};
  }
  std::optional<std::string> sharing = backupSharingFileOf(part, suffix);
  if (sharing == backup) return restore;
  try {
    restore.file = std::make_unique<StagedFile>(part, "copy the backup " + backup + " yourself",
                                                LinkAtTarget::follow, sharing.value_or(""));
    // Closed now: a folder's parts are all staged at once.
    restore.file->seal();
  } catch (const OutputError& error) {
    throw ExitStatusWithMessage{kOutputError,
                                std::string("ufhost: ") + error.what() + "; nothing was restored"};
  }
  return restore;
}

std::string counted(std::size_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

int restoreBackups(const std::vector<std::string>& parts, const std::string& suffix,
                   std::ostream& messages) {
  std::vector<Restore> restores;
  std::size_t withoutBackup = 0;
  std::unordered_map<FileIdentity, std::string, FileIdentityHash> given;
  std::string restored;  // the parts put back so far
  int status = kSuccess;
  allowEveryFileOpen();
  try {
    for (const std::string& part : parts) {
      if (std::optional<FileIdentity> file = identityOf(part)) {
        auto [earlier, first] = given.emplace(*file, part);
        if (!first) {
          throw ExitStatusWithMessage{kUsageError, "ufhost: --restore " + part +
                                                       ": names the same file as " +
                                                       earlier->second};
        }
      }
      std::optional<std::string> backup = newestBackupOf(part, suffix);
      if (!backup) {
        messages << "ufhost: " << shownName(part) << ": no backup to restore: no "
                 << shownName(part) << ".~N~ nor " << shownName(part + suffix) << " beside it\n";
        ++withoutBackup;
        continue;
      }
      restores.push_back(planRestore(part, *backup, suffix));
    }
    // Every part is checked before any is put back, and each again just before it is.
    for (const Restore& restore : restores) restore.lock->checkUnchanged(restore.asRead->view());
    for (Restore& restore : restores) {
      // What a failure leaves: the parts before this one restored, none after it.
      auto failed = [&](ExitStatus failure, const char* what) {
        return ExitStatusWithMessage{
            failure, std::string("ufhost: ") + what +
                         (restored.empty() ? "; nothing was restored"
                                           : "; restored before: " + restored) +
                         (&restore == &restores.back()
                              ? ""
                              : "; not restored: the parts after " + restore.part)};
      };
      try {
        restore.lock->checkUnchanged(restore.asRead->view());
        // The backup is moved in place of the part: no moment leaves the two one file.
        if (restore.file) restore.file->moveFrom(restore.backup);
      } catch (const PartLockError& error) {
        throw failed(kPartInUse, error.what());
      } catch (const OutputError& error) {
        throw failed(kOutputError, error.what());
      }
      restored += (restored.empty() ? "" : ", ") + restore.part;
      messages << "ufhost: " << shownName(restore.part) << ": restored from "
               << shownName(restore.backup);
      std::error_code dropped;
      if (!restore.file && isAnotherNameOf(restore.backup, restore.part)) {
        fs::remove(restore.backup, dropped);
      }
      if (dropped) {
        messages << ", but the backup could not be removed: " << dropped.message();
        status = kOutputError;
      }
      messages << "\n";
    }
  } catch (const PartLockError& error) {
    messages << "ufhost: " << error.what() << "\n";
    return kPartInUse;
  } catch (const ExitStatusWithMessage& failure) {
    messages << failure.message << "\n";
    return failure.status;
  }
  if (withoutBackup == 0) return status;
  if (!restores.empty()) {
    messages << "ufhost: restored " << counted(restores.size(), "part") << "; "
             << counted(withoutBackup, "part") << " without a backup "
             << (withoutBackup == 1 ? "is" : "are") << " left as "
             << (withoutBackup == 1 ? "it was" : "they were") << "\n";
  }
  return status == kSuccess ? kPartFileError : status;
}

}  // namespace ufhost
