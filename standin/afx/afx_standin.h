// What the class library stand-in lets a host program or a test see and steer.
#pragma once

#include <string>
#include <vector>

#include "afx.h"

namespace standin::afx {

struct MessageBoxShown {
  std::string text;
  unsigned type;
  unsigned helpContext;
  std::string currentModule;  // the module whose state was current while it was shown
};

// Every message box shown since the last reset, in order.
AFX_API const std::vector<MessageBoxShown>& messageBoxes();
AFX_API void reset();

}  // namespace standin::afx
