// A hash set of names kept elsewhere, each stored as its index there: a slot takes 12 bytes
// however long the name, so that large parts keep their tables small.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <tsl/robin_set.h>

namespace standin {

// NameOf: a callable answering the std::string_view name of an index.
template <typename NameOf>
class NameIndex {
 public:
  explicit NameIndex(NameOf nameOf) : indices_(0, Hash{nameOf}, Equal{nameOf}) {
    indices_.max_load_factor(kLoadFactor);
  }

  std::optional<std::uint32_t> find(std::string_view name) const {
    auto found = indices_.find(name);
    if (found == indices_.end()) return std::nullopt;
    return *found;
  }
  // Adds the index unless its name is held already; answers the index holding the name and
  // whether it was added.
  std::pair<std::uint32_t, bool> insert(std::uint32_t index) {
    auto [at, inserted] = indices_.insert(index);
    return {*at, inserted};
  }
  // Forgets the name; called while the name behind its index is still that name.
  void erase(std::string_view name) { indices_.erase(name); }

  // Room for `more` names, so that adding them cannot fail midway. The room at least doubles,
  // so that adding names one at a time takes linear time in all; erasing never shrinks it.
  void makeRoom(std::size_t more) {
    std::size_t needed = indices_.size() + more;
    if (static_cast<float>(needed) >
        indices_.max_load_factor() * static_cast<float>(indices_.bucket_count())) {
      indices_.reserve(std::max(needed, 2 * indices_.size()));
    }
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>()(name);
    }
    std::size_t operator()(std::uint32_t index) const { return (*this)(nameOf(index)); }
    NameOf nameOf;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
      return a == b || nameOf(a) == nameOf(b);
    }
    bool operator()(std::uint32_t index, std::string_view name) const {
      return nameOf(index) == name;
    }
    bool operator()(std::string_view name, std::uint32_t index) const {
      return nameOf(index) == name;
    }
    NameOf nameOf;
  };
  // Fuller than the default half, with a prime number of slots rather than a power of two: a
  // large part's table takes half the memory and more of it stays in the cache.
  static constexpr float kLoadFactor = 0.8f;
  // The hashes are stored, so that growing the table does not read the names again.
  tsl::robin_set<std::uint32_t, Hash, Equal, std::allocator<std::uint32_t>, true,
                 tsl::rh::prime_growth_policy>
      indices_;
};

}  // namespace standin
