// The class library's per-module piece, linked into every module that uses the class
// library: the module's own state, made when the module is loaded.
#include "afx.h"

namespace {

AFX_MODULE_STATE thisModuleState(&thisModuleState);

}  // namespace

AFX_MODULE_STATE* AfxGetStaticModuleState() { return &thisModuleState; }
