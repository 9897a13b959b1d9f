/*
 * Writes a file by filling a temporary one in the destination's folder and renaming it into place,
 * so that a failure on the way leaves the old content standing. The StagedFile constructor checks
 * the destination and makes the temporary file; append, finish, seal and a commit follow in that
 * order, and a failure before the rename removes the temporary file. stagedNames is shared with
 * the signal handlers and holds pointers into each StagedFile's own string, so that string must
 * not change while registered. StagedOutputs takes several files through these steps in phases,
 * replacing nothing until all content is flushed and sealed.
 */
#include "staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include "signal_slots.h"
#include "system_calls.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// Temporary files a signal must remove.
SignalSlots<const char*, 16> stagedNames;

}  // namespace

void removeStagedFiles() {
  // takeEach empties a slot before the name is used, so a second signal during the clean-up does
  // not remove the same name again.
  stagedNames.takeEach([](const char* name) {
#if defined(_WIN32)
    DeleteFileA(name);
#else
    ::unlink(name);
#endif
  });
}

namespace {

void onSignal(int signal) {
  removeStagedFiles();
  // Without the default action restored, the raise would lead back into this handler; with it the
  // process ends by the signal itself, which its parent can see.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

#if defined(_WIN32)
int processId() { return _getpid(); }
BOOL WINAPI onConsoleEvent(DWORD) {
  removeStagedFiles();
  return FALSE;  // the default handler ends the process
}
#else
int processId() { return ::getpid(); }
#endif

// A replaced file keeps who may use it: its owner and group where the system lets us set
// them (as root), then its mode, which a change of owner may have cleared bits of.
void keepOwnerAndModeOf(const std::string& destination, int fd) {
#if !defined(_WIN32)
  struct stat existing {};
  // With no file at the destination there is nothing to keep, and the new file stays with the mode
  // it was created with.
  if (::stat(destination.c_str(), &existing) != 0) return;
  struct stat made {};
  if (::fstat(fd, &made) == 0 &&
      (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid)) {
    (void)!::fchown(fd, existing.st_uid, existing.st_gid);
  }
  ::fchmod(fd, existing.st_mode & 07777);
#else
  (void)destination;
  (void)fd;
#endif
}

constexpr int kTemporaryNameAttempts = 100;

// Short and of bounded length, whatever the target's name: any name the file system
// accepts for the target can be saved.
std::string temporaryBeside(const fs::path& destination) {
  static std::atomic<unsigned> counter{0};
  // Mixing in the process id gives two runs different seeds even if random_device hands both the
  // same value.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(processId()));
  // A name takes 4 + 8 + 4 + 4 = 20 characters and a terminator: random value 0x1a2b with counter
  // 3 gives .ufh00001a2b0003.tmp. The mask keeps the counter to four digits, so 65536 shows as
  // 0000.
  char name[32];
  // As isTemporaryName knows it.
  std::snprintf(name, sizeof name, ".ufh%08x%04x.tmp", static_cast<unsigned>(random()),
                counter++ & 0xFFFFu);
  return (destination.parent_path() / name).string();
}

constexpr int kMaxLinksFollowed = 40;

// Whether the user may write to the file by its permissions. Root may write any file, but a
// file nobody may write is read-only for root too: a replace would get round that.
bool writable(const fs::path& file) {
#if defined(_WIN32)
  DWORD attributes = GetFileAttributesW(file.wstring().c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY);
#else
  // The access check below would let root write whatever the mode, so the mode bits decide here:
  // 0444 & 0222 is 0 and refuses, 0644 & 0222 is 0200 and passes.
  if (::geteuid() == 0) {
    struct stat status {};
    return ::stat(file.c_str(), &status) != 0 || (status.st_mode & 0222) != 0;
  }
  // AT_EACCESS asks for the effective user, as opening the file would. A file that is not there
  // hinders nothing and counts as writable.
  return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
#endif
}

}  // namespace

std::string replaceableDestination(const std::string& target, std::string_view elsewhere,
                                   LinkAtTarget links, std::string_view ownBackup) {
  std::error_code error;
  fs::path destination = target;
  if (links == LinkAtTarget::replace && fs::is_symlink(fs::symlink_status(destination, error))) {
    return target;
  }
  // Links are followed one step at a time, so that a dangling link still yields the name it points
  // at; a missing path is no symlink and ends the loop. Forty links are followed, and a
  // forty-first throws.
  for (int followed = 0; fs::is_symlink(fs::symlink_status(destination, error)); ++followed) {
    if (followed == kMaxLinksFollowed) {
      throw OutputError(target + ": too many links to follow; is there a loop?");
    }
    fs::path next = fs::read_symlink(destination, error);
    if (error) throw OutputError(target + ": cannot follow the link: " + error.message());
    // A relative link counts from the folder that holds it, not from the current one: /a/out
    // naming ../b/x becomes /a/../b/x.
    destination = next.is_absolute() ? next : destination.parent_path() / next;
  }
  fs::file_status status = fs::status(destination, error);
  if (!fs::exists(status)) return destination.string();
  if (!fs::is_regular_file(status)) {
    throw OutputError(target + ": not a regular file; only regular files are written");
  }
  auto names = fs::hard_link_count(destination, error);
  // Two names pass with a backup and fail without one; three fail either way. Only whether
  // `ownBackup` is empty matters here, so the caller must already know that it is the second name.
  if (!error && names > (ownBackup.empty() ? 1u : 2u)) {
    throw OutputError(target + ": has " + std::to_string(names) +
                      " hard links, which replacing it would split; " + std::string(elsewhere));
  }
  if (!writable(destination)) {
    throw OutputError(target + ": no write permission for this file; make it writable or " +
                      std::string(elsewhere));
  }
  return destination.string();
}

namespace {

std::string folderOf(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  // A bare name such as out.txt has an empty parent, which cannot be opened as a folder; "." can.
  return folder.empty() ? "." : folder.string();
}

// Retries a call the system interrupted before it did anything.
template <typename Call>
std::error_code uninterrupted(Call call) {
  std::error_code error;
  do {
    error = call();
  } while (error == std::errc::interrupted);
  return error;
}

}  // namespace

bool isTemporaryName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  constexpr std::string_view prefix = ".ufh";
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t digits = 12;
  // The length test comes first because compare throws when its offset lies past the end. The
  // search from index 4 must stop at index 16, the dot of the suffix, which proves twelve
  // lowercase hex digits between.
  return name.size() == prefix.size() + digits + suffix.size() && name.rfind(prefix, 0) == 0 &&
         name.compare(prefix.size() + digits, suffix.size(), suffix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + digits;
}

StagedFile::StagedFile(std::string target, std::string_view elsewhere, LinkAtTarget links,
                       std::string_view ownBackup)
    : target_(std::move(target)),
      destination_(replaceableDestination(target_, elsewhere, links, ownBackup)) {
  const SystemCalls& calls = stagedFileCalls();
  // The temporary file is ours only once it is made; a name already taken is left alone.
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string candidate = temporaryBeside(destination_);
    std::error_code error = uninterrupted([&] { return calls.createNew(candidate, fd_); });
    if (!error) {
      temporary_ = std::move(candidate);
      // Registered only after the move into temporary_, since the slot keeps the address of these
      // characters and not a copy.
      stagedNames.add(temporary_.c_str());
    } else if (error != std::errc::file_exists || attempt == kTemporaryNameAttempts - 1) {
      fd_ = -1;
      fail("create a file in its folder", error);
    }
  }
}

StagedFile::~StagedFile() { discard(); }

// May be called repeatedly: fd_ at -1 and an empty temporary_ mark what is already done. The file
// is closed before it is removed because Windows does not delete a file held open this way.
void StagedFile::discard() {
  if (fd_ >= 0) stagedFileCalls().close(fd_);
  fd_ = -1;
  if (temporary_.empty()) return;
  // The slot is found by its pointer, so it is freed before clear() touches the string.
  stagedNames.remove(temporary_.c_str());
  std::remove(temporary_.c_str());
  temporary_.clear();
}

// Discards by itself because a constructor that throws gets no destructor call.
void StagedFile::fail(const char* what, std::error_code error) {
  discard();
  throw OutputError(target_ + ": cannot " + what + ": " + error.message());
}

// The descriptor stays open afterwards: seal needs it to set owner and mode, and closes it.
void StagedFile::write(std::string_view bytes) {
  append(bytes);
  finish();
}

void StagedFile::append(std::string_view bytes) {
  const SystemCalls& calls = stagedFileCalls();
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // A call may take fewer bytes than offered: if 4 of 10 are written, the next round offers 6 from
  // data + 4. Empty input makes no call.
  while (left > 0) {
    std::size_t written = 0;
    std::error_code error = uninterrupted([&] { return calls.write(fd_, data, left, written); });
    // Success with no bytes written would repeat this loop for ever, so it is treated as a full
    // disk.
    if (!error && written == 0) error = std::make_error_code(std::errc::no_space_on_device);
    if (error) fail("write", error);
    data += written;
    left -= written;
  }
}

void StagedFile::finish() {
  const SystemCalls& calls = stagedFileCalls();
  if (std::error_code error = uninterrupted([&] { return calls.flushToDisk(fd_); })) {
    fail("flush to disk", error);
  }
}

void StagedFile::seal() {
  // Lets placeWith call this again after StagedOutputs has sealed the file, and after linkFrom
  // made a link, which has no descriptor.
  if (fd_ < 0) return;
  if (!keepsOwnMode_) keepOwnerAndModeOf(destination_, fd_);
  std::error_code closed = stagedFileCalls().close(fd_);
  // Cleared before the result is examined, or fail would close the number again when it may
  // already belong to another file.
  fd_ = -1;
  // An interrupted close has still released the file, and its bytes are on disk already.
  if (closed && closed != std::errc::interrupted) fail("write", closed);
}

namespace {

// A second name for `source` at `link`, which must not exist.
bool hardLink(const std::string& source, const std::string& link) {
#if defined(_WIN32)
  return CreateHardLinkA(link.c_str(), source.c_str(), nullptr) != 0;
#else
  return ::link(source.c_str(), link.c_str()) == 0;
#endif
}

}  // namespace

bool StagedFile::linkFrom(const std::string& source) {
  const SystemCalls& calls = stagedFileCalls();
  calls.close(fd_);
  fd_ = -1;
  keepsOwnMode_ = true;
  // The name must be free, as a hard link is not made over an existing file. temporary_ itself
  // stays unchanged and registered, so a signal still removes the link or copy.
  std::remove(temporary_.c_str());
  if (hardLink(source, temporary_)) return true;
  std::error_code error = uninterrupted([&] { return calls.createNew(temporary_, fd_); });
  if (error) fail("create a file in its folder", error);
  std::error_code ignored;
  // Set while the descriptor is already open for writing, so a read-only source can still be
  // copied.
  fs::permissions(temporary_, fs::status(source, ignored).permissions(), ignored);
  std::ifstream in(source, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty source sets the fail bit of `bytes` and not of `in`, so it is copied as an empty
  // file; a source that could not be opened ends here.
  if (!in) fail("read the file it keeps", std::make_error_code(std::errc::io_error));
  write(bytes.str());
  return false;
}

void StagedFile::commit() {
  placeWith([this] { return stagedFileCalls().replace(temporary_, destination_); });
}

void StagedFile::commitAsItIs() {
  placeWith([this] { return stagedFileCalls().moveOver(temporary_, destination_); });
}

void StagedFile::moveFrom(const std::string& source) {
  const SystemCalls& calls = stagedFileCalls();
  std::error_code moved = uninterrupted([&] { return calls.replace(source, destination_); });
  if (moved != std::errc::cross_device_link) {
    discard();
    if (moved) fail("replace the file", moved);
    placed();
    return;
  }
  // The source is removed only once commit has put the copy in place and synced the folder, so an
  // earlier failure leaves it where it was.
  linkFrom(source);
  commit();
  std::error_code removed;
  fs::remove(source, removed);
  if (removed) {
    throw OutputError(target_ + ": replaced by a copy of " + source +
                      ", which could not be removed: " + removed.message());
  }
}

// Numbers taken by others in the meantime are skipped; this many at most.
constexpr int kNewNameAttempts = 1000;

void StagedFile::commitUnderNewName(const std::function<std::string()>& nextName) {
  placeWith([&] {
    std::error_code error;
    for (int attempt = 0; attempt < kNewNameAttempts; ++attempt) {
      error = stagedFileCalls().moveToNewName(temporary_, destination_);
      if (error != std::errc::file_exists) break;
      // Both names change together, so that messages, target() and the folder sync speak of the
      // name finally taken.
      target_ = destination_ = nextName();
    }
    return error;
  });
}

void StagedFile::placeWith(const std::function<std::error_code()>& place) {
  seal();
  // Taken off the list first, so that a handler no longer acts on this name once the file has
  // moved; a failed move registers it again until fail discards it.
  stagedNames.remove(temporary_.c_str());
  if (std::error_code error = uninterrupted(place)) {
    stagedNames.add(temporary_.c_str());
    fail("replace the file", error);
  }
  temporary_.clear();
  placed();
}

void StagedFile::placed() {
  // Set before the sync, because a failed sync throws although the target is already replaced, and
  // StagedOutputs::commit must then list it.
  replaced_ = true;
  if (std::error_code error = uninterrupted(
          [&] { return stagedFileCalls().syncFolder(folderOf(destination_)); })) {
    throw OutputError(target_ +
                      ": replaced, but its folder could not be synced to disk: " + error.message());
  }
}

namespace {

OutputError nothingWritten(const OutputError& error) {
  return OutputError(std::string(error.what()) + "; nothing was written");
}

}  // namespace

StagedFile& StagedOutputs::stage(std::string target, std::string_view elsewhere,
                                 LinkAtTarget links, std::string_view ownBackup) {
  try {
    // Held by pointer, so that references handed out and registered names stay valid when the
    // vector grows.
    files_.push_back(std::make_unique<StagedFile>(std::move(target), elsewhere, links, ownBackup));
  } catch (const OutputError& error) {
    throw nothingWritten(error);
  }
  return *files_.back();
}

void StagedOutputs::commit(const std::function<bool(std::size_t, const ByteSink&)>& writeContent,
                           const std::function<void()>& beforeReplace) {
  std::vector<StagedFile*> written;
  try {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      StagedFile& file = *files_[i];
      if (!writeContent(i, [&file](std::string_view bytes) { file.append(bytes); })) continue;
      file.finish();
      written.push_back(&file);
    }
    // Every file is sealed before the first is replaced, so a failing close is found while all
    // targets are still untouched.
    for (StagedFile* file : written) file->seal();
  } catch (const OutputError& error) {
    throw nothingWritten(error);
  }
  // Called outside the try blocks, so its exception reaches the caller unchanged.
  if (beforeReplace) beforeReplace();
  std::string replaced;
  for (StagedFile* file : written) {
    try {
      file->commit();
    } catch (const OutputError& error) {
      // Replaced targets are not rolled back. If the second of a, b and c fails to be renamed, the
      // message ends with "written before: a"; if only its folder sync failed, b is listed too.
      if (file->replaced()) replaced += (replaced.empty() ? "" : ", ") + file->target();
      if (replaced.empty()) throw nothingWritten(error);
      throw OutputError(std::string(error.what()) + "; written before: " + replaced);
    }
    replaced += (replaced.empty() ? "" : ", ") + file->target();
  }
}

void writeOutputFiles(const std::vector<OutputFile>& files) {
  StagedOutputs outputs;
  for (const OutputFile& file : files) outputs.stage(file.target);
  outputs.commit([&](std::size_t i, const StagedOutputs::ByteSink& sink) {
    sink(files[i].bytes);
    return true;
  });
}

void guardStagedFilesAgainstSignals() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  for (int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGILL}) std::signal(signal, onSignal);
#else
  // With these two ignored, a write returns EFBIG or EPIPE, which append reports like any other
  // error.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
    struct sigaction action {};
    // A signal ignored by whoever started us (nohup, a background job) stays ignored.
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    // The query filled `action` with the old handling, whose flags and mask must not carry over.
    action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
#endif
}

}  // namespace ufhost
