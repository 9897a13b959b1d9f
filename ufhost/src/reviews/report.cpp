/*
 * Gathers what a run left behind into one JSON text, indented by two and ended by a newline. The
 * lists are built first and then placed in an ordered object, so the keys come out in the order
 * written here and reports of two runs line up. Nothing in the model is changed.
 */
#include "report.h"

#include <nlohmann/json.hpp>

#include "afx_standin.h"

namespace ufhost {

std::string buildReport(const standin::HostModel& model, bool retcodeChanged) {
  using nlohmann::ordered_json;
  ordered_json calls = ordered_json::object();
  // An operation that was not called still gets its entry.
  for (standin::Operation operation : standin::allOperations()) {
    calls[std::string(standin::operationName(operation))] = model.calls(operation);
  }
  // Starting from array() makes an empty list print as [], where a default value would print as
  // null.
  ordered_json boxes = ordered_json::array();
  for (const auto& box : standin::afx::messageBoxes()) boxes.push_back(box.text);
  ordered_json renames = ordered_json::array();
  for (const auto& rename : model.renames()) {
    renames.push_back({{"from", rename.from}, {"to", rename.to}});
  }
  ordered_json refusals = ordered_json::array();
  for (const auto& refusal : model.refusals()) {
    refusals.push_back({{"expression", refusal.expression},
                        {"target", refusal.target},
                        {"reason", refusal.reason}});
  }
  ordered_json report = {
      {"calls", calls},
      {"listing", model.listing()},
      {"listing_opens", model.listingOpens()},
      {"message_boxes", boxes},
      {"renames", renames},
      {"refusals", refusals},
      {"model_updates", model.modelUpdates()},
      {"outstanding_arrays", model.outstandingArrays()},
      {"invalid_frees", model.invalidFrees()},
      {"session_active", model.sessionActive()},
      {"retcode_changed", retcodeChanged},
  };
  // Names are 8-bit text; bytes that are not UTF-8 are shown as U+FFFD.
  return report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace ufhost
