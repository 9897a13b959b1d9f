/*
 * Exports the model's interface when UGMODEL_BUILD is defined and imports it otherwise.
 */
#pragma once

#include "host_export.h"

#if defined(UGMODEL_BUILD)
#define UGMODEL_API HOST_DLL_EXPORT
#else
#define UGMODEL_API HOST_DLL_IMPORT
#endif
