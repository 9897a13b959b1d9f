#pragma once

#include "ug_object.h"

class UG_API UgSession {
 public:
  static UgPart* getWorkPart();  // null when there is no work part
};
