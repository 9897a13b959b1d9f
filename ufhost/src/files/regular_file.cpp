#include "regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "huge_pages.h"
#include "system_calls.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ufhost {
namespace {

// What a pipe or a terminal gives is not known beforehand: a block of this size to begin with,
// grown as it fills.
constexpr std::size_t kFirstUnknownBlock = std::size_t{64} << 10;

#if defined(__linux__)
// A large block is mapped in huge pages where the system gives them, with its pages made at
// once: cheaper than a page fault for each page as the file's bytes are read into it.
constexpr std::size_t kMappedBlock = std::size_t{1} << 20;
#endif

char* allocateBlock(std::size_t capacity) {
#if defined(__linux__)
  if (capacity >= kMappedBlock) {
    void* block =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    standin::adviseHugePages(block, capacity);
#if defined(MADV_POPULATE_WRITE)
    // Advice too: where it is refused, the pages are made as they are first written.
    ::madvise(block, capacity, MADV_POPULATE_WRITE);
#endif
    return static_cast<char*>(block);
  }
#endif
  return new char[capacity];
}

[[noreturn]] void refuseFolder(const std::string& path) {
#if defined(_WIN32)
  bool endsInSeparator = !path.empty() && (path.back() == '/' || path.back() == '\\');
#else
  bool endsInSeparator = !path.empty() && path.back() == '/';
#endif
  throw PartFileError(path + ": is a folder, not a part file; to run the parts in it, give " +
                      path + (endsInSeparator ? "" : "/") + "*.exp");
}

[[noreturn]] void refuseOther(const std::string& path) {
  throw PartFileError(path + ": not a regular file (a pipe or a device); a part file is one");
}

[[noreturn]] void cannotOpen(const std::string& path, const std::string& why) {
  throw PartFileError(path + ": cannot open the part file: " + why);
}

}  // namespace

void FileBytes::Release::operator()(char* block) const {
#if defined(__linux__)
  if (capacity >= kMappedBlock) {
    ::munmap(block, capacity);
    return;
  }
#endif
  delete[] block;
}

FileBytes::FileBytes(std::size_t capacity) : block_(allocateBlock(capacity), Release{capacity}) {}

FileBytes FileBytes::copyOf(std::string_view bytes) {
  FileBytes copy(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.block_.get());
  copy.size_ = bytes.size();
  return copy;
}

std::span<char> FileBytes::room() {
  std::size_t capacity = block_.get_deleter().capacity;
  if (size_ == capacity) {
    capacity += capacity / 2 + 4096;
    FileBytes larger(capacity);
    std::copy_n(block_.get(), size_, larger.block_.get());
    larger.size_ = size_;
    *this = std::move(larger);
  }
  return {block_.get() + size_, capacity - size_};
}

#if defined(_WIN32)
namespace {

// Reads `handle` from where it stands to its end, or to a pipe's end when its writer closed
// it, into a block of `capacity` bytes that grows as it fills; throws `failure` when a read
// fails, with the system's reason after it.
FileBytes readToEnd(HANDLE handle, std::size_t capacity, const std::string& failure) {
  FileBytes bytes(capacity);
  for (;;) {
    std::span<char> room = bytes.room();
    // One call reads at most what a DWORD counts.
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(room.size(), std::size_t{1} << 30));
    DWORD got = 0;
    if (!ReadFile(handle, room.data(), wanted, &got, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return bytes;
      throw PartFileError(failure + ": " + std::system_category().message(static_cast<int>(error)));
    }
    if (got == 0) return bytes;
    bytes.wrote(got);
  }
}

// The reasons a user most often meets in the words the C library uses everywhere.
std::string describeOpenError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::strerror(EACCES);
    default:
      return std::system_category().message(static_cast<int>(error));
  }
}

}  // namespace

RegularFile::RegularFile(const std::string& path) : path_(path) {
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      refuseFolder(path);
    }
    cannotOpen(path, describeOpenError(error));
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    refuseOther(path);
  }
  handle_ = handle;
}

RegularFile::~RegularFile() { CloseHandle(static_cast<HANDLE>(handle_)); }

FileBytes RegularFile::readAll() const {
  LARGE_INTEGER size{};
  // A byte more than the size known, so that the end is seen without growing the block.
  return readToEnd(static_cast<HANDLE>(handle_),
                   GetFileSizeEx(static_cast<HANDLE>(handle_), &size)
                       ? static_cast<std::size_t>(size.QuadPart) + 1
                       : 0,
                   path_ + ": cannot read the part file");
}

// The handle is read as it is, below the C library, so that no line end is translated.
FileBytes readStandardInput(const std::string& label) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  LARGE_INTEGER size{};
  return readToEnd(input,
                   GetFileType(input) == FILE_TYPE_DISK && GetFileSizeEx(input, &size)
                       ? static_cast<std::size_t>(size.QuadPart) + 1
                       : kFirstUnknownBlock,
                   label + ": cannot read the part from standard input");
}
#else
RegularFile::RegularFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) cannotOpen(path, std::strerror(errno));
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd_);
    if (S_ISDIR(status.st_mode)) refuseFolder(path);
    refuseOther(path);
  }
}

RegularFile::~RegularFile() { ::close(fd_); }

namespace {

// Reads `fd` to its end into a block of `capacity` to begin with: from its start when `atOffsets`
// (pread, whatever else has read it), else from where it stands; `failure` leads the message.
FileBytes readToEnd(int fd, std::size_t capacity, bool atOffsets, const std::string& failure) {
  FileBytes bytes(capacity);
  for (;;) {
    std::span<char> room = bytes.room();
    ssize_t got =
        atOffsets ? ::pread(fd, room.data(), room.size(), static_cast<off_t>(bytes.view().size()))
                  : ::read(fd, room.data(), room.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw PartFileError(failure + ": " + std::strerror(errno));
    if (got == 0) return bytes;
    bytes.wrote(static_cast<std::size_t>(got));
  }
}

}  // namespace

FileBytes RegularFile::readAll() const {
  struct stat status {};
  // A byte more than the size known, so that the end is seen without growing the block.
  return readToEnd(fd_,
                   ::fstat(fd_, &status) == 0 ? static_cast<std::size_t>(status.st_size) + 1 : 0,
                   true, path_ + ": cannot read the part file");
}

FileBytes readStandardInput(const std::string& label) {
  struct stat status {};
  // A file given with < is read in one block of its size, from where it stands.
  return readToEnd(0,
                   ::fstat(0, &status) == 0 && S_ISREG(status.st_mode)
                       ? static_cast<std::size_t>(status.st_size) + 1
                       : kFirstUnknownBlock,
                   false, label + ": cannot read the part from standard input");
}
#endif

RegularFile::Identity RegularFile::identity() const {
  Identity identity;
  if (stagedFileCalls().identify(*this, identity)) return {};
  return identity;
}

}  // namespace ufhost
