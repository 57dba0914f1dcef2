// The container call table: arxlib's native routines, bound when korvane loads.
// korvane's code calls the forwarders declared in arxlib.h (ARX_R_SEXP2Obj,
// ARX_Node_Path, ARX_Array_AppendData, ARX_Array_ReadData, ARX_SetError, ARX_GetError); they are
// defined in arx_routines_r.cpp and call through the bound pointers. Packed reads
// (ARX_SVT_PACKED) are arxlib's extension: they go through ARX_EXT_READ_PACKED,
// bound where the container library has it, and fail with a message naming it
// where it does not.
#pragma once

#include "arxlib.h"

// Binds all 83 routines with R_GetCCallable("arxlib", name), and the packed read
// where there is one; run once at load, after arxlib's namespace (and so its
// registrations) is loaded.
extern "C" void Init_ARX_Routines(void);
