// What the class library stand-in lets a host program or a test see and steer.
#pragma once

#include <functional>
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
// Called while a message box is shown (the user's answer is IDOK); replaces the last one.
AFX_API void setMessageBoxObserver(std::function<void(const MessageBoxShown&)> observer);
AFX_API void reset();

}  // namespace standin::afx
