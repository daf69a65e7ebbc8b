/* The table of libraries the library binds at run time, by slot. */
#ifndef KAVRIN_DEPEND_LIB_LOADER_H
#define KAVRIN_DEPEND_LIB_LOADER_H

#include "KavrinExport.h"

namespace Kavrin {

enum {
    BASE_DLL_SSLEASY = 0,  /* OpenSSL ssl library */
    BASE_DLL_LIBEAY = 1,   /* OpenSSL crypto library */
    BASE_DLL_LIBICONV = 2, /* character-set conversion (iconv) */
    BASE_DLL_ZLIB = 3,     /* zlib */
    BASE_DLL_ZELK = 4,     /* packet-quality library */
    BASE_DLL_MIRPBUF = 14, /* model-serialisation library */
    BASE_DLL_MAX = 16
};

#define DEPEND_LIB_PATH_LEN 260

class KAVRIN_EXPORT CDependLibLoader {
public:
    CDependLibLoader();
    CDependLibLoader(const CDependLibLoader& other);
    CDependLibLoader& operator=(const CDependLibLoader& other);
    virtual ~CDependLibLoader();

    BOOL SetDllLoadPath(int32_t iDllIndex, const char* pPath);
    BOOL SetDllLoadDir(int32_t iDllIndex, const char* pDir);
    /* pPath / pFileName: buffers of DEPEND_LIB_PATH_LEN characters. */
    BOOL GetDllLoadPath(int32_t iDllIndex, char* pPath);
    BOOL GetDllFileName(int32_t iDllIndex, char* pFileName);
    /* The path of the module the last successful load of the slot mapped (empty until then). */
    BOOL GetDllRealPath(int32_t iDllIndex, char* pPath);

    void* LoadDSo(const char* pPath);
    void* LoadDSoQuiet(const char* pPath);
    void* LoadLib(int32_t iDllIndex);
    void* LoadLibQuiet(int32_t iDllIndex);

    void PrintDllLoadPath(int32_t iDllIndex);
    int PrintAllDllLoadPath();

    /* The file name a slot loads by default ("libssl.so.3", ...), NULL when it has none. */
    static const char* GetDefaultFileName(int32_t iDllIndex);
    /* Sets the slot's load path to its default file name; FALSE for a slot without one. */
    BOOL SetDefaultDllLoadPath(int32_t iDllIndex);

private:
    void* LoadLibImpl(int32_t iDllIndex, bool bQuiet);

    char m_szDllLoadPath[BASE_DLL_MAX][DEPEND_LIB_PATH_LEN + 1];
    char m_szRealLoadPath[BASE_DLL_MAX][DEPEND_LIB_PATH_LEN + 1];
};

}  // namespace Kavrin

#endif
