// least_run: the least program that renumbers a part file's candidates as `ufhost PART --save
// OUT` does, written from the rules of the renumbering and of the part file alone, so that it
// also cross-checks ufhost: one mapping of the part, one scan of its lines, one hash table of
// its names, the output written with writev (to a new file, flushed, then renamed over OUT).
// The whole-run benchmarks time ufhost against it, having checked that both write the same
// bytes.
//   least_run PART.exp OUT.exp
// It renumbers a part that ufhost loads alone, with no expression refused by request
// (`--refuse`); it knows the host's refusals that a part file itself causes (a target another
// expression holds, a target that formulas name while no expression defines it). Any part it
// cannot read as ufhost does (a line that is not blank, a comment or an expression; a name
// defined twice; a NUL byte; 4 GiB or more) it refuses with status 3 and writes nothing.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A part the program does not read as ufhost would; its message names the file and line.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A system call that failed on a file.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
const std::array<bool, 256> kContinuesName = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<char>(c);
    table[static_cast<std::size_t>(c)] = isLetter(byte) || isDigit(byte) || byte == '_' ||
                                         byte == '\'';
  }
  return table;
}();
bool continuesName(char c) { return kContinuesName[static_cast<unsigned char>(c)]; }

const char* endOfName(const char* i, const char* end) {
  while (i < end && continuesName(*i)) ++i;
  return i;
}

// A candidate: a lower-case p with a digit or an apostrophe somewhere after it.
bool isCandidateName(std::string_view name) {
  return name.size() > 1 && name[0] == 'p' &&
         name.find_first_of("0123456789'", 1) != std::string_view::npos;
}

// The number N of a name spelled as the pass spells its targets ("p" and N in plain decimal),
// if N is below `limit`; else -1.
std::int64_t targetNumberOf(std::string_view name, std::size_t limit) {
  if (name.size() < 2 || name.size() > 11 || name[0] != 'p' || (name[1] == '0' && name.size() > 2))
    return -1;
  std::int64_t number = 0;
  for (char c : name.substr(1)) {
    if (!isDigit(c)) return -1;
    number = number * 10 + (c - '0');
  }
  return number < static_cast<std::int64_t>(limit) ? number : -1;
}

// The formula's tokens, by the rules of formulas: a name is a letter or underscore followed by
// name bytes; numbers are digits and dots with an exponent only where digits follow its e (and
// sign); strings run between double quotes, a backslash escaping the next byte; `//` outside a
// string ends the formula.
const char* endOfNumber(const char* i, const char* end) {
  while (i < end && (isDigit(*i) || *i == '.')) ++i;
  if (i < end && (*i == 'e' || *i == 'E')) {
    const char* digits = i + 1;
    if (digits < end && (*digits == '+' || *digits == '-')) ++digits;
    if (digits < end && isDigit(*digits)) {
      i = digits;
      while (i < end && isDigit(*i)) ++i;
    }
  }
  return i;
}

const char* endOfString(const char* quote, const char* end) {
  const char* i = quote + 1;
  while (i < end && *i != '"') i += *i == '\\' ? 2 : 1;
  return i < end ? i + 1 : end;
}

// Whether a name token starts at `p`, read from `from`, where the formula stands between tokens.
bool nameStartsAt(const char* from, const char* p, const char* end) {
  const char* i = from;
  while (i < p) {
    char c = *i;
    if (isLetter(c) || c == '_') {
      i = endOfName(i + 1, end);
    } else if (isDigit(c) || (c == '.' && i + 1 < end && isDigit(i[1]))) {
      i = endOfNumber(i, end);
    } else {
      ++i;
    }
  }
  return i == p;
}

// The next lower-case p, quote or slash from `i`: only there can a candidate's name, a string or
// a comment start.
const char* nextMark(const char* i, const char* end) {
#if defined(__SSE2__)
  const __m128i p = _mm_set1_epi8('p'), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('/');
  for (; i + 16 <= end; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i));
    __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(bytes, p),
                                 _mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                              _mm_cmpeq_epi8(bytes, slash)));
    if (int bits = _mm_movemask_epi8(marks)) return i + std::countr_zero(static_cast<unsigned>(bits));
  }
#endif
  while (i < end && *i != 'p' && *i != '"' && *i != '/') ++i;
  return i;
}

// Hands every name token of the formula that could name a candidate (a lower-case p first) to
// onName(begin, end).
template <typename OnName>
void forEachPName(const char* formula, const char* end, OnName&& onName) {
  const char* settled = formula;  // the formula stands between tokens here
  for (const char* i = nextMark(formula, end); i < end; i = nextMark(i, end)) {
    if (*i == '"') {
      settled = i = endOfString(i, end);
    } else if (*i == '/') {
      if (i + 1 < end && i[1] == '/') return;
      settled = ++i;
    } else {
      // Only a byte that ends every name and number (not a name byte, dot or exponent's sign)
      // is a place to read from: the way back from the p stops there.
      const char* from = i;
      while (from > settled && (continuesName(from[-1]) || from[-1] == '.' || from[-1] == '+' ||
                                from[-1] == '-'))
        --from;
      if (nameStartsAt(from, i, end)) {
        const char* nameEnd = endOfName(i + 1, end);
        onName(i, nameEnd);
        settled = i = nameEnd;
      } else {
        ++i;
      }
    }
  }
}

// The part's names, each found by where it lies in the text: open addressing, a slot the upper
// half of the name's hash and its offset + 1, under a key drawn per run.
class NameTable {
 public:
  NameTable(std::string_view text, std::size_t names) : text_(text) {
    std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, names * 2));
    mask_ = slots - 1;
    bytes_ = slots * sizeof(std::uint64_t);
    void* block = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    madvise(block, bytes_, MADV_HUGEPAGE);
    slots_ = static_cast<std::uint64_t*>(block);
    std::random_device random;
    for (std::uint64_t& key : keys_) key = (std::uint64_t{random()} << 32 | random()) | 1;
  }
  ~NameTable() { munmap(slots_, bytes_); }
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  std::uint64_t hashOf(std::string_view name) const {
    // Words that overlap rather than bytes past the name: 1 to 16 bytes in two loads.
    std::uint64_t first = 0, last = 0;
    std::size_t n = name.size();
    const char* bytes = name.data();
    std::uint64_t hash = keys_[0] ^ n;
    while (n > 16) {
      std::memcpy(&first, bytes, 8);
      std::memcpy(&last, bytes + 8, 8);
      hash = mix(hash ^ first, last ^ keys_[1]);
      bytes += 16;
      n -= 16;
    }
    if (n >= 8) {
      std::memcpy(&first, bytes, 8);
      std::memcpy(&last, bytes + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t a = 0, b = 0;
      std::memcpy(&a, bytes, 4);
      std::memcpy(&b, bytes + n - 4, 4);
      first = a;
      last = b;
    } else if (n > 0) {
      first = static_cast<unsigned char>(bytes[0]) |
              static_cast<unsigned>(static_cast<unsigned char>(bytes[n / 2])) << 8 |
              static_cast<unsigned>(static_cast<unsigned char>(bytes[n - 1])) << 16;
    }
    return mix(hash ^ first ^ keys_[2], last ^ keys_[3]);
  }

  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_], 1); }

  // The offset of the name already in the table, or -1 once this one is put in.
  std::int64_t insert(std::uint32_t offset, std::size_t length, std::uint64_t hash) {
    std::string_view name = text_.substr(offset, length);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      if (slots_[slot] == 0) {
        slots_[slot] = (hash & ~std::uint64_t{0xFFFFFFFF}) | (std::uint64_t{offset} + 1);
        return -1;
      }
      if (std::int64_t held = matching(slots_[slot], name, hash); held >= 0) return held;
    }
  }

  // The offset of the name, or -1.
  std::int64_t find(std::string_view name) const {
    std::uint64_t hash = hashOf(name);
    for (std::size_t slot = hash & mask_; slots_[slot] != 0; slot = (slot + 1) & mask_) {
      if (std::int64_t held = matching(slots_[slot], name, hash); held >= 0) return held;
    }
    return -1;
  }

 private:
  static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  std::int64_t matching(std::uint64_t slot, std::string_view name, std::uint64_t hash) const {
    if ((slot ^ hash) >> 32 != 0) return -1;
    std::size_t offset = (slot & 0xFFFFFFFF) - 1;
    std::size_t after = offset + name.size();
    bool same = after <= text_.size() && text_.compare(offset, name.size(), name) == 0 &&
                (after == text_.size() || !continuesName(text_[after]));
    return same ? static_cast<std::int64_t>(offset) : -1;
  }

  std::string_view text_;
  std::uint64_t* slots_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t mask_ = 0;
  std::array<std::uint64_t, 4> keys_{};
};

// The number of lines, an upper bound of the expressions; false where a NUL byte stands, which
// no part holds.
bool countLines(std::string_view text, std::size_t& lines) {
  const char* i = text.data();
  const char* const end = i + text.size();
  std::size_t newlines = 0;
  bool nul = false;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  for (; i + 16 <= end; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i));
    newlines += static_cast<std::size_t>(
        std::popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)))));
    nul |= _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)) != 0;
  }
#endif
  for (; i < end; ++i) {
    newlines += *i == '\n';
    nul |= *i == '\0';
  }
  lines = newlines + 1;
  return !nul;
}

// A place in the text where a candidate's name stands: its definition, or a formula's name
// that may refer to one (which candidate is worked out once every name is known).
struct Mention {
  std::uint32_t offset;
  std::uint32_t length;
  std::int32_t candidate;  // -1 until known, and for a formula's name that names none
};

struct Scan {
  std::vector<Mention> candidates;  // their names, in the part's order (`candidate` its index)
  std::vector<Mention> mentions;          // in the text's order
};

// The expressions' names into the table, the candidates and every mention of a p-name.
Scan scanPart(std::string_view text, const std::string& path, NameTable& names) {
  Scan scan;
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* line = base;
  if (text.starts_with("\xEF\xBB\xBF")) line += 3;
  // A few names behind, so that their slots are fetched while the lines between are read.
  constexpr std::size_t kAhead = 8;
  struct Pending {
    std::uint32_t offset, length;
    std::uint64_t hash;
    std::size_t line;
  };
  std::array<Pending, kAhead> pending{};
  std::size_t lineNumber = 0, held = 0;
  auto put = [&](const Pending& name) {
    if (std::int64_t first = names.insert(name.offset, name.length, name.hash); first >= 0) {
      throw Unreadable(path + ":" + std::to_string(name.line) + ": the name " +
                       std::string(text.substr(name.offset, name.length)) +
                       " is defined twice (ufhost refuses the part)");
    }
  };
  while (line < end) {
    ++lineNumber;
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
    const char* next = newline ? newline + 1 : end;
    const char* lineEnd = newline ? newline : end;
    if (newline && lineEnd > line && lineEnd[-1] == '\r') --lineEnd;
    auto unreadable = [&](const char* at, const char* what) {
      return Unreadable(path + ":" + std::to_string(lineNumber) + ":" +
                        std::to_string(at - line + 1) + ": " + what +
                        " (least_run reads only parts ufhost reads)");
    };
    const char* i = line;
    while (i < lineEnd && (*i == ' ' || *i == '\t')) ++i;
    if (i == lineEnd || (lineEnd - i >= 2 && i[0] == '/' && i[1] == '/')) {
      line = next;
      continue;
    }
    if (*i == '[') {
      const char* close = static_cast<const char*>(std::memchr(i, ']', lineEnd - i));
      if (!close) throw unreadable(i, "a unit without its ']'");
      i = close + 1;
      while (i < lineEnd && (*i == ' ' || *i == '\t')) ++i;
    }
    if (i == lineEnd || !isLetter(*i)) throw unreadable(i, "expected an expression name");
    const char* nameEnd = endOfName(i + 1, lineEnd);
    const char* equals = nameEnd;
    while (equals < lineEnd && (*equals == ' ' || *equals == '\t')) ++equals;
    if (equals == lineEnd || *equals != '=') throw unreadable(equals, "expected '='");

    auto offset = static_cast<std::uint32_t>(i - base);
    auto length = static_cast<std::uint32_t>(nameEnd - i);
    std::string_view name(i, length);
    Pending current{offset, length, names.hashOf(name), lineNumber};
    names.prefetch(current.hash);
    if (held >= kAhead) put(pending[held % kAhead]);
    pending[held++ % kAhead] = current;
    if (isCandidateName(name)) {
      Mention definition{offset, length, static_cast<std::int32_t>(scan.candidates.size())};
      scan.mentions.push_back(definition);
      scan.candidates.push_back(definition);
    }
    forEachPName(equals + 1, lineEnd, [&](const char* begin, const char* stop) {
      if (isCandidateName(std::string_view(begin, static_cast<std::size_t>(stop - begin))))
        scan.mentions.push_back({static_cast<std::uint32_t>(begin - base),
                                 static_cast<std::uint32_t>(stop - begin), -1});
    });
    line = next;
  }
  for (std::size_t j = held > kAhead ? held - kAhead : 0; j < held; ++j) put(pending[j % kAhead]);
  return scan;
}

// The pass's numbering: targets p0, p1 … in turn; a candidate not yet handled that holds the
// target keeps it, else the next candidate is renamed to it unless the host would refuse (a
// target a refused candidate still holds, or one the formulas name while no expression defines
// it), the number used up either way. The new number of each candidate, -1 where it keeps its
// name.
std::vector<std::int64_t> numberCandidates(std::string_view text, const Scan& scan,
                                           const NameTable& names) {
  const std::size_t count = scan.candidates.size();
  std::vector<std::int64_t> holder(count, -1);  // by target number: the candidate holding it
  for (std::size_t c = 0; c < count; ++c) {
    std::string_view name = text.substr(scan.candidates[c].offset, scan.candidates[c].length);
    if (std::int64_t number = targetNumberOf(name, count); number >= 0)
      holder[static_cast<std::size_t>(number)] = static_cast<std::int64_t>(c);
  }
  std::vector<bool> namedUnbound(count);
  for (const Mention& mention : scan.mentions) {
    if (mention.candidate >= 0) continue;
    std::string_view name = text.substr(mention.offset, mention.length);
    if (names.find(name) < 0) {
      if (std::int64_t number = targetNumberOf(name, count); number >= 0)
        namedUnbound[static_cast<std::size_t>(number)] = true;
    }
  }
  std::vector<std::int64_t> numbers(count, -1);
  std::vector<bool> refused(count), kept(count);
  std::size_t next = 0;  // the next candidate to be handled
  for (std::size_t target = 0; next < count; ++target) {
    while (next < count && kept[next]) ++next;
    if (next == count) break;
    std::int64_t held = holder[target];
    if (held >= static_cast<std::int64_t>(next) && !kept[static_cast<std::size_t>(held)]) {
      kept[static_cast<std::size_t>(held)] = true;
      continue;
    }
    bool inUse = held >= 0 && refused[static_cast<std::size_t>(held)];
    if (inUse || namedUnbound[target]) {
      refused[next] = true;
    } else {
      numbers[next] = static_cast<std::int64_t>(target);
    }
    ++next;
  }
  return numbers;
}

class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno));
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(fd);
      throw FileError(path + " is not a regular file");
    }
    size_ = static_cast<std::size_t>(status.st_size);
    if (size_ >= (std::size_t{1} << 32)) {
      close(fd);
      throw Unreadable(path + ": a part of 4 GiB or more (least_run reads smaller ones)");
    }
    if (size_ > 0) {
      data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (data_ == MAP_FAILED) {
        close(fd);
        throw FileError("cannot map " + path + ": " + std::strerror(errno));
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (size_ > 0) munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The pieces into a new file beside `path`, flushed, then renamed over it: no half-written OUT.
void writeFile(const std::string& path, std::vector<iovec>& pieces) {
  std::string staged = path + ".least-" + std::to_string(getpid());
  int fd = open(staged.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) throw FileError("cannot create a file beside " + path + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    int error = errno;
    close(fd);
    unlink(staged.c_str());
    return FileError(std::string(what) + " " + path + ": " + std::strerror(error));
  };
  for (std::size_t first = 0; first < pieces.size();) {
    int batch = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t written = writev(fd, &pieces[first], batch);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw fail("cannot write");
    }
    // A short write leaves the rest of a piece, and the pieces after it, for the next call.
    for (auto left = static_cast<std::size_t>(written); left > 0;) {
      std::size_t taken = std::min(left, pieces[first].iov_len);
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + taken;
      pieces[first].iov_len -= taken;
      left -= taken;
      if (pieces[first].iov_len == 0) ++first;
    }
    while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
  }
  if (fsync(fd) != 0) throw fail("cannot flush");
  if (close(fd) != 0) {
    unlink(staged.c_str());
    throw FileError("cannot close " + path + ": " + std::strerror(errno));
  }
  if (std::rename(staged.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(staged.c_str());
    throw FileError("cannot rename onto " + path + ": " + std::strerror(error));
  }
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
}

void renumber(const std::string& partPath, const std::string& outPath) {
  MappedFile part(partPath);
  std::string_view text = part.text();
  std::size_t lines = 0;
  if (!countLines(text, lines))
    throw Unreadable(partPath + ": a NUL byte (ufhost refuses the part)");
  NameTable names(text, lines);
  Scan scan = scanPart(text, partPath, names);
  // Each formula's p-name to the candidate it names, if any.
  for (Mention& mention : scan.mentions) {
    if (mention.candidate >= 0) continue;
    std::int64_t offset = names.find(text.substr(mention.offset, mention.length));
    if (offset < 0) continue;
    auto found = std::lower_bound(
        scan.candidates.begin(), scan.candidates.end(), offset,
        [](const Mention& candidate, std::int64_t at) { return candidate.offset < at; });
    if (found != scan.candidates.end() && found->offset == offset) mention.candidate = found->candidate;
  }
  std::vector<std::int64_t> numbers = numberCandidates(text, scan, names);

  // The new names side by side, made before any piece points into them.
  std::string newNames;
  std::vector<std::uint32_t> newNameAt(numbers.size() + 1);
  for (std::size_t c = 0; c < numbers.size(); ++c) {
    newNameAt[c] = static_cast<std::uint32_t>(newNames.size());
    if (numbers[c] >= 0) newNames += "p" + std::to_string(numbers[c]);
  }
  newNameAt[numbers.size()] = static_cast<std::uint32_t>(newNames.size());
  std::vector<iovec> pieces;
  std::size_t copied = 0;
  auto piece = [&](const char* data, std::size_t size) {
    if (size > 0) pieces.push_back({const_cast<char*>(data), size});
  };
  for (const Mention& mention : scan.mentions) {
    if (mention.candidate < 0 || numbers[static_cast<std::size_t>(mention.candidate)] < 0) continue;
    auto c = static_cast<std::size_t>(mention.candidate);
    piece(text.data() + copied, mention.offset - copied);
    piece(newNames.data() + newNameAt[c], newNameAt[c + 1] - newNameAt[c]);
    copied = mention.offset + mention.length;
  }
  piece(text.data() + copied, text.size() - copied);
  writeFile(outPath, pieces);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: least_run PART.exp OUT.exp\n");
    return 2;
  }
  try {
    renumber(argv[1], argv[2]);
  } catch (const Unreadable& error) {
    std::fprintf(stderr, "least_run: %s\n", error.what());
    return 3;
  } catch (const FileError& error) {
    std::fprintf(stderr, "least_run: %s\n", error.what());
    return 5;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "least_run: out of memory on %s\n", argv[1]);
    return 5;
  }
  return 0;
}
