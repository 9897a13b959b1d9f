// The function interface: each call is counted, may fail as planned, and is served by the
// session model. Plain functions fail only by their result code.
#include <new>
#include <optional>

#include "benign_allocations.h"
#include "host_model.h"
#include "uf.h"

using standin::hostModel;
using standin::Operation;

namespace {

// The one session, looked up once rather than on every call.
standin::HostModel& model = hostModel();

// Counts the call; a fault planned for it answers which kind (only `code` applies here).
std::optional<standin::FaultKind> countCall(Operation operation) {
  return model.faultPlan().countCall(operation);
}

}  // namespace

extern "C" {

int UF_is_initialized(void) {
  countCall(Operation::UF_is_initialized);
  return model.sessionActive() ? 1 : 0;
}

int UF_initialize(void) {
  countCall(Operation::UF_initialize);
  return model.initialize() ? 0 : standin::kErrorInjected;
}

int UF_terminate(void) {
  countCall(Operation::UF_terminate);
  model.terminate();
  return 0;
}

tag_t UF_PART_ask_display_part(void) {
  countCall(Operation::UF_PART_ask_display_part);
  return model.displayPart();
}

int UF_PART_ask_num_parts(void) {
  countCall(Operation::UF_PART_ask_num_parts);
  return static_cast<int>(model.parts().size());
}

tag_t UF_PART_ask_nth_part(int index) {
  countCall(Operation::UF_PART_ask_nth_part);
  const auto& parts = model.parts();
  if (index < 0 || static_cast<std::size_t>(index) >= parts.size()) return NULL_TAG;
  return parts[static_cast<std::size_t>(index)];
}

int UF_UI_open_listing_window(void) {
  countCall(Operation::UF_UI_open_listing_window);
  model.openListing();
  return 0;
}

int UF_UI_write_listing_window(const char* text) {
  countCall(Operation::UF_UI_write_listing_window);
  try {
    standin::BenignAllocations absorbed;
    if (text) model.writeListing(text);
  } catch (const std::bad_alloc&) {
    return standin::kErrorNoMemory;  // nothing is written
  }
  return 0;
}

int UF_MODL_update(void) {
  countCall(Operation::UF_MODL_update);
  model.updateModel();
  return 0;
}

int UF_MODL_ask_exps_of_part(tag_t part, int* count, tag_t** expressions) {
  if (countCall(Operation::UF_MODL_ask_exps_of_part)) {
    *count = 0;
    *expressions = nullptr;
    return standin::kErrorInjected;
  }
  return model.askExpressionList(part, count, expressions);
}

void UF_free(void* data) {
  countCall(Operation::UF_free);
  model.freeArray(data);
}

int UF_OBJ_cycle_objs_in_part(tag_t part, int type, tag_t* object) {
  if (countCall(Operation::UF_OBJ_cycle_objs_in_part)) return standin::kErrorInjected;
  return model.cycleObjects(part, type, object);
}

}  // extern "C"
