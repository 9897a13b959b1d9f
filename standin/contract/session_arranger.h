// What the host-contract tests need from an implementation of the host's interfaces beyond
// the interfaces themselves: a way to set up a session and to see what the user sees. Each
// implementation provides sessionArranger(); the tests use the host's headers and this alone.
#pragma once

#include <string>

#include "uf.h"

namespace host_contract {

class SessionArranger {
 public:
  virtual ~SessionArranger() = default;

  // A new session: no parts, the host API session inactive, no listing.
  virtual void reset() = 0;
  virtual tag_t addPart(const std::string& name) = 0;
  virtual tag_t addExpression(tag_t part, const std::string& name) = 0;
  // An object of the part that is no expression, found by cycling under `type`.
  virtual tag_t addOtherObject(tag_t part, int type) = 0;
  virtual void setWorkPart(tag_t part) = 0;
  virtual void setDisplayPart(tag_t part) = 0;
  // The type code the host enumerates expressions under; any code but the two listed ones
  // (0x10000, the part's expressions; 0x10001, the loaded parts) has them cycled.
  virtual void setExpressionType(int type) = 0;
  // The host refuses every rename of the expression.
  virtual void refuseRenames(tag_t expression) = 0;

  // The listing window's text.
  virtual std::string listing() const = 0;
  virtual long modelUpdates() const = 0;
  // Arrays handed out and not yet released.
  virtual long outstandingArrays() const = 0;
  // Failures shown to the user through UgException::processError.
  virtual long failuresReported() const = 0;
};

SessionArranger& sessionArranger();

}  // namespace host_contract
