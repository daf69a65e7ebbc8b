// Defaults of the core's configuration.
#include "CoreConfig.h"

// Supplies built-in defaults: the TLS cipher list and, through functions, records for the thread
// pools and memory pools. The functions build their records by value from the kind number and keep
// no state; a kind with no entry yields an all-zero record. The asynchronous-IO thread entry takes
// its maximum from Core_DefaultAsyncIOThreads, so it depends on the machine. The cipher pieces
// join into one string, so every piece but the last must end in a colon.
const char* const g_szCoreCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "DHE-DSS-AES128-GCM-SHA256:DHE-DSS-AES256-GCM-SHA384:DH-DSS-AES128-GCM-SHA256:"
    "DH-DSS-AES256-GCM-SHA384:DH-RSA-AES128-GCM-SHA256:DH-RSA-AES256-GCM-SHA384:"
    "ECDH-ECDSA-AES128-GCM-SHA256:ECDH-ECDSA-AES256-GCM-SHA384:ECDH-RSA-AES128-GCM-SHA256:"
    "ECDH-RSA-AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-GCM-SHA384";

DWORD Core_DefaultAsyncIOThreads()
{
    // 64 is a floor, not a cap: 8 processors give 18 and so 64, while 40 give 82.
    DWORD dwCount = 2 * (DWORD)QMT_GetCPUNumber() + 2;
    return dwCount > 64 ? dwCount : 64;
}

CORE_THREADPOOL_PARAM Core_DefaultThreadPoolParam(DWORD dwKind)
{
    CORE_THREADPOOL_PARAM struParam = {0, 0, 0};
    switch (dwKind) {
    case ENUM_COREBASE_THREADPOOL_DEFAULT: struParam = {131072, 0, 128}; break;
    case ENUM_COREBASE_THREADPOOL_MSGCB: struParam = {524288, 0, 10}; break;
    case ENUM_COREBASE_THREADPOOL_SERVERLINK: struParam = {524288, 0, 10}; break;
    case ENUM_COREBASE_THREADPOOL_TIMERPROXY: struParam = {262144, 0, 64}; break;
    // The only entry whose maximum is computed at run time; the others are constants.
    case ENUM_COREBASE_THREADPOOL_ASYNCIO: struParam = {131072, 0, Core_DefaultAsyncIOThreads()}; break;
    default: break;
    }
    return struParam;
}

CORE_MEMPOOL_PARAM Core_DefaultMemPoolParam(DWORD dwKind)
{
    CORE_MEMPOOL_PARAM struParam = {0, 0, 0, 0, 0};
    DWORD dwMaxAlloc = COREBASE_MEMPOOL_DEFAULT_MAX_ALLOC;
    switch (dwKind) {
    case COREBASE_MEMPOOL_MEMBER_PRIVATE: struParam = {32, 64, dwMaxAlloc, 0, 0}; break;
    case COREBASE_MEMPOOL_PRIVATE_128: struParam = {128, 64, dwMaxAlloc, 0, 0}; break;
    case COREBASE_MEMPOOL_KIND_2: struParam = {33792, 64, dwMaxAlloc, 0, 0}; break;
    case COREBASE_MEMPOOL_XML: struParam = {176, 64, dwMaxAlloc, 0, 0}; break;
    // The unit is the largest link object: the link layer registers its size
    // (Link_GetMaxLinkSize) for this kind, and the pools are made with it.
    case COREBASE_MEMPOOL_LINK: struParam = {0, 16, dwMaxAlloc, 0, 0}; break;
    case COREBASE_MEMPOOL_OBJECT_PRIVATE: struParam = {16, 64, dwMaxAlloc, 0, 0}; break;
    default:
        if (dwKind >= COREBASE_MEMPOOL_SIZE_CLASS_FIRST && dwKind <= COREBASE_MEMPOOL_SIZE_CLASS_LAST) {
            // Each kind doubles the size of the one before: kind 10 gives 32, kind 15 gives 1024
            // and kind 26 gives 2097152. The range test above keeps the shift between 0 and 16.
            DWORD dwSize = 32u << (dwKind - COREBASE_MEMPOOL_SIZE_CLASS_FIRST);
            DWORD dwOnce;
            // The count shrinks as the size grows, so that dwSize times dwOnce stays at or below 2
            // MiB: 64 x 256 is 16 KiB, 16 x 65536 is 1 MiB and 4 x 524288 is 2 MiB.
            if (dwSize <= 256)
                dwOnce = 64;
            else if (dwSize <= 4096)
                dwOnce = 32;
            else if (dwSize <= 65536)
                dwOnce = 16;
            else if (dwSize <= 131072)
                dwOnce = 8;
            else if (dwSize <= 524288)
                dwOnce = 4;
            else if (dwSize <= 1048576)
                dwOnce = 2;
            else
                dwOnce = 1;
            struParam = {dwSize, dwOnce, dwMaxAlloc, 0, 0};
        }
        break;
    }
    return struParam;
}
