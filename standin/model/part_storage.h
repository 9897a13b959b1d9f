// The storage of a part's texts and records: texts copied into large blocks, objects side by
// side in blocks of huge pages, and tags held as runs of consecutive tags.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "huge_pages.h"
#include "uf.h"

namespace standin {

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

}  // namespace standin
