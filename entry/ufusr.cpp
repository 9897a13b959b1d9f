// The user function's entry point: the host calls ufusr each time the user runs it.
#include <cstdio>

#include "afx.h"
#include "renumber_pass.h"
#include "uf.h"

#if defined(_WIN32)
#define USER_FUNCTION_EXPORT
#else
#define USER_FUNCTION_EXPORT __attribute__((visibility("default")))
#endif

extern "C" USER_FUNCTION_EXPORT void ufusr(char* /*param*/, int* /*retcode*/, int /*param_len*/) {
  AFX_MAINTAIN_STATE2 moduleState(AfxGetStaticModuleState());
  try {
    if (!UF_is_initialized()) UF_initialize();
    // No session could be opened, so there is none to end.
    if (!UF_is_initialized()) return;
    if (UF_PART_ask_display_part() == NULL_TAG) {
      AfxMessageBox("Active part required", MB_OK, 0);
    } else {
      tarnwick::renumberExpressions();
    }
  } catch (...) {
    std::fprintf(stderr, "Caught Exception in Tarnwick - ufusr()\n");
  }
  UF_terminate();
}
