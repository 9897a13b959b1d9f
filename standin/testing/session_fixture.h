// A fresh stand-in session for each test, with short ways to build parts.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "afx_standin.h"
#include "host_model.h"

namespace standin::testing {

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : model(hostModel()) {
    model.reset();
    afx::reset();
  }
  ~SessionTest() override {
    model.reset();
    afx::reset();
  }

  // A part made work part and displayed part, holding expressions of the given names whose
  // formulas are "1".
  tag_t workPartWith(std::initializer_list<const char*> names) {
    tag_t part = model.addPart("work");
    for (const char* name : names) model.addExpression(part, name, "1");
    model.setWorkPart(part);
    model.setDisplayPart(part);
    return part;
  }

  std::vector<std::string> namesOf(tag_t part) const {
    std::vector<std::string> names;
    for (tag_t expression : model.expressionsOf(part))
      names.emplace_back(model.expressionName(expression));
    return names;
  }

  HostModel& model;
};

}  // namespace standin::testing
