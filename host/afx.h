// The pieces of the class library the user function uses: its string class, the modal
// message box and the per-module state.
#pragma once

#include <string>

#include "host_export.h"

template <typename BaseType>
class CStringT;

// 8-bit string. Indexing is by byte.
template <>
class AFX_API CStringT<char> {
 public:
  CStringT();
  CStringT(const char* text);         // NOLINT(google-explicit-constructor): as the class library
  CStringT(const std::string& text);  // NOLINT(google-explicit-constructor)
  CStringT(const CStringT& other);
  CStringT& operator=(const CStringT& other);
  ~CStringT();

  void Format(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Compares the whole strings without regard to ASCII letter case: <0, 0 or >0.
  int CompareNoCase(const char* other) const;
  int GetLength() const;
  char GetAt(int index) const;
  char operator[](int index) const;
  const char* GetString() const;
  operator const char*() const;  // NOLINT(google-explicit-constructor)

 private:
  std::string text_;
};

using CStringA = CStringT<char>;
using CString = CStringA;

// Message box types and results.
enum : unsigned { MB_OK = 0 };
enum : int { IDOK = 1 };

// Shows a modal message box and returns when the user has closed it.
AFX_API int AfxMessageBox(const char* text, unsigned type = MB_OK, unsigned helpContext = 0);

// The class library's state of one module (the program or one of its libraries).
class AFX_API AFX_MODULE_STATE {
 public:
  explicit AFX_MODULE_STATE(const void* addressInModule);
  ~AFX_MODULE_STATE();
  AFX_MODULE_STATE(const AFX_MODULE_STATE&) = delete;
  AFX_MODULE_STATE& operator=(const AFX_MODULE_STATE&) = delete;

  const char* moduleName() const;  // the module's file name without folder and extension

 private:
  std::string moduleName_;
};

// The state current on the calling thread; null before any module made one current.
AFX_API AFX_MODULE_STATE* AfxGetModuleState();

// This module's own state, set up when the module is loaded. Every module that uses the
// class library links its own copy of this function.
AFX_MODULE_STATE* AfxGetStaticModuleState();

// Makes a module's state current for the life of the guard and restores the previous one.
class AFX_API AFX_MAINTAIN_STATE2 {
 public:
  explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* state);
  ~AFX_MAINTAIN_STATE2();
  AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2&) = delete;
  AFX_MAINTAIN_STATE2& operator=(const AFX_MAINTAIN_STATE2&) = delete;

 private:
  AFX_MODULE_STATE* previous_;
};
