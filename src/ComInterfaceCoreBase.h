// The core's flat interface (not exported from the library). Layers above the
// core reach its services only through these functions.
#ifndef COM_INTERFACE_CORE_BASE_H
#define COM_INTERFACE_CORE_BASE_H

#include "QMT.h"

// ---- control --------------------------------------------------------------
BOOL CoreBase_Init();
void CoreBase_Fini();

// ---- last error -----------------------------------------------------------
void CoreBase_SetLastError(DWORD code);
DWORD CoreBase_GetLastError();
void CoreBase_SetLastErrorEx(DWORD first, DWORD second);
void CoreBase_GetLastErrorEx(DWORD* first, DWORD* second);
DWORD CoreBase_GetSysLastError();
void CoreBase_Assert();

// ---- memory ---------------------------------------------------------------
void* CoreBase_NewArray(DWORD size);
void CoreBase_DelArray(void* block);
void* CoreBase_NewMemory(DWORD poolIndex, DWORD size);
BOOL CoreBase_DelMemory(void* block);
void* CoreBase_NewAlignMem(DWORD size, DWORD* usableSize = nullptr);
void CoreBase_DelAlignMem(void* block);
int32_t CoreBase_GetMemPoolIndex(DWORD kind);

// ---- log ------------------------------------------------------------------
int CoreBase_WriteLog(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int CoreBase_DebugLog(DWORD tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
int CoreBase_WriteLogRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
