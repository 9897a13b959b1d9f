#include "benign_allocations.h"

namespace standin {
namespace {

// Plain data: operator new may ask before any constructor of the program has run.
constinit int depth = 0;

}  // namespace

bool allocationIsBenign() { return depth > 0; }

BenignAllocations::BenignAllocations() { ++depth; }
BenignAllocations::~BenignAllocations() { --depth; }

}  // namespace standin
