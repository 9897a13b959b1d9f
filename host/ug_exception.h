#pragma once

#include <exception>
#include <string>

#include "host_export.h"

// A failure reported by the host's class interface.
class UG_API UgException : public std::exception {
 public:
  UgException(int code, std::string reason);
  UgException(const UgException&);
  UgException& operator=(const UgException&);
  ~UgException() override;

  const char* what() const noexcept override;

  static void throwOnFailure(int code);  // throws when code is not 0
  void processError() const;             // reports the failure to the user

 private:
  int code_;
  std::string reason_;
};
