// The host's function interface (libufun): plain C functions, integer codes and tags.
#pragma once

#include <stdint.h>

#include "host_export.h"

typedef uint32_t tag_t;  // identifies a host object
#define NULL_TAG ((tag_t)0)

#ifdef __cplusplus
extern "C" {
#endif

// Session
UF_API int UF_is_initialized(void);  // non-zero while the session is active
UF_API int UF_initialize(void);
UF_API int UF_terminate(void);

// Parts
UF_API tag_t UF_PART_ask_display_part(void);  // NULL_TAG when no part is displayed
UF_API int UF_PART_ask_num_parts(void);
UF_API tag_t UF_PART_ask_nth_part(int index);  // from 0

// Listing window
UF_API int UF_UI_open_listing_window(void);
UF_API int UF_UI_write_listing_window(const char* text);

// Modelling
UF_API int UF_MODL_update(void);
// Hands out an array of `*count` expression tags that the caller releases with UF_free.
UF_API int UF_MODL_ask_exps_of_part(tag_t part, int* count, tag_t** expressions);
UF_API void UF_free(void* data);

// Objects: `*object` NULL_TAG asks for the first object of `type`, an object for the next one;
// NULL_TAG comes back at the end.
UF_API int UF_OBJ_cycle_objs_in_part(tag_t part, int type, tag_t* object);

#ifdef __cplusplus
}
#endif
