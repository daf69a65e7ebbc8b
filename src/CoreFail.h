// The error ending of a function in one expression: the error line with its context
// values, the calling thread's error code, then FALSE for the caller to return:
//     return CORE_FAIL(CORE_ERR_DATA, "[%d]CX::Y, Failed, Addr[%s]", iHandle, szAddr);
// CORE_FAIL writes through the core's log (CoreBase_WriteLog), MODULE_FAIL through the
// module's print (LogModule_Print); both keep the compiler's format check.
#ifndef CORE_FAIL_H
#define CORE_FAIL_H

#include "ComInterfaceCoreBase.h"
#include "Module/Log/LogModule.h"

#define CORE_FAIL(code, ...) (CoreBase_WriteLog(LOG_LEVEL_ERR, __VA_ARGS__), CoreBase_SetLastError(code), FALSE)
#define MODULE_FAIL(code, ...) (LogModule_Print(LOG_LEVEL_ERR, __VA_ARGS__), CoreBase_SetLastError(code), FALSE)

#endif
