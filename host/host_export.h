// Import/export markers for the host's shared libraries. Each host library defines its
// *_BUILD macro while it is compiled; everyone else imports.
#pragma once

#if defined(_WIN32)
#define HOST_DLL_EXPORT __declspec(dllexport)
#define HOST_DLL_IMPORT __declspec(dllimport)
#else
#define HOST_DLL_EXPORT __attribute__((visibility("default")))
#define HOST_DLL_IMPORT __attribute__((visibility("default")))
#endif

#if defined(UFUN_BUILD)
#define UF_API HOST_DLL_EXPORT
#else
#define UF_API HOST_DLL_IMPORT
#endif

#if defined(OPENPP_BUILD)
#define UG_API HOST_DLL_EXPORT
#else
#define UG_API HOST_DLL_IMPORT
#endif

#if defined(AFX_BUILD)
#define AFX_API HOST_DLL_EXPORT
#else
#define AFX_API HOST_DLL_IMPORT
#endif
