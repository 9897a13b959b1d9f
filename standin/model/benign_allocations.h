// Allocations of the host that may fail harmlessly: the host answers such a failure with a
// code and carries on. The host brackets them, so that a test that makes allocations fail
// knows which failures the host absorbs without looking at the stack.
#pragma once

#include "model_export.h"

namespace standin {

// Whether the allocation being made is inside a bracket.
UGMODEL_API bool allocationIsBenign();

// Marks the allocations made during its life as benign.
class UGMODEL_API BenignAllocations {
 public:
  BenignAllocations();
  ~BenignAllocations();
  BenignAllocations(const BenignAllocations&) = delete;
  BenignAllocations& operator=(const BenignAllocations&) = delete;
};

}  // namespace standin
