// The container call table: one pointer per arxlib routine, filled at load, and
// one exported forwarder per routine under the routine's own name.
#include <R.h>
#include <R_ext/Rdynload.h>

#include "arx_routines.h"

#define KRV_EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

#define ARX_PROVIDED_POINTER(name) name##_t name##_ptr = nullptr;
#define ARX_UNPROVIDED_POINTER(name) ArxUnprovided name##_ptr = nullptr;
ARX_ROUTINE_TABLE(ARX_PROVIDED_POINTER, ARX_UNPROVIDED_POINTER)

// R hands out every routine as DL_FUNC; going through void (*)(void) converts it
// to the routine's own type without a cast warning.
template <class Routine>
Routine AsRoutine(DL_FUNC routine) {
  return reinterpret_cast<Routine>(reinterpret_cast<void (*)(void)>(routine));
}

// arxlib's packed read (its extension of ARX_Array_ReadData), or null where the
// container library lacks it: only the reads that need it fail then.
ARX_Array_ReadData_t readPackedPtr = nullptr;

const char *const kNoPackedRead =
    "the container library lacks the packed read of ARX_Array_ReadData (" ARX_EXT_READ_PACKED
    "), arxlib's extension, which reading stored genotypes needs";

SEXP BindReadPacked(void *) {
  readPackedPtr = AsRoutine<ARX_Array_ReadData_t>(R_GetCCallable("arxlib", ARX_EXT_READ_PACKED));
  return R_NilValue;
}

SEXP LeaveUnbound(SEXP, void *) { return R_NilValue; }

}  // namespace

// R_GetCCallable fails the load with an R error for a name arxlib never
// registered, so the pointers of the library's own routines are stored as they
// come. The extension is asked for with that error caught (at load nothing of
// ours is alive).
KRV_EXPORTED void Init_ARX_Routines(void) {
#define ARX_BIND(name) name##_ptr = AsRoutine<decltype(name##_ptr)>(R_GetCCallable("arxlib", #name));
  ARX_ROUTINE_NAMES(ARX_BIND)
#undef ARX_BIND
  readPackedPtr = nullptr;
  R_tryCatchError(BindReadPacked, nullptr, LeaveUnbound, nullptr);
}

KRV_EXPORTED ArxNode ARX_R_SEXP2Obj(SEXP obj, ArxFlag flag) {
  return ARX_R_SEXP2Obj_ptr(obj, flag);
}

KRV_EXPORTED ArxNode ARX_Node_Path(ArxNode node, const char *path, ArxFlag flag) {
  return ARX_Node_Path_ptr(node, path, flag);
}

KRV_EXPORTED int ARX_Array_AppendData(ArxNode node, int64_t count, const void *buffer,
                                      int svtype) {
  return ARX_Array_AppendData_ptr(node, count, buffer, svtype);
}

// A packed read goes to the extension, so a library without it is never asked
// for one.
KRV_EXPORTED int ARX_Array_ReadData(ArxNode node, int64_t start, int64_t count, void *buffer,
                                    int svtype) {
  if (svtype != ARX_SVT_PACKED) return ARX_Array_ReadData_ptr(node, start, count, buffer, svtype);
  if (readPackedPtr == nullptr) {
    ARX_SetError_ptr(kNoPackedRead);
    return 1;
  }
  return readPackedPtr(node, start, count, buffer, svtype);
}

KRV_EXPORTED void ARX_SetError(const char *msg) { ARX_SetError_ptr(msg); }

KRV_EXPORTED const char *ARX_GetError(void) { return ARX_GetError_ptr(); }

// The routines korvane does not call keep arxlib's signature void NAME(void).
#define ARX_NO_FORWARDER(name)
#define ARX_UNPROVIDED_FORWARDER(name) \
  KRV_EXPORTED void name(void) { name##_ptr(); }
ARX_ROUTINE_TABLE(ARX_NO_FORWARDER, ARX_UNPROVIDED_FORWARDER)
