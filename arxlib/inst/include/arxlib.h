/* arxlib's native interface for other packages (LinkingTo: arxlib).
 *
 * arxlib registers 83 routines with R_RegisterCCallable("arxlib", name, fn) when it
 * loads. A package binds them with R_GetCCallable("arxlib", name) after arxlib's
 * namespace is loaded (Imports: arxlib, import(arxlib)). Six routines work; the
 * others have the signature ArxUnprovided and raise the R error
 * "'NAME' is not provided by this container library." when called.
 *
 * Beyond them, arxlib registers its extensions under names of their own
 * (ARX_EXT_READ_PACKED), which a container library without them lacks.
 *
 * The six working routines never raise an R error or long-jump: a failure is
 * reported by the result (NULL or non-zero) with its text in the error store,
 * read back with ARX_GetError.
 */
#ifndef ARXLIB_H
#define ARXLIB_H

#include <stdint.h>

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *ArxNode;         /* opaque node handle, valid while its file object lives */
typedef unsigned char ArxFlag; /* one-byte flag; pass 0 */

/* Element type code of ARX_Array_AppendData and ARX_Array_ReadData: unsigned 8-bit
   elements, one per value. */
#define ARX_SVT_UINT8 6
/* Element type code of ARX_Array_ReadData: a bit1 or bit2 node's values as stored,
   packed 8 or 4 to a byte, least significant bits first.
   This packed read is arxlib's extension of the container library's interface,
   whose ARX_Array_ReadData reads one element per value only. arxlib registers its
   ARX_Array_ReadData under the name ARX_EXT_READ_PACKED as well; a client that
   needs packed reads binds that name and calls it for them, and where a container
   library has no such name it lacks the extension. (arxlib loaded with the
   environment variable ARXLIB_WITHOUT_EXTENSIONS set behaves as such a library:
   no extension name, and ARX_Array_ReadData refuses ARX_SVT_PACKED.) */
#define ARX_SVT_PACKED 1
#define ARX_EXT_READ_PACKED "ARX_Ext_ReadPacked"

/* Node of an "arx_node" R object; NULL (error text in the store) for any other
   object or for a node of a closed file. */
ArxNode ARX_R_SEXP2Obj(SEXP obj, ArxFlag flag);
/* Node at path below node ("genotype/data"); NULL when there is none. */
ArxNode ARX_Node_Path(ArxNode node, const char *path, ArxFlag flag);
/* Appends count elements of type svtype (ARX_SVT_UINT8) from buffer at the end of
   an array node, converted to its storage: a bit1 or bit2 node keeps the low bit
   or the low two bits of each value, an int32 node widens them. The container buffers appends, so many
   small calls are cheap. Returns 0 on success, non-zero on failure. */
int ARX_Array_AppendData(ArxNode node, int64_t count, const void *buffer, int svtype);
/* Reads count elements of an array node from element start (0-based) into buffer:
   with ARX_SVT_UINT8 one byte per element (a bit1, bit2 or uint8 node; count bytes);
   with ARX_SVT_PACKED (arxlib's extension, above) the packed values of a bit1 or
   bit2 node, element start in the
   lowest bits of buffer[0], the unused high bits of the last byte 0
   (ceil(count / 8) or ceil(count / 4) bytes). Returns 0 on success, non-zero on
   failure (a range outside the node, another node type). */
int ARX_Array_ReadData(ArxNode node, int64_t start, int64_t count, void *buffer, int svtype);
/* Sets the text of the error store (copied, at most 1023 characters). */
void ARX_SetError(const char *msg);
/* Text of the error store as last set; "" before any failure. */
const char *ARX_GetError(void);

typedef ArxNode (*ARX_R_SEXP2Obj_t)(SEXP obj, ArxFlag flag);
typedef ArxNode (*ARX_Node_Path_t)(ArxNode node, const char *path, ArxFlag flag);
typedef int (*ARX_Array_AppendData_t)(ArxNode node, int64_t count, const void *buffer,
                                      int svtype);
typedef int (*ARX_Array_ReadData_t)(ArxNode node, int64_t start, int64_t count, void *buffer,
                                    int svtype);  /* also the type of ARX_EXT_READ_PACKED */
typedef void (*ARX_SetError_t)(const char *msg);
typedef const char *(*ARX_GetError_t)(void);
typedef void (*ArxUnprovided)(void);

/* All 83 routines in binding order. PROVIDED(name) for the six working ones (each
   with a type name##_t above), UNPROVIDED(name) for the ArxUnprovided ones. */
#define ARX_ROUTINE_TABLE(PROVIDED, UNPROVIDED) \
  UNPROVIDED(ARX_R_SEXP2File) \
  UNPROVIDED(ARX_R_SEXP2FileRoot) \
  PROVIDED(ARX_R_SEXP2Obj) \
  UNPROVIDED(ARX_R_Obj2SEXP) \
  UNPROVIDED(ARX_R_Obj_SEXP2SEXP) \
  UNPROVIDED(ARX_R_MakeFileObj) \
  UNPROVIDED(ARX_R_Is_Logical) \
  UNPROVIDED(ARX_R_Is_Factor) \
  UNPROVIDED(ARX_R_Is_ExtType) \
  UNPROVIDED(ARX_R_Set_IfFactor) \
  UNPROVIDED(ARX_R_Array_Read) \
  UNPROVIDED(ARX_R_Apply) \
  UNPROVIDED(ARX_R_Append) \
  UNPROVIDED(ARX_R_AppendEx) \
  UNPROVIDED(ARX_R_Is_Element) \
  UNPROVIDED(ARX_File_Create) \
  UNPROVIDED(ARX_File_Open) \
  UNPROVIDED(ARX_File_Open_Callback) \
  UNPROVIDED(ARX_File_Close) \
  UNPROVIDED(ARX_File_Sync) \
  UNPROVIDED(ARX_File_Reopen) \
  UNPROVIDED(ARX_File_Root) \
  UNPROVIDED(ARX_Node_File) \
  UNPROVIDED(ARX_Node_Load) \
  UNPROVIDED(ARX_Node_Unload) \
  UNPROVIDED(ARX_Node_Delete) \
  UNPROVIDED(ARX_Node_GetClassName) \
  UNPROVIDED(ARX_Node_ChildCount) \
  PROVIDED(ARX_Node_Path) \
  UNPROVIDED(ARX_Attr_Count) \
  UNPROVIDED(ARX_Attr_Name2Index) \
  UNPROVIDED(ARX_Array_DimCnt) \
  UNPROVIDED(ARX_Array_GetDim) \
  UNPROVIDED(ARX_Array_GetTotalCount) \
  UNPROVIDED(ARX_Array_GetSVType) \
  UNPROVIDED(ARX_Array_GetBitOf) \
  PROVIDED(ARX_Array_ReadData) \
  UNPROVIDED(ARX_Array_ReadDataEx) \
  UNPROVIDED(ARX_Array_WriteData) \
  PROVIDED(ARX_Array_AppendData) \
  UNPROVIDED(ARX_Array_AppendString) \
  UNPROVIDED(ARX_Array_AppendStrLen) \
  UNPROVIDED(ARX_Iter_GetStart) \
  UNPROVIDED(ARX_Iter_GetEnd) \
  UNPROVIDED(ARX_Iter_GetHandle) \
  UNPROVIDED(ARX_Iter_Offset) \
  UNPROVIDED(ARX_Iter_Position) \
  UNPROVIDED(ARX_Iter_GetInt) \
  UNPROVIDED(ARX_Iter_GetFloat) \
  UNPROVIDED(ARX_Iter_GetStr) \
  UNPROVIDED(ARX_Iter_SetInt) \
  UNPROVIDED(ARX_Iter_SetFloat) \
  UNPROVIDED(ARX_Iter_SetStr) \
  UNPROVIDED(ARX_Iter_RData) \
  UNPROVIDED(ARX_Iter_RDataEx) \
  UNPROVIDED(ARX_Iter_WData) \
  PROVIDED(ARX_GetError) \
  PROVIDED(ARX_SetError) \
  UNPROVIDED(ARX_Parallel_InitMutex) \
  UNPROVIDED(ARX_Parallel_DoneMutex) \
  UNPROVIDED(ARX_Parallel_LockMutex) \
  UNPROVIDED(ARX_Parallel_TryLockMutex) \
  UNPROVIDED(ARX_Parallel_UnlockMutex) \
  UNPROVIDED(ARX_Parallel_InitCondition) \
  UNPROVIDED(ARX_Parallel_DoneCondition) \
  UNPROVIDED(ARX_Parallel_SignalCondition) \
  UNPROVIDED(ARX_Parallel_BroadcastCondition) \
  UNPROVIDED(ARX_Parallel_WaitCondition) \
  UNPROVIDED(ARX_Parallel_InitSuspend) \
  UNPROVIDED(ARX_Parallel_DoneSuspend) \
  UNPROVIDED(ARX_Parallel_Suspend) \
  UNPROVIDED(ARX_Parallel_WakeUp) \
  UNPROVIDED(ARX_Parallel_RunThreads) \
  UNPROVIDED(ARX_Mach_GetNumOfCores) \
  UNPROVIDED(ARX_Mach_GetCPULevelCache) \
  UNPROVIDED(ARX_ArrayRead_Init) \
  UNPROVIDED(ARX_ArrayRead_Free) \
  UNPROVIDED(ARX_ArrayRead_Read) \
  UNPROVIDED(ARX_ArrayRead_Eof) \
  UNPROVIDED(ARX_ArrayRead_BalanceBuffer) \
  UNPROVIDED(ARX_Load_Matrix) \
  UNPROVIDED(ARX_New_SpCMatrix) \
  UNPROVIDED(ARX_New_SpCMatrix2)

/* All 83 names in binding order, one X(name) each. */
#define ARX_ROUTINE_NAMES(X) ARX_ROUTINE_TABLE(X, X)

#ifdef __cplusplus
}
#endif

#endif /* ARXLIB_H */
