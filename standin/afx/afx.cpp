// The class library stand-in: string class, message box and per-module state.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "afx.h"
#include "afx_standin.h"
#include "name_hash.h"
#include "word_bits.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// --- CStringT<char> ---------------------------------------------------------------------

namespace {

// The longest text a std::string of libstdc++ holds without a block of its own.
constexpr std::size_t kShortText = 15;

// A text as short as a name up to its first NUL: read in two words, none of their loads
// outside it, looked through for a zero byte in them and copied whole from them, a few moves
// where calls of memcpy and memchr would cost more than the bytes. One string returned, which is
// made where the caller wants it rather than moved.
std::string shortTextUpToNul(const std::string& text) {
  const std::size_t size = text.size();
  std::uint64_t words[2] = {};
  if (size >= 8) {
    std::memcpy(&words[0], text.data(), sizeof words[0]);
    words[1] = standin::lastBytes(text, 8);
  } else {
    words[0] = standin::lastBytes(text, 0);
  }
  // Marks a word's zero bytes by their top bits; the lowest mark is always a zero byte.
  auto zeros = [](std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    return (word - kOnes) & ~word & (kOnes << 7);
  };
  std::size_t length = size;
  if (std::uint64_t first = zeros(words[0])) {
    length = std::min(length, static_cast<std::size_t>(standin::trailingZeros(first) / 8));
  } else if (std::uint64_t second = zeros(words[1])) {
    length = std::min(length, 8 + static_cast<std::size_t>(standin::trailingZeros(second) / 8));
  }
  // Stored from the words as they are: read back from a copy of them, bytes that two stores
  // wrote would wait until both had reached the cache.
  std::string copied(kShortText, '\0');
  std::memcpy(copied.data(), &words[0], sizeof words[0]);
  std::memcpy(copied.data() + sizeof words[0], &words[1], kShortText - sizeof words[0]);
  copied.erase(length);
  return copied;
}

// A longer one: copied whole, then cut at a NUL if one is found.
[[gnu::noinline]] std::string longTextUpToNul(const std::string& text) {
  std::string copied(text);
  std::size_t nul = copied.find('\0');
  if (nul != std::string::npos) copied.erase(nul);
  return copied;
}

}  // namespace

CStringT<char>::CStringT() = default;
CStringT<char>::CStringT(const char* text) : text_(text ? text : "") {}
// The text up to its first NUL, as its C string would give it.
CStringT<char>::CStringT(const std::string& text)
    : text_(text.size() <= kShortText ? shortTextUpToNul(text) : longTextUpToNul(text)) {}
CStringT<char>::CStringT(const CStringT& other) = default;
CStringT<char>& CStringT<char>::operator=(const CStringT& other) = default;
CStringT<char>::~CStringT() = default;

void CStringT<char>::Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list measuring;
  va_copy(measuring, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length < 0) {
    va_end(arguments);
    text_.clear();
    return;
  }
  std::string formatted(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(formatted.data(), formatted.size(), format, arguments);
  va_end(arguments);
  formatted.pop_back();
  text_ = std::move(formatted);
}

namespace {

// ASCII letters folded to lower case, every other byte as it is: the locale has no say.
constexpr std::array<unsigned char, 256> kAsciiLower = [] {
  std::array<unsigned char, 256> lower{};
  for (int c = 0; c < 256; ++c) {
    lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return lower;
}();

}  // namespace

int CStringT<char>::CompareNoCase(const char* other) const {
  const unsigned char* left = reinterpret_cast<const unsigned char*>(text_.c_str());
  const unsigned char* right = reinterpret_cast<const unsigned char*>(other ? other : "");
  // Bytes that are equal need no folding; names mostly differ within their first bytes.
  for (;; ++left, ++right) {
    if (*left == *right) {
      if (*left == 0) return 0;
      continue;
    }
    int difference = kAsciiLower[*left] - kAsciiLower[*right];
    if (difference != 0) return difference;
  }
}

int CStringT<char>::GetLength() const { return static_cast<int>(text_.size()); }
char CStringT<char>::GetAt(int index) const { return text_.at(static_cast<std::size_t>(index)); }
char CStringT<char>::operator[](int index) const { return GetAt(index); }
const char* CStringT<char>::GetString() const { return text_.c_str(); }
CStringT<char>::operator const char*() const { return text_.c_str(); }

// --- Module state -----------------------------------------------------------------------

namespace {

thread_local AFX_MODULE_STATE* currentState = nullptr;

std::string moduleFileOf(const void* address) {
#if defined(_WIN32)
  HMODULE module = nullptr;
  char path[MAX_PATH] = {};
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module)) {
    GetModuleFileNameA(module, path, MAX_PATH);
  }
  return path;
#else
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname) return info.dli_fname;
  return {};
#endif
}

}  // namespace

AFX_MODULE_STATE::AFX_MODULE_STATE(const void* addressInModule) {
  std::string stem = std::filesystem::path(moduleFileOf(addressInModule)).stem().string();
  if (stem.rfind("lib", 0) == 0 && stem.size() > 3) stem.erase(0, 3);
  moduleName_ = stem;
}
AFX_MODULE_STATE::~AFX_MODULE_STATE() {
  if (currentState == this) currentState = nullptr;
}
const char* AFX_MODULE_STATE::moduleName() const { return moduleName_.c_str(); }

AFX_MODULE_STATE* AfxGetModuleState() { return currentState; }

AFX_MAINTAIN_STATE2::AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* state) : previous_(currentState) {
  currentState = state;
}
AFX_MAINTAIN_STATE2::~AFX_MAINTAIN_STATE2() { currentState = previous_; }

// --- Message box ------------------------------------------------------------------------

namespace {

std::vector<standin::afx::MessageBoxShown>& messageBoxesShown() {
  static std::vector<standin::afx::MessageBoxShown> shown;
  return shown;
}

}  // namespace

// The user's answer is always OK; the box is recorded with the module whose state was current.
int AfxMessageBox(const char* text, unsigned type, unsigned helpContext) {
  AFX_MODULE_STATE* current = AfxGetModuleState();
  messageBoxesShown().push_back(
      {text ? text : "", type, helpContext, current ? current->moduleName() : ""});
  return IDOK;
}

namespace standin::afx {

const std::vector<MessageBoxShown>& messageBoxes() { return messageBoxesShown(); }

void reset() { std::vector<MessageBoxShown>().swap(messageBoxesShown()); }

}  // namespace standin::afx
