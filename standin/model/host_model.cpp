#include "host_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "formula.h"
#include "formula_names.h"
#include "huge_pages.h"
#include "name_hash.h"
#include "name_index.h"

namespace standin {
namespace {

constexpr std::uint32_t kNoSite = UINT32_MAX;
// Marks a symbol that stands for a name no expression defines.
constexpr std::uint32_t kUndefined = 0x80000000u;

// Room for `more` elements, made before a change so that the change cannot fail midway. The
// capacity at least doubles, so that a run of renames takes linear time in all.
template <typename Vector>
void makeRoom(Vector& vector, std::size_t more) {
  std::size_t needed = vector.size() + more;
  if (needed > vector.capacity()) vector.reserve(std::max(needed, 2 * vector.capacity()));
}

// Drops the contents and the storage, so that a new session allocates as the first one did.
template <typename Container>
void release(Container& container) {
  Container().swap(container);
}

// Texts copied in one after another into large blocks, where they stay: one allocation for
// many formulas, and no bookkeeping per text.
class TextPool {
 public:
  std::string_view add(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > capacity_ - used_) {
      std::size_t size = std::max(text.size(), kBlockSize);
      makeRoom(blocks_, 1);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      used_ = 0;
      capacity_ = size;
    }
    char* copy = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), copy);
    used_ += text.size();
    return {copy, text.size()};
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;      // of the last block
  std::size_t capacity_ = 0;  // of the last block
};

// Objects side by side in blocks of a huge page (2 MiB) or a little less, where they stay until
// the store goes: a large part's expressions fill a few large blocks rather than thousands of
// small ones. Blocks after the first are aligned to huge pages and asked for in them: a small
// session's few objects take no more than they did.
template <typename Object>
class Blocks {
 public:
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    while (size_ != 0) pop_back();
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
      if (block == 0) {
        ::operator delete(blocks_[block]);
      } else {
        ::operator delete(blocks_[block], kHugeAlignment);
      }
    }
  }
  void swap(Blocks& other) noexcept {
    std::swap(blocks_, other.blocks_);
    std::swap(size_, other.size_);
  }

  std::size_t size() const { return size_; }
  Object& operator[](std::size_t index) const {
    return blocks_[index >> kBlockBits][index & (kPerBlock - 1)];
  }
  // Throws std::bad_alloc, and then adds nothing.
  Object& emplace_back() {
    if (size_ == blocks_.size() * kPerBlock) {
      makeRoom(blocks_, 1);
      constexpr std::size_t kBlockSize = kPerBlock * sizeof(Object);
      void* block;
      if (blocks_.empty()) {
        block = ::operator new(kBlockSize);
      } else {
        block = ::operator new(kBlockSize, kHugeAlignment);
        adviseHugePages(block, kBlockSize);
      }
      blocks_.push_back(static_cast<Object*>(block));
    }
    Object* made = new (&(*this)[size_]) Object();
    ++size_;
    return *made;
  }
  void pop_back() { (*this)[--size_].~Object(); }
  // Calls visit(first, last, index) for the objects from index `begin` up to `end`, a block at
  // a time: those from `first` up to `last`, `first` at `index`.
  template <typename Visit>
  void forEachIn(std::size_t begin, std::size_t end, Visit&& visit) const {
    while (begin < end) {
      std::size_t block = begin >> kBlockBits;
      std::size_t stop = std::min(end, (block + 1) << kBlockBits);
      const Object* at = blocks_[block] + (begin & (kPerBlock - 1));
      visit(at, at + (stop - begin), begin);
      begin = stop;
    }
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // Huge pages are only made where a whole one lies within the block.
  static constexpr unsigned kBlockBits = std::bit_width(kHugePage / sizeof(Object)) - 1;
  static constexpr std::size_t kPerBlock = std::size_t{1} << kBlockBits;
  static constexpr std::align_val_t kHugeAlignment{kHugePage};
  std::vector<Object*> blocks_;
  std::size_t size_ = 0;
};

// Tags in increasing order, held as runs of consecutive tags: a part's objects, made one after
// another, take a run each rather than 4 bytes each.
class TagSequence {
  struct Run {
    tag_t first;
    std::uint32_t position;  // of the first in the sequence
  };

 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = tag_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const tag_t*;
    using reference = tag_t;
    Iterator() = default;
    Iterator(const std::vector<Run>* runs, std::size_t position)
        : runs_(runs), position_(position) {
      if (!runs->empty()) enter(0);
    }
    tag_t operator*() const { return static_cast<tag_t>(position_ + firstLessPosition_); }
    Iterator& operator++() {
      if (++position_ == nextRunAt_) enter(run_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return position_ == other.position_; }

   private:
    void enter(std::size_t run) {
      run_ = run;
      const Run& entered = (*runs_)[run];
      firstLessPosition_ = entered.first - std::size_t{entered.position};
      nextRunAt_ = run + 1 < runs_->size() ? (*runs_)[run + 1].position : SIZE_MAX;
    }
    const std::vector<Run>* runs_ = nullptr;
    std::size_t position_ = 0;
    std::size_t run_ = 0;
    std::size_t firstLessPosition_ = 0;  // the run's tags less their positions, modulo 2^N
    std::size_t nextRunAt_ = SIZE_MAX;
  };

  Iterator begin() const { return {&runs_, 0}; }
  Iterator end() const { return {&runs_, size_}; }
  std::size_t size() const { return size_; }
  tag_t operator[](std::size_t position) const {
    auto after = std::upper_bound(runs_.begin(), runs_.end(), position,
                                  [](std::size_t at, const Run& run) { return at < run.position; });
    const Run& run = *std::prev(after);
    return run.first + static_cast<tag_t>(position - run.position);
  }
  // Calls visit(first, count) for each run of consecutive tags, in order.
  template <typename Visit>
  void forEachRun(Visit&& visit) const {
    for (std::size_t run = 0; run < runs_.size(); ++run) {
      std::size_t end = run + 1 < runs_.size() ? runs_[run + 1].position : size_;
      visit(runs_[run].first, end - runs_[run].position);
    }
  }
  // Room for one run more: the tags pushed after it, each the one after the last, take none.
  void makeRoomForRun() { makeRoom(runs_, 1); }
  [[gnu::always_inline]] void push_back(tag_t tag) { pushRun(tag, 1); }
  // The `count` consecutive tags from `first` on.
  void pushRun(tag_t first, std::size_t count) {
    if (size_ == 0 || last_ + 1 != first) {
      runs_.push_back({first, static_cast<std::uint32_t>(size_)});
    }
    last_ = first + static_cast<tag_t>(count - 1);
    size_ += count;
  }
  void pop_back() {
    --size_;
    if (runs_.back().position == size_) runs_.pop_back();
    if (size_ != 0) last_ = (*this)[size_ - 1];
  }

 private:
  std::vector<Run> runs_;
  std::size_t size_ = 0;
  tag_t last_ = NULL_TAG;
};

// A set of names held as their quickNameHash: a name never added is answered as absent, but
// for about one in twenty thousand; a name added, always as perhaps present. Each name sets six
// bits of one cache line's block, which its hash picks. (A part with thousands of renames looks
// each target up: few enough "perhaps" answers leave its references unworked.)
class NameFilter {
 public:
  static std::uint64_t hashOf(std::string_view name) { return quickNameHash(name); }

  // Throws std::bad_alloc, and then holds nothing.
  void makeRoomFor(std::size_t names) {
    // About 32 bits a name, in huge pages where the filter is large: every block is written as
    // it is made.
    std::size_t count = names / (kBlockBits / 32) + 1;
    blocks_.clear();
    blocks_.shrink_to_fit();
    blocks_.reserve(count);
    adviseHugePages(blocks_.data(), count * sizeof(Block));
    blocks_.resize(count);
    count_ = count;
  }
  // A name's block, brought into the cache there, so that a scan of many names can add each
  // some names later without waiting for it.
  struct Place {
    void* block;
    std::uint64_t hash;
  };
  Place placeOf(std::uint64_t hash) {
    Block* block = &blocks_[blockIndex(hash)];
    __builtin_prefetch(block, 1);
    return {block, hash};
  }
  // A place whose adding sets bits of a block no look-up reads.
  Place nowhere() { return {&spare_, 0}; }
  static void add(const Place& place) {
    auto& block = *static_cast<Block*>(place.block);
    std::uint64_t bits = bitsOf(place.hash);
#pragma GCC unroll 6
    for (unsigned probe = 0; probe < kProbes; ++probe, bits >>= 9) {
      block.words[(bits >> 6) & 7] |= std::uint64_t{1} << (bits & 63);
    }
  }
  bool mayHold(std::uint64_t hash) const {
    const Block& block = blocks_[blockIndex(hash)];
    std::uint64_t bits = bitsOf(hash);
    for (unsigned probe = 0; probe < kProbes; ++probe, bits >>= 9) {
      if (!(block.words[(bits >> 6) & 7] & (std::uint64_t{1} << (bits & 63)))) return false;
    }
    return true;
  }

 private:
  static constexpr unsigned kBlockBits = 512;
  static constexpr unsigned kProbes = 6;
  struct alignas(64) Block {
    std::uint64_t words[kBlockBits / 64];
  };
  // The block from the hash's upper half; the probes' bits, nine each, from the hash stirred
  // once more, so that they owe nothing to the bits the fingerprints take.
  std::size_t blockIndex(std::uint64_t hash) const {
    return static_cast<std::size_t>(((hash >> 32) * count_) >> 32);
  }
  static std::uint64_t bitsOf(std::uint64_t hash) { return hash * 0xD6E8FEB86659FD93ULL; }
  std::vector<Block> blocks_;
  std::uint64_t count_ = 0;  // of blocks_, as the hash's upper half scales it
  Block spare_{};
};

// Each formula's names as a fingerprint of 15 bits each, in the part's order, the last of a
// formula marked: a search for a few names reads only the formulas whose fingerprints hold one
// of theirs, two bytes a name rather than every formula. A formula naming nothing holds one
// mark of fingerprint 0, which no name has.
class FormulaFingerprints {
 public:
  using Fingerprint = std::uint16_t;
  static constexpr std::size_t kFingerprints = std::size_t{1} << 15;

  // Of a name's NameFilter hash, from bits its probes do not take.
  static Fingerprint of(std::uint64_t hash) {
    auto fingerprint = static_cast<Fingerprint>((hash >> 36) & (kFingerprints - 1));
    return fingerprint != 0 ? fingerprint : 1;
  }

  // Throws std::bad_alloc, and then holds what it held. Room never written takes no pages.
  void makeRoomFor(std::size_t marks) {
    if (marks <= capacity()) return;
    auto larger = std::make_unique_for_overwrite<Fingerprint[]>(marks);
    std::copy(marks_.get(), end_, larger.get());
    end_ = larger.get() + (end_ - marks_.get());
    formulaStart_ = larger.get() + (formulaStart_ - marks_.get());
    limit_ = larger.get() + marks;
    marks_ = std::move(larger);
  }
  // Throws std::bad_alloc, past the room made.
  void add(std::uint64_t hash) { push(static_cast<Fingerprint>(of(hash) << 1)); }
  // Ends the formula whose names were added since the last end; throws std::bad_alloc.
  void endFormula() {
    if (end_ == formulaStart_) push(0);
    end_[-1] |= kLast;
    formulaStart_ = end_;
  }

  const Fingerprint* begin() const { return marks_.get(); }
  // Reads the marks of the formula at `at`, leaving `at` at the next formula's: whether
  // `selects(fingerprint)` holds for one of its names.
  template <typename Selects>
  static bool anyOf(const Fingerprint*& at, Selects&& selects) {
    bool any = false;
    Fingerprint mark;
    do {
      mark = *at++;
      any |= selects(static_cast<Fingerprint>(mark >> 1));
    } while (!(mark & kLast));
    return any;
  }

 private:
  static constexpr Fingerprint kLast = 1;
  std::size_t capacity() const { return static_cast<std::size_t>(limit_ - marks_.get()); }
  void push(Fingerprint mark) {
    if (end_ == limit_) grow();
    *end_++ = mark;
  }
  [[gnu::noinline, gnu::cold]] void grow() {
    makeRoomFor(std::max<std::size_t>(16, 2 * capacity()));
  }
  // Pointers rather than counts, which a scan's stores of words elsewhere could not change:
  // kept in registers through it.
  std::unique_ptr<Fingerprint[]> marks_;
  Fingerprint* end_ = nullptr;
  Fingerprint* limit_ = nullptr;
  Fingerprint* formulaStart_ = nullptr;
};

// A set of fingerprints, one bit each.
class FingerprintSet {
 public:
  void add(FormulaFingerprints::Fingerprint fingerprint) {
    words_[fingerprint / 64] |= std::uint64_t{1} << (fingerprint % 64);
  }
  bool has(FormulaFingerprints::Fingerprint fingerprint) const {
    return (words_[fingerprint / 64] >> (fingerprint % 64)) & 1;
  }

 private:
  std::array<std::uint64_t, FormulaFingerprints::kFingerprints / 64> words_{};
};

}  // namespace

// An object's tag, part and position are not kept in it: the runs of tags answer them.
struct HostModel::Object {
  explicit Object(ObjectKind kind) : kind(kind) {}
  ObjectKind kind;
  // Of an expression; kept here, where they take no room.
  bool locked : 1 = false;
  bool renamed : 1 = false;  // its name is held apart, in its part's new names
  // Where the name as added lies: this many bytes long, ending this many bytes before the
  // formula; Expression::kApart when it lies elsewhere.
  std::uint8_t nameLength = 0;
  std::uint8_t nameGap = 0;
};

struct HostModel::Other : Object {
  explicit Other(int type) : Object(ObjectKind::other), type(type) {}
  int type;  // cycled under it
};

// A large part holds one for each expression: 16 bytes, with what most expressions need in
// place and the rest in a record apart.
struct HostModel::Expression : Object {
  Expression() : Object(ObjectKind::expression) {}
  // A name that does not end shortly before its formula, or is too long for nameLength, a
  // formula too long or a unit numbered too high for the fields here: the expression's name,
  // formula and unit are found through a record in the part's texts.
  static constexpr std::uint8_t kApart = UINT8_MAX;
  static constexpr std::size_t kInPlaceAtMost = UINT16_MAX;  // a formula's length, a unit
  struct Apart {
    const char* name;
    const char* formula;
    std::uint32_t nameLength;
    std::uint32_t formulaLength;
    std::uint32_t unit;
  };
  Apart apart() const {
    Apart record;
    std::memcpy(&record, formulaText, sizeof record);  // the texts keep no alignment
    return record;
  }
  std::string_view formula() const {
    if (nameLength == kApart) {
      Apart record = apart();
      return {record.formula, record.formulaLength};
    }
    return {formulaText, formulaLength};
  }
  // The name as added, which stays the name until a rename.
  std::string_view addedName() const {
    if (nameLength == kApart) {
      Apart record = apart();
      return {record.name, record.nameLength};
    }
    if (nameLength == 0) return {};
    return {formulaText - nameGap - nameLength, nameLength};
  }
  std::uint32_t unitNumber() const { return nameLength == kApart ? apart().unit : unit; }
  std::uint16_t formulaLength = 0;
  std::uint16_t unit = 0;  // in the part's units
  // The formula as added, in the part's texts, or the record apart; its references are
  // rendered from the names they stand for once any name of the part changed.
  const char* formulaText = nullptr;
};

// Objects of each kind stay where they were made, side by side: a tag stands for its object by
// the object's index in the store of its kind.
struct HostModel::Store {
  std::deque<Part> parts;
  Blocks<Expression> expressions;  // a part's names stand for their index here
  std::deque<Other> others;
};

// The names of a part stand for its expressions, by their index in the store, and for the names
// its formulas use that no expression defines, by their index among those, with kUndefined set.
struct HostModel::Part : Object {
  // A name formulas use that no expression defines, and its references, each naming the next.
  struct Undefined {
    std::string_view name;
    std::uint32_t firstSite = kNoSite;
  };
  struct SymbolName {
    std::string_view operator()(std::uint32_t symbol) const {
      return symbol & kUndefined ? part->undefined[symbol & ~kUndefined].name
                                 : part->nameOf((*expressions)[symbol], symbol);
    }
    const Blocks<Expression>* expressions;
    const Part* part;
  };
  using Names = NameIndex<SymbolName>;
  struct Reference {
    std::uint32_t offset;  // in the formula as added
    std::uint32_t length;
    std::uint32_t symbol;
    std::uint32_t nextSite = kNoSite;  // the next reference to the same undefined name
  };
  // The references of the object at a position, in order, among the part's references.
  struct References {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };

  explicit Part(const Blocks<Expression>& expressions)
      : Object(ObjectKind::part), names(SymbolName{&expressions, this}) {}

  // Of the expression at that index in the store.
  std::string_view nameOf(const Expression& named, std::uint32_t index) const {
    return named.renamed ? newNames.find(index)->second : named.addedName();
  }

  tag_t tag = NULL_TAG;
  std::string name;
  TagSequence objects;  // expressions and other objects, in order of creation
  // What UF_MODL_ask_exps_of_part answers: the part's expressions in order, until another tag
  // is appended to the list, which is then held apart.
  std::size_t expressionCount = 0;
  std::optional<std::vector<tag_t>> listedApart;
  Names names;
  std::vector<std::string_view> units{std::string_view()};  // 0: none
  std::unordered_map<std::string_view, std::uint32_t, NameHasher> unitNumbers;
  static constexpr std::size_t kRecentUnits = 16;
  std::array<std::uint32_t, kRecentUnits> recentUnits{};  // 0: none, which no unit matches
  TextPool texts;
  std::shared_ptr<const void> sharedOwner;
  std::string_view sharedText;
  // Of the renamed expressions, by their index in the store.
  std::unordered_map<std::uint32_t, std::string_view> newNames;

  // How the part follows which expression each name in its formulas stands for.
  enum class Tracking {
    // Before the first rename every name stands for the expression it names.
    none,
    // From the first rename on, as long as nothing is added: each name in a formula stands
    // for the expression it named then, which is the one of that name now unless that name
    // is among `renamedFrom`, the names the renamed expressions had then. The names the
    // formulas use are kept as a filter, which a rename's target is tried against, and as
    // each formula's fingerprints, which pick the formulas a search for names reads.
    filtered,
    // The references of every formula are worked out, each name's expression held, and kept
    // up from then on: once an expression is added after a rename, or once too many
    // targets had to be looked for in the formulas.
    resolved,
  };
  Tracking tracking = Tracking::none;
  // Of the names that start with one of these bytes: the filter, asked only about them.
  FirstBytes trackedFirstBytes;
  NameFilter formulaNames;
  FormulaFingerprints formulaFingerprints;
  std::unordered_map<std::string_view, std::uint32_t, NameHasher> renamedFrom;
  std::uint64_t renamedFromLengths = 0;  // bit n: a name of n bytes (63: or more) among them
  int targetsLookedFor = 0;              // in the formulas, while filtered
  std::vector<Undefined> undefined;
  std::vector<Reference> references;
  std::vector<References> referencesAt;  // by position; none past its end
  std::vector<bool> renamedSymbols;      // by symbol: the expressions renamed so far

  // A formula's, name's or unit's text as the part keeps it: a view into the shared text when
  // it lies there, else a copy.
  std::string_view keep(std::string_view text) {
    // An empty text keeps its place too: where a formula is empty, its name lies before it.
    if (text.data() != nullptr && liesInShared(text)) return text;
    return texts.add(text);
  }
  bool liesInShared(std::string_view text) const {
    std::less_equal<const char*> atOrBefore;
    const char* begin = sharedText.data();
    return !sharedText.empty() && atOrBefore(begin, text.data()) &&
           atOrBefore(text.data() + text.size(), begin + sharedText.size());
  }

  // Units are a few bytes long: compared a byte at a time rather than through a call.
  static bool sameShortText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  std::uint32_t unitNumber(std::string_view unit) {
    if (unit.empty()) return 0;
    // A part tends to have few units, which lines take in turn: the number last found for a
    // unit of the same size and end bytes is tried before the unit is hashed.
    std::uint32_t& recent = recentUnits[recentUnitSlot(unit)];
    if (sameShortText(unit, units[recent])) return recent;
    auto known = unitNumbers.find(unit);
    if (known != unitNumbers.end()) return recent = known->second;
    makeRoom(units, 1);
    std::string_view kept = keep(unit);
    auto number = static_cast<std::uint32_t>(units.size());
    unitNumbers.emplace(kept, number);
    units.push_back(kept);
    return recent = number;
  }
  static std::size_t recentUnitSlot(std::string_view unit) {
    auto front = static_cast<unsigned char>(unit.front());
    auto back = static_cast<unsigned char>(unit.back());
    return (7 * unit.size() + 3 * front + back) % kRecentUnits;
  }

  References referencesOf(std::uint32_t position) const {
    return position < referencesAt.size() ? referencesAt[position] : References{};
  }

  static std::uint64_t lengthBit(std::size_t length) {
    return std::uint64_t{1} << std::min<std::size_t>(length, 63);
  }
  // While filtered: the expression a name in a formula stands for when it was renamed since.
  std::optional<std::uint32_t> renamedSymbolOf(std::string_view name) const {
    if (!(renamedFromLengths & lengthBit(name.size()))) return std::nullopt;
    auto found = renamedFrom.find(name);
    if (found == renamedFrom.end()) return std::nullopt;
    return found->second;
  }

  // The symbol a formula's name stands for; a name no expression defines is given one.
  std::uint32_t symbolFor(std::string_view name, std::uint64_t hash) {
    if (auto symbol = names.find(name, hash)) return *symbol;
    makeRoom(undefined, 1);
    names.makeRoom(1);
    auto symbol = static_cast<std::uint32_t>(undefined.size()) | kUndefined;
    undefined.push_back({name});
    names.insertAbsent(symbol, hash);
    return symbol;
  }

  // Each reference from `first` on to an undefined name joins that name's references.
  void linkUndefinedFrom(std::size_t first) {
    for (std::size_t site = first; site < references.size(); ++site) {
      Reference& reference = references[site];
      if (!(reference.symbol & kUndefined)) continue;
      Undefined& named = undefined[reference.symbol & ~kUndefined];
      reference.nextSite = named.firstSite;
      named.firstSite = static_cast<std::uint32_t>(site);
    }
  }

  // Forgets the undefined names from `first` on, made by a resolution that failed.
  void forgetUndefinedFrom(std::size_t first) {
    for (std::size_t i = first; i < undefined.size(); ++i) names.erase(undefined[i].name);
    undefined.resize(first);
  }

  // The references to an undefined name now stand for the expression of that name.
  void define(std::uint32_t undefinedSymbol, std::uint32_t expression, std::uint64_t hash) {
    Undefined& defined = undefined[undefinedSymbol & ~kUndefined];
    names.rebind(defined.name, hash, expression);
    for (std::uint32_t site = defined.firstSite; site != kNoSite;
         site = references[site].nextSite) {
      references[site].symbol = expression;
    }
    defined.firstSite = kNoSite;
  }
};

HostModel::HostModel() : store_(std::make_unique<Store>()) {}
// The members go with their storage; only the arrays handed out are freed by hand.
HostModel::~HostModel() {
  for (void* array : arrays_) std::free(array);
}

void HostModel::reset() {
  for (void* array : arrays_) std::free(array);
  release(tagRuns_);
  release(expressionTagRuns_);
  lastTag_ = NULL_TAG;
  release(store_->parts);
  release(store_->expressions);
  release(store_->others);
  release(parts_);
  displayPart_ = workPart_ = NULL_TAG;
  expressionType_ = kExpressionListType;
  sessionActive_ = initializeLeavesInactive_ = false;
  faultPlan_.reset();
  release(listing_);
  listingOpens_ = modelUpdates_ = invalidFrees_ = 0;
  release(arrays_);
  release(renames_);
  release(refusals_);
  release(spans_);
  renamesMade_.store(0, std::memory_order_relaxed);
  ++generation_;
}

// Inlined where the walks over a part's objects call it: most tags are those of the last run, a
// large part's expressions.
[[gnu::always_inline]] inline HostModel::Object* HostModel::object(tag_t tag) const {
  if (tag == NULL_TAG || tag > lastTag_) return nullptr;
  const TagRun& last = tagRuns_.back();
  if (tag >= last.first && last.kind == ObjectKind::expression) {
    return &store_->expressions[last.indexOf(tag)];
  }
  return objectOfEarlierRun(tag);
}

std::vector<HostModel::TagRun>::const_iterator HostModel::tagRunOf(tag_t tag) const {
  auto startsAfter = [](tag_t wanted, const TagRun& run) { return wanted < run.first; };
  return std::prev(std::upper_bound(tagRuns_.begin(), tagRuns_.end(), tag, startsAfter));
}

HostModel::Object* HostModel::objectOfEarlierRun(tag_t tag) const {
  const TagRun& run = *tagRunOf(tag);
  std::size_t index = run.indexOf(tag);
  switch (run.kind) {
    case ObjectKind::part:
      return &store_->parts[index];
    case ObjectKind::expression:
      return &store_->expressions[index];
    case ObjectKind::other:
      return &store_->others[index];
  }
  return nullptr;
}

// Inlined where the reads of an expression's part or position call it: most tags are those of
// the last run.
[[gnu::always_inline]] inline const HostModel::TagRun& HostModel::runOf(tag_t tag) const {
  return tag >= tagRuns_.back().first ? tagRuns_.back() : *tagRunOf(tag);
}

tag_t HostModel::expressionTagAt(std::uint32_t index) const {
  auto startsAfter = [this](std::uint32_t wanted, std::uint32_t run) {
    return wanted < tagRuns_[run].index;
  };
  const TagRun& run = tagRuns_[*std::prev(
      std::upper_bound(expressionTagRuns_.begin(), expressionTagRuns_.end(), index, startsAfter))];
  return run.tagAt(index);
}

HostModel::Placement HostModel::placementOf(tag_t tag, ObjectKind kind) const {
  if (kind == ObjectKind::part) return {tag, 0};
  const TagRun& run = runOf(tag);
  return {run.part, run.positionOf(tag)};
}

// Where consecutive expressions of a part, from `first` on, lie: worked out from an expression's
// address only where a visit asks.
struct HostModel::Placed {
  const Expression* first;
  tag_t firstTag;
  std::uint32_t firstPosition;
  tag_t tagOf(const Expression& found) const {
    return firstTag + static_cast<tag_t>(&found - first);
  }
  std::uint32_t positionOf(const Expression& found) const {
    return firstPosition + static_cast<std::uint32_t>(&found - first);
  }
};

// Each run of the part's tags is walked through the runs of the session's tags it meets: a run
// of expressions' tags stands for consecutive expressions of the store, read in turn without a
// look-up for each tag.
template <typename Visit>
void HostModel::forEachExpression(const Part& owner, Visit&& visit) const {
  std::uint32_t position = 0;  // of the part's run's first tag
  owner.objects.forEachRun([&](tag_t first, std::size_t count) {
    const tag_t end = first + static_cast<tag_t>(count);
    for (tag_t tag = first; tag != end;) {
      auto run = tagRunOf(tag);
      tag_t runEnd = std::next(run) == tagRuns_.end() ? lastTag_ + 1 : std::next(run)->first;
      tag_t stop = std::min(end, runEnd);
      if (run->kind == ObjectKind::expression) {
        std::size_t begin = run->indexOf(tag);
        std::size_t finish = run->indexOf(stop);
        auto visitEach = [&](const Expression* at, const Expression* last, std::size_t index) {
          if constexpr (std::is_invocable_v<Visit&, const Expression&>) {
            for (; at != last; ++at) visit(*at);
          } else {
            const Placed placed{
                at, run->tagAt(index),
                position + static_cast<std::uint32_t>(index - begin) + (tag - first)};
            for (; at != last; ++at) visit(*at, placed);
          }
        };
        store_->expressions.forEachIn(begin, finish, visitEach);
      }
      tag = stop;
    }
    position += static_cast<std::uint32_t>(count);
  });
}

[[gnu::always_inline]] inline tag_t HostModel::giveTag(ObjectKind kind, std::size_t index,
                                                       tag_t part, std::uint32_t position) {
  tag_t tag = lastTag_ + 1;
  // Each store grows by one object with each tag of its kind, and a part's objects by one with
  // each tag of the part: a tag of the last run's kind and part stands for the object after
  // that run's last, in both.
  if (tagRuns_.empty() || tagRuns_.back().kind != kind || tagRuns_.back().part != part) {
    tagRuns_.push_back({tag, static_cast<std::uint32_t>(index), part, position, kind});
    if (kind == ObjectKind::expression) {
      expressionTagRuns_.push_back(static_cast<std::uint32_t>(tagRuns_.size() - 1));
    }
  }
  lastTag_ = tag;
  return tag;
}

void HostModel::takeBackLastTag() {
  if (tagRuns_.back().first == lastTag_) {
    if (tagRuns_.back().kind == ObjectKind::expression) expressionTagRuns_.pop_back();
    tagRuns_.pop_back();
  }
  --lastTag_;
}

HostModel::Part& HostModel::part(tag_t tag) const {
  Object* found = object(tag);
  if (!found || found->kind != ObjectKind::part) throw std::invalid_argument("not a part tag");
  return static_cast<Part&>(*found);
}

[[noreturn, gnu::cold, gnu::noinline]] static void throwNotAnExpression() {
  throw std::invalid_argument("not an expression tag");
}

// Inlined where the reads of an expression call it, once for each of a part's expressions.
[[gnu::always_inline]] inline HostModel::Expression& HostModel::expression(tag_t tag) const {
  Object* found = object(tag);
  if (!found || found->kind != ObjectKind::expression) throwNotAnExpression();
  return static_cast<Expression&>(*found);
}

tag_t HostModel::addPart(std::string name) {
  makeRoom(tagRuns_, 1);
  makeRoom(parts_, 1);
  Part& added = store_->parts.emplace_back(store_->expressions);
  added.name = std::move(name);
  added.tag = giveTag(ObjectKind::part, store_->parts.size() - 1);
  parts_.push_back(added.tag);
  return added.tag;
}

void HostModel::shareText(tag_t partTag, std::shared_ptr<const void> owner, std::string_view text) {
  Part& owning = part(partTag);
  owning.sharedOwner = std::move(owner);
  owning.sharedText = text;
}

void HostModel::makeRoomForExpressions(Part& owner, std::size_t count) {
  makeRoom(tagRuns_, 1);
  makeRoom(expressionTagRuns_, 1);
  owner.objects.makeRoomForRun();
  if (owner.listedApart) makeRoom(*owner.listedApart, count);
  owner.names.makeRoom(count);
}

tag_t HostModel::addExpression(tag_t partTag, std::string_view name, std::string_view formula,
                               std::string_view unit) {
  Part& owner = part(partTag);
  makeRoomForExpressions(owner, 1);
  return appendExpression(owner, {name, formula, unit}, Part::Names::hashOf(name));
}

tag_t HostModel::addExpressions(tag_t partTag, std::size_t count, const ExpressionTexts& textsOf) {
  Part& owner = part(partTag);
  makeRoomForExpressions(owner, count);
  std::size_t first = store_->expressions.size();
  const tag_t firstTag = lastTag_ + 1;
  std::array<ExpressionText, 256> batch;
  // Hands `add` the texts a batch at a time with the index of the first, until `count` of them
  // or their end.
  auto forEachBatch = [&](auto add) {
    for (std::size_t given = 0; given < count;) {
      std::size_t filled = textsOf(std::span(batch).first(std::min(batch.size(), count - given)));
      if (filled == 0) break;
      add(given, std::span<const ExpressionText>(batch.data(), filled));
      given += filled;
    }
  };
  if (owner.names.size() != 0) {
    forEachBatch([&](std::size_t given, std::span<const ExpressionText> texts) {
      for (std::size_t j = 0; j < texts.size(); ++j) {
        try {
          appendExpression(owner, texts[j], Part::Names::hashOf(texts[j].name));
        } catch (const std::invalid_argument&) {
          throw NameDefinedTwice{given + j};
        }
      }
    });
  } else {
    // A part of no names yet takes all of them into its table at once.
    // The held hashes of the records' names, in the records' order.
    std::vector<std::uint32_t> hashes;
    hashes.reserve(count);
    adviseHugePages(hashes.data(), count * sizeof(std::uint32_t));
    const auto firstValue = static_cast<std::uint32_t>(first);
    // Names the records made so far; answers the index of one defined twice, which is dropped
    // again with the records after it.
    auto nameRecords = [&]() -> std::optional<std::size_t> {
      auto twice = owner.names.fillEmpty(firstValue, hashes);
      if (!twice) return std::nullopt;
      while (store_->expressions.size() > *twice) dropLastRecord(owner);
      hashes.resize(*twice - first);
      owner.names.fillEmpty(firstValue, hashes);
      return *twice - first;
    };
    try {
      forEachBatch([&](std::size_t, std::span<const ExpressionText> texts) {
        for (const ExpressionText& text : texts) {
          hashes.push_back(Part::Names::heldHash(Part::Names::hashOf(text.name)));
        }
        appendRecords(owner, texts);
      });
    } catch (...) {
      // Only the records made are named.
      hashes.resize(store_->expressions.size() - first);
      nameRecords();
      throw;
    }
    if (auto twice = nameRecords()) throw NameDefinedTwice{*twice};
  }
  return store_->expressions.size() == first ? NULL_TAG : firstTag;
}

HostModel::Expression& HostModel::appendRecord(Part& owner, const ExpressionText& text) {
  appendRecords(owner, {&text, 1});
  return store_->expressions[store_->expressions.size() - 1];
}

// A batch's records are made first and then tagged at once: they take consecutive tags of one
// run, so that the tags and the part's list need no work for each.
void HostModel::appendRecords(Part& owner, std::span<const ExpressionText> texts) {
  static_assert(sizeof(Expression) <= 16, "a large part holds one record for each expression");
  const std::size_t first = store_->expressions.size();
  try {
    for (const ExpressionText& text : texts) {
      Expression& added = store_->expressions.emplace_back();
      try {
        fillRecord(owner, added, text);
      } catch (...) {
        store_->expressions.pop_back();
        throw;
      }
    }
  } catch (...) {
    tagRecords(owner, first, store_->expressions.size() - first);
    throw;
  }
  tagRecords(owner, first, texts.size());
}

[[gnu::always_inline]] inline void HostModel::fillRecord(Part& owner, Expression& added,
                                                         const ExpressionText& text) {
  // A loaded part's name and formula lie in its shared text, where they are kept as they stand.
  const bool inShared = owner.liesInShared(text.name) && owner.liesInShared(text.formula);
  std::string_view name = inShared ? text.name : owner.keep(text.name);
  std::string_view formula = inShared ? text.formula : owner.keep(text.formula);
  std::uint32_t unit = owner.unitNumber(text.unit);
  auto nameEnd = reinterpret_cast<std::uintptr_t>(name.data() + name.size());
  auto formulaBegin = reinterpret_cast<std::uintptr_t>(formula.data());
  // (An empty formula kept apart from the file has no place: null, before any name.)
  bool nameNearBefore = name.size() < Expression::kApart && nameEnd <= formulaBegin &&
                        formulaBegin - nameEnd <= UINT8_MAX;
  if ((name.empty() || nameNearBefore) && (formula.size() | unit) <= Expression::kInPlaceAtMost) {
    added.nameLength = static_cast<std::uint8_t>(name.size());
    added.nameGap = static_cast<std::uint8_t>(formulaBegin - nameEnd);  // unread for no name
    added.formulaText = formula.data();
    added.formulaLength = static_cast<std::uint16_t>(formula.size());
    added.unit = static_cast<std::uint16_t>(unit);
  } else {
    Expression::Apart record{name.data(), formula.data(), static_cast<std::uint32_t>(name.size()),
                             static_cast<std::uint32_t>(formula.size()), unit};
    added.formulaText =
        owner.texts.add({reinterpret_cast<const char*>(&record), sizeof record}).data();
    added.nameLength = Expression::kApart;
  }
}

// Nothing allocates here.
void HostModel::tagRecords(Part& owner, std::size_t first, std::size_t count) {
  if (count == 0) return;
  const tag_t firstTag = giveTag(ObjectKind::expression, first, owner.tag,
                                 static_cast<std::uint32_t>(owner.objects.size()));
  // The run the first joined or began holds the others too.
  lastTag_ += static_cast<tag_t>(count - 1);
  owner.objects.pushRun(firstTag, count);
  if (owner.listedApart) {
    for (std::size_t i = 0; i < count; ++i)
      owner.listedApart->push_back(firstTag + static_cast<tag_t>(i));
  }
  owner.expressionCount += count;
}

void HostModel::dropLastRecord(Part& owner) {
  takeBackLastTag();
  owner.objects.pop_back();
  if (owner.listedApart) owner.listedApart->pop_back();
  --owner.expressionCount;
  store_->expressions.pop_back();
}

tag_t HostModel::appendExpression(Part& owner, const ExpressionText& text, std::uint64_t nameHash) {
  auto named = owner.names.find(text.name, nameHash);
  if (named && !(*named & kUndefined)) {
    throw std::invalid_argument("the part already has an expression named " +
                                std::string(text.name));
  }
  // What is added after a rename takes the references to its name: they are worked out first.
  if (owner.tracking == Part::Tracking::filtered) {
    resolveReferences(owner);
    named = owner.names.find(text.name, nameHash);
  }
  Expression& added = appendRecord(owner, text);
  auto index = static_cast<std::uint32_t>(store_->expressions.size() - 1);
  const tag_t tag = lastTag_;
  if (owner.tracking == Part::Tracking::resolved) {
    try {
      resolveReferencesOf(owner, added, static_cast<std::uint32_t>(owner.objects.size() - 1));
    } catch (...) {
      dropLastRecord(owner);
      throw;
    }
    // The formula may name the expression itself.
    named = owner.names.find(text.name, nameHash);
  }
  // Nothing allocates from here on.
  if (named) {
    owner.define(*named, index, nameHash);
  } else {
    owner.names.insertAbsent(index, nameHash);
  }
  return tag;
}

void HostModel::resolveReferences(Part& owner) {
  if (owner.tracking == Part::Tracking::resolved) return;
  // Each name of the formulas passes through stages a few names apart before it is looked up:
  // its slot in the table, the expression the slot names, then that expression's name are
  // brought into the cache while the names before it are looked up.
  constexpr std::size_t kStage = 8;
  struct Pending {
    std::string_view name;
    std::uint64_t hash;
    std::uint32_t offset;
    const Expression* likely;  // the expression its slot names, if any
  };
  std::array<Pending, 4 * kStage> ahead;
  std::size_t named = 0;  // names met so far in the part's formulas
  std::size_t resolved = 0;
  auto pending = [&](std::size_t stagesBack) -> Pending& {
    return ahead[(named - 1 - stagesBack * kStage) % ahead.size()];
  };
  auto prefetchExpression = [&](Pending& next) {
    auto symbol = owner.names.likely(next.hash);
    next.likely = symbol && !(*symbol & kUndefined) ? &store_->expressions[*symbol] : nullptr;
    if (next.likely) __builtin_prefetch(next.likely);
  };
  auto prefetchName = [](const Pending& next) {
    if (next.likely) __builtin_prefetch(next.likely->addedName().data());
  };
  // Each name stands for the expression it named at the first rename.
  auto resolveOne = [&] {
    const Pending& next = ahead[resolved++ % ahead.size()];
    auto renamed = owner.renamedSymbolOf(next.name);
    owner.references.push_back({next.offset, static_cast<std::uint32_t>(next.name.size()),
                                renamed ? *renamed : owner.symbolFor(next.name, next.hash)});
  };
  try {
    owner.referencesAt.resize(owner.objects.size());
    forEachExpression(owner, [&](const Expression& found, const Placed& placed) {
      std::string_view formula = found.formula();
      findReferences(formula, spans_);
      owner.referencesAt[placed.positionOf(found)] = {static_cast<std::uint32_t>(named),
                                                      static_cast<std::uint32_t>(spans_.size())};
      for (const ReferenceSpan& span : spans_) {
        std::string_view name = formula.substr(span.offset, span.length);
        std::uint64_t hash = Part::Names::hashOf(name);
        owner.names.prefetch(hash);
        ahead[named++ % ahead.size()] = {name, hash, static_cast<std::uint32_t>(span.offset),
                                         nullptr};
        if (named > kStage) prefetchExpression(pending(1));
        if (named > 2 * kStage) prefetchName(pending(2));
        if (named > 3 * kStage) resolveOne();
      }
    });
    while (resolved < named) resolveOne();
  } catch (...) {
    owner.forgetUndefinedFrom(0);
    release(owner.references);
    release(owner.referencesAt);
    throw;
  }
  owner.linkUndefinedFrom(0);
  owner.tracking = Part::Tracking::resolved;
  owner.formulaNames = {};
  owner.formulaFingerprints = {};
}

HostModel::FirstBytes HostModel::firstBytesOf(std::initializer_list<std::string_view> names) {
  FirstBytes bytes;
  for (std::string_view name : names) {
    if (!name.empty()) bytes.set(static_cast<unsigned char>(name.front()));
  }
  return bytes;
}

void HostModel::startTracking(Part& owner, const FirstBytes& needed) {
  if (owner.tracking == Part::Tracking::resolved) return;
  const bool again = owner.tracking == Part::Tracking::filtered;
  if (again && (needed & ~owner.trackedFirstBytes).none()) return;
  // A rename whose names start with a byte the scan passed over: every name is taken this time,
  // so that no later rename needs another scan.
  const FirstBytes tracked = again ? FirstBytes().set() : needed;
  auto takes = [&tracked](char first) { return tracked[static_cast<unsigned char>(first)]; };
  // Made apart and handed over whole: a walk that fails leaves the part as it was.
  NameFilter filter;
  FormulaFingerprints fingerprints;
  // The filter is sized for the names taken of formulas spread through the part, and at
  // least for one name in sixteen formulas, which a sample of rarer names may not meet; the
  // fingerprints' room, which takes pages only as it is written, for three names a formula.
  // A part whose other formulas hold many more names has a filter that says "perhaps" more
  // often: each "perhaps" is checked, and after a few the references are worked out whole.
  constexpr std::size_t kSampled = 1024;
  const std::size_t objects = owner.objects.size();
  const std::size_t sampled = std::min(objects, kSampled);
  std::size_t sampledExpressions = 0;
  std::size_t sampledNames = 0;
  for (std::size_t i = 0; i < sampled; ++i) {
    tag_t tag = owner.objects[i * objects / sampled];
    if (runOf(tag).kind != ObjectKind::expression) continue;
    ++sampledExpressions;
    std::string_view formula = expression(tag).formula();
    forEachReference(formula, [&](std::size_t offset, std::size_t) {
      if (takes(formula[offset])) ++sampledNames;
      return true;
    });
  }
  // Never more than three names a formula, as many as the fingerprints make room for.
  const std::size_t room = 3 * owner.expressionCount + 1;
  const std::uint64_t estimated =
      sampledExpressions == 0
          ? 0
          : std::uint64_t{sampledNames} * owner.expressionCount / sampledExpressions;
  filter.makeRoomFor(static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(estimated, owner.expressionCount / 16), room)));
  fingerprints.makeRoomFor(room);
  // Each name's block is brought into the cache some names before the name is added to it.
  constexpr std::size_t kAhead = 16;
  // The places start nowhere, so that every name adds the one kAhead before it.
  std::array<NameFilter::Place, kAhead> ahead;
  ahead.fill(filter.nowhere());
  unsigned hashed = 0;  // modulo 2^N, which kAhead divides
  forEachExpression(owner, [&](const Expression& found) {
    // Inlined into each of the scan's readers, which call it for every name taken.
    auto onName = [&](std::size_t, std::size_t, std::uint64_t hash) __attribute__((always_inline)) {
      fingerprints.add(hash);
      NameFilter::Place& place = ahead[hashed++ % kAhead];
      NameFilter::add(place);
      place = filter.placeOf(hash);
    };
    forEachHashedReference(found.formula(), takes, onName);
    fingerprints.endFormula();
  });
  for (const NameFilter::Place& place : ahead) NameFilter::add(place);
  owner.formulaNames = std::move(filter);
  owner.formulaFingerprints = std::move(fingerprints);
  owner.trackedFirstBytes = tracked;
  owner.tracking = Part::Tracking::filtered;
}

template <typename Selects, typename Visit>
void HostModel::forEachFormulaSelected(const Part& owner, Selects&& selects, Visit&& visit) const {
  const FormulaFingerprints::Fingerprint* at = owner.formulaFingerprints.begin();
  forEachExpression(owner, [&](const Expression& found, const Placed& placed) {
    if (FormulaFingerprints::anyOf(at, selects)) visit(found, placed);
  });
}

bool HostModel::formulasUse(const Part& owner, std::string_view name) const {
  FormulaFingerprints::Fingerprint wanted = FormulaFingerprints::of(NameFilter::hashOf(name));
  bool used = false;
  forEachFormulaSelected(
      owner,
      [wanted](FormulaFingerprints::Fingerprint fingerprint) { return fingerprint == wanted; },
      [&](const Expression& found, const Placed&) {
        if (used) return;
        std::string_view formula = found.formula();
        if (formula.find(name) == std::string_view::npos) return;
        used = !forEachReference(formula, [&](std::size_t offset, std::size_t length) {
          return formula.substr(offset, length) != name;
        });
      });
  return used;
}

void HostModel::resolveReferencesOf(Part& owner, const Expression& source, std::uint32_t position) {
  std::string_view formula = source.formula();
  findReferences(formula, spans_);
  std::size_t first = owner.references.size();
  std::size_t undefinedBefore = owner.undefined.size();
  try {
    makeRoom(owner.references, spans_.size());
    if (owner.referencesAt.size() <= position) {
      makeRoom(owner.referencesAt, position + 1 - owner.referencesAt.size());
      owner.referencesAt.resize(position + 1);
    }
    for (const ReferenceSpan& span : spans_) {
      std::string_view name = formula.substr(span.offset, span.length);
      owner.references.push_back({static_cast<std::uint32_t>(span.offset),
                                  static_cast<std::uint32_t>(span.length),
                                  owner.symbolFor(name, Part::Names::hashOf(name))});
    }
    // The names made may have taken the room made for the expression's own.
    owner.names.makeRoom(1);
  } catch (...) {
    owner.forgetUndefinedFrom(undefinedBefore);
    owner.references.resize(first);
    throw;
  }
  // Nothing allocates from here on.
  owner.linkUndefinedFrom(first);
  owner.referencesAt[position] = {static_cast<std::uint32_t>(first),
                                  static_cast<std::uint32_t>(spans_.size())};
}

tag_t HostModel::addObject(tag_t partTag, int type) {
  Part& owner = part(partTag);
  makeRoom(tagRuns_, 1);
  owner.objects.makeRoomForRun();
  store_->others.emplace_back(type);
  tag_t tag = giveTag(ObjectKind::other, store_->others.size() - 1, partTag,
                      static_cast<std::uint32_t>(owner.objects.size()));
  owner.objects.push_back(tag);
  return tag;
}

void HostModel::appendToExpressionList(tag_t partTag, tag_t objectTag) {
  Part& owner = part(partTag);
  if (!owner.listedApart) {
    std::vector<tag_t> listed = expressionsOf(partTag);
    makeRoom(listed, 1);
    owner.listedApart = std::move(listed);
  }
  owner.listedApart->push_back(objectTag);
}

void HostModel::setLocked(tag_t tag, bool locked) { expression(tag).locked = locked; }

std::optional<tag_t> HostModel::findPart(std::string_view name) const {
  for (tag_t tag : parts_) {
    if (part(tag).name == name) return tag;
  }
  return std::nullopt;
}

const std::string& HostModel::partName(tag_t tag) const { return part(tag).name; }

// When the part holds nothing but expressions, its objects' tags are copied as they stand,
// with no look at each object.
template <typename Output>
void HostModel::copyExpressionTags(const Part& owner, Output out) const {
  if (owner.objects.size() == owner.expressionCount) {
    std::copy(owner.objects.begin(), owner.objects.end(), out);
    return;
  }
  std::copy_if(owner.objects.begin(), owner.objects.end(), out,
               [this](tag_t tag) { return object(tag)->kind == ObjectKind::expression; });
}

std::vector<tag_t> HostModel::expressionsOf(tag_t partTag) const {
  const Part& owner = part(partTag);
  std::vector<tag_t> expressions(owner.expressionCount);
  copyExpressionTags(owner, expressions.begin());
  return expressions;
}

std::size_t HostModel::expressionCountOf(tag_t partTag) const {
  return part(partTag).expressionCount;
}

std::optional<tag_t> HostModel::findExpression(tag_t partTag, std::string_view name) const {
  auto found = part(partTag).names.find(name);
  if (!found || (*found & kUndefined)) return std::nullopt;
  return expressionTagAt(*found);
}

std::string_view HostModel::expressionName(tag_t tag) const { return nameOf(tag, expression(tag)); }

std::string_view HostModel::nameOf(tag_t tag, const Expression& named) const {
  // Only a renamed expression's name is held by its part.
  if (!named.renamed) return named.addedName();
  const TagRun& run = runOf(tag);
  return part(run.part).nameOf(named, run.indexOf(tag));
}

std::string HostModel::expressionFormula(tag_t tag) const {
  std::string text;
  appendFormula(tag, text);
  return text;
}

void HostModel::appendFormula(tag_t tag, std::string& text) const {
  const Expression& source = expression(tag);
  const TagRun& run = runOf(tag);
  const Part& owner = part(run.part);
  std::string_view formula = source.formula();
  if (owner.tracking == Part::Tracking::filtered) {
    if (owner.renamedFrom.empty()) {
      text.append(formula);
      return;
    }
    std::size_t copied = 0;
    forEachReference(formula, [&](std::size_t offset, std::size_t length) {
      auto renamed = owner.renamedSymbolOf(formula.substr(offset, length));
      if (!renamed) return true;
      text.append(formula.substr(copied, offset - copied));
      text.append(owner.names.nameOf(*renamed));
      copied = offset + length;
      return true;
    });
    text.append(formula.substr(copied));
    return;
  }
  // Until the part's first rename every reference stands as it was added.
  Part::References references = owner.referencesOf(run.positionOf(tag));
  std::size_t copied = 0;
  for (std::uint32_t i = 0; i < references.count; ++i) {
    const Part::Reference& reference = owner.references[references.first + i];
    text.append(formula.substr(copied, reference.offset - copied));
    text.append(owner.names.nameOf(reference.symbol));
    copied = reference.offset + reference.length;
  }
  text.append(formula.substr(copied));
}

std::string_view HostModel::addedName(tag_t tag) const { return expression(tag).addedName(); }

std::string_view HostModel::addedFormula(tag_t tag) const { return expression(tag).formula(); }

std::vector<tag_t> HostModel::changedExpressions(tag_t partTag) const {
  const Part& owner = part(partTag);
  std::vector<tag_t> changed;
  if (owner.renamedSymbols.empty()) return changed;
  if (owner.tracking == Part::Tracking::filtered) {
    // The names the renamed expressions had are looked for in the formulas whose fingerprints
    // hold one of theirs. Only those the formulas' names may hold are looked for; when none
    // are, no formula needs to be read.
    FingerprintSet renamedNames;
    bool formulasMayNameRenamed = false;
    for (const auto& renamedFrom : owner.renamedFrom) {
      std::uint64_t hash = NameFilter::hashOf(renamedFrom.first);
      if (!owner.formulaNames.mayHold(hash)) continue;
      renamedNames.add(FormulaFingerprints::of(hash));
      formulasMayNameRenamed = true;
    }
    auto namesRenamed = [&](std::string_view formula) {
      return !forEachReference(formula, [&](std::size_t offset, std::size_t length) {
        std::string_view name = formula.substr(offset, length);
        return !(owner.renamedFromLengths & Part::lengthBit(length)) ||
               !renamedNames.has(FormulaFingerprints::of(NameFilter::hashOf(name))) ||
               !owner.renamedSymbolOf(name).has_value();
      });
    };
    if (formulasMayNameRenamed) {
      forEachFormulaSelected(
          owner,
          [&](FormulaFingerprints::Fingerprint fingerprint) {
            return renamedNames.has(fingerprint);
          },
          [&](const Expression& found, const Placed& placed) {
            if (!found.renamed && namesRenamed(found.formula())) {
              changed.push_back(placed.tagOf(found));
            }
          });
    }
    // The renamed expressions join them in the part's order, which is that of their tags.
    auto naming = static_cast<std::ptrdiff_t>(changed.size());
    for (const auto& renamed : owner.newNames) changed.push_back(expressionTagAt(renamed.first));
    std::sort(changed.begin() + naming, changed.end());
    std::inplace_merge(changed.begin(), changed.begin() + naming, changed.end());
    return changed;
  }
  auto renamedSymbol = [&](std::uint32_t symbol) {
    return !(symbol & kUndefined) && symbol < owner.renamedSymbols.size() &&
           owner.renamedSymbols[symbol];
  };
  forEachExpression(owner, [&](const Expression& found, const Placed& placed) {
    if (found.renamed) {
      changed.push_back(placed.tagOf(found));
    } else {
      Part::References references = owner.referencesOf(placed.positionOf(found));
      const Part::Reference* first = owner.references.data() + references.first;
      if (std::any_of(first, first + references.count,
                      [&](const auto& reference) { return renamedSymbol(reference.symbol); })) {
        changed.push_back(placed.tagOf(found));
      }
    }
  });
  return changed;
}

std::string_view HostModel::expressionUnit(tag_t tag) const {
  const Expression& united = expression(tag);
  return part(runOf(tag).part).units[united.unitNumber()];
}

std::optional<ObjectKind> HostModel::kindOf(tag_t tag) const {
  Object* found = object(tag);
  if (!found) return std::nullopt;
  return found->kind;
}

std::optional<ObjectKind> HostModel::kindOf(tag_t tag, std::string_view& name) const {
  Object* found = object(tag);
  if (!found) return std::nullopt;
  if (found->kind == ObjectKind::expression) {
    name = nameOf(tag, static_cast<const Expression&>(*found));
  }
  return found->kind;
}

std::size_t HostModel::expressionNames(tag_t first, std::span<std::string_view> names) const {
  if (first == NULL_TAG || first > lastTag_ || names.empty()) return 0;
  auto run = tagRunOf(first);
  if (run->kind != ObjectKind::expression) return 0;
  tag_t runEnd = std::next(run) == tagRuns_.end() ? lastTag_ + 1 : std::next(run)->first;
  std::size_t count = std::min<std::size_t>(names.size(), runEnd - first);
  std::size_t begin = run->indexOf(first);
  const Part* owner = nullptr;  // looked up only for a renamed expression
  store_->expressions.forEachIn(
      begin, begin + count, [&](const Expression* at, const Expression* last, std::size_t index) {
        for (; at != last; ++at, ++index) {
          if (!at->renamed) [[likely]] {
            names[index - begin] = at->addedName();
            continue;
          }
          if (!owner) owner = &part(run->part);
          names[index - begin] = owner->nameOf(*at, static_cast<std::uint32_t>(index));
        }
      });
  return count;
}

tag_t HostModel::owningPart(tag_t tag) const {
  Object* found = object(tag);
  return found ? placementOf(tag, found->kind).part : NULL_TAG;
}

bool HostModel::initialize() {
  if (!initializeLeavesInactive_) sessionActive_ = true;
  return sessionActive_;
}

int HostModel::askExpressionList(tag_t partTag, int* count, tag_t** tags) {
  *count = 0;
  *tags = nullptr;
  Object* found = object(partTag);
  if (!found || found->kind != ObjectKind::part) return kErrorNotAPart;
  const Part& owner = static_cast<Part&>(*found);
  std::size_t size = owner.listedApart ? owner.listedApart->size() : owner.expressionCount;
  if (size == 0) return 0;
  auto* array = static_cast<tag_t*>(std::malloc(size * sizeof(tag_t)));
  if (!array) return kErrorNoMemory;
  adviseHugePages(array, size * sizeof(tag_t));
  if (owner.listedApart) {
    std::copy(owner.listedApart->begin(), owner.listedApart->end(), array);
  } else {
    copyExpressionTags(owner, array);
  }
  try {
    arrays_.insert(array);
  } catch (const std::bad_alloc&) {
    std::free(array);
    return kErrorNoMemory;
  }
  *count = static_cast<int>(size);
  *tags = array;
  return 0;
}

void HostModel::freeArray(void* data) {
  if (!data) return;
  if (arrays_.erase(data)) {
    std::free(data);
  } else {
    ++invalidFrees_;
  }
}

int HostModel::cycleObjects(tag_t partTag, int type, tag_t* objectTag) const {
  Object* found = object(partTag);
  if (!found || found->kind != ObjectKind::part) return kErrorNotAPart;
  const Part& owner = static_cast<Part&>(*found);
  std::size_t next = 0;
  if (*objectTag != NULL_TAG) {
    Object* from = object(*objectTag);
    if (!from || from->kind == ObjectKind::part) return kErrorNotAPart;
    Placement placed = placementOf(*objectTag, from->kind);
    if (placed.part != partTag) return kErrorNotAPart;
    next = placed.position + 1;
  }
  for (; next < owner.objects.size(); ++next) {
    tag_t candidateTag = owner.objects[next];
    const Object& candidate = *object(candidateTag);
    int candidateType = candidate.kind == ObjectKind::expression
                            ? expressionType_
                            : static_cast<const Other&>(candidate).type;
    if (candidateType == type) {
      *objectTag = candidateTag;
      return 0;
    }
  }
  *objectTag = NULL_TAG;
  return 0;
}

void HostModel::rename(tag_t tag, const std::string& name) {
  Expression& renamed = expression(tag);
  const TagRun& run = runOf(tag);
  const tag_t partTag = run.part;
  const std::uint32_t index = run.indexOf(tag);
  Part& owner = part(partTag);
  const std::string oldName(owner.nameOf(renamed, index));
  auto refuse = [&](int code, const std::string& why) {
    throw RenameRefused{code, "cannot rename " + oldName + " to " + name + ": " + why};
  };
  if (renamed.locked) refuse(kErrorLocked, "the expression is locked");
  if (!isValidExpressionName(name)) refuse(kErrorInvalidName, "not a valid expression name");
  if (name == oldName) return;
  if (findExpression(partTag, name)) {
    refuse(kErrorNameInUse, "part " + owner.name + " already has an expression of that name");
  }
  // Formulas that name an undefined name would silently start to mean the renamed expression.
  auto refuseReferenced = [&] {
    refuse(kErrorNameReferenced,
           "formulas of part " + owner.name + " name " + name +
               ", which no expression defines; the rename would bind them to " + oldName);
  };
  // The filter is asked about the target, and the save about the name the expression was
  // added with.
  startTracking(owner, firstBytesOf({name, renamed.addedName()}));
  if (owner.tracking == Part::Tracking::filtered && !owner.renamedSymbolOf(name) &&
      owner.formulaNames.mayHold(NameFilter::hashOf(name))) {
    // A part whose formulas hold many names that rename targets take is worked out whole.
    constexpr int kTargetsLookedForAtMost = 4;
    if (++owner.targetsLookedFor > kTargetsLookedForAtMost) {
      resolveReferences(owner);
    } else if (formulasUse(owner, name)) {
      refuseReferenced();
    }
  }
  if (owner.names.find(name)) refuseReferenced();

  // Whatever allocates comes first: a host that runs out of memory leaves the part as it was.
  std::uint32_t symbol = *owner.names.find(oldName);
  Rename record{oldName, name};
  HeldName* holder = nameHolderOf_ ? nameHolderOf_(tag) : nullptr;
  std::string_view newName = owner.texts.add(name);
  std::string_view& heldName = owner.newNames[index];
  makeRoom(renames_, 1);
  // The new name takes the slot the old one leaves: the table needs no more room.
  if (owner.renamedSymbols.size() <= symbol)
    owner.renamedSymbols.resize(store_->expressions.size());
  // While filtered, the formulas' names of the expression are its name as added.
  bool keepsNameAsAdded = owner.tracking == Part::Tracking::filtered && !renamed.renamed;
  if (keepsNameAsAdded) owner.renamedFrom.emplace(renamed.addedName(), symbol);

  renames_.push_back(std::move(record));
  owner.renamedSymbols[symbol] = true;
  if (keepsNameAsAdded) owner.renamedFromLengths |= Part::lengthBit(oldName.size());
  owner.names.erase(oldName);
  heldName = newName;
  renamed.renamed = true;
  owner.names.insertAbsent(symbol, Part::Names::hashOf(newName));
  if (holder) holder->assign(newName);
  renamesMade_.fetch_add(1, std::memory_order_relaxed);
}

void HostModel::recordRefusal(tag_t tag, const std::string& target, const std::string& reason) {
  refusals_.push_back({std::string(expressionName(tag)), target, reason});
}

HostModel& hostModel() {
  static HostModel model;
  return model;
}

}  // namespace standin
