// The stand-in host's arranger for the host-contract tests, over its session model.
#include <string_view>

#include "host_model.h"
#include "session_arranger.h"

namespace host_contract {
namespace {

// The leading newline ties a match to the start of a line, so the same words further along a
// listing line are not counted.
constexpr std::string_view kReport = "\n*** Error ";

class StandinArranger final : public SessionArranger {
 public:
  void reset() override { model().reset(); }
  tag_t addPart(const std::string& name) override { return model().addPart(name); }
  tag_t addExpression(tag_t part, const std::string& name) override {
    // The interface has no parameter for the third argument, so each expression added here gets
    // the same "1".
    return model().addExpression(part, name, "1");
  }
  tag_t addOtherObject(tag_t part, int type) override { return model().addObject(part, type); }
  void setWorkPart(tag_t part) override { model().setWorkPart(part); }
  void setDisplayPart(tag_t part) override { model().setDisplayPart(part); }
  void setExpressionType(int type) override { model().setExpressionType(type); }
  // Nothing in this class passes false, so a test cannot lift the refusal through the arranger.
  void refuseRenames(tag_t expression) override { model().setLocked(expression, true); }

  std::string listing() const override { return model().listing(); }
  long modelUpdates() const override { return model().modelUpdates(); }
  long outstandingArrays() const override { return static_cast<long>(model().outstandingArrays()); }
  // The stand-in shows each failure as a line of the listing window.
  long failuresReported() const override {
    const std::string& text = model().listing();
    long reports = 0;
    // The prefix holds a single newline, at its front, so two matches cannot overlap and resuming
    // one character on counts each report once.
    for (auto at = text.find(kReport); at != std::string::npos; at = text.find(kReport, at + 1))
      ++reports;
    return reports;
  }

 private:
  static standin::HostModel& model() { return standin::hostModel(); }
};

}  // namespace

SessionArranger& sessionArranger() {
  // Built on the first call and shared by later ones; what one test sets up stays in the model
  // until reset().
  static StandinArranger arranger;
  return arranger;
}

}  // namespace host_contract
