#pragma once

#include <string>

#include "ug_object.h"

class UG_API UgExpression : public UgObject {
 public:
  UgPart* askOwningPart() const override;
  ~UgExpression() override;

  // The type code under which the host enumerates expressions.
  static int askObjectType();

  std::string getLHS() const;            // the name
  void setLHS(const std::string& name);  // renames; throws UgException when refused

 protected:
  explicit UgExpression(tag_t tag);
};
