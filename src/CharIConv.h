// Character-set conversion by number, through the host's conversion function when
// one is registered, otherwise through the iconv library of library slot 2, which
// is loaded on first use and then stays loaded for the life of the process.
#ifndef CHAR_ICONV_H
#define CHAR_ICONV_H

#include <atomic>
#include <stddef.h>

#include "QMT.h"

namespace Kavrin {

// Character-set numbers; 7 to 21 are ISO-8859-1 to ISO-8859-15.
#define CHAR_ENCODE_GB18030 1
#define CHAR_ENCODE_GBK 2
#define CHAR_ENCODE_BIG5 3
#define CHAR_ENCODE_SHIFT_JIS 4
#define CHAR_ENCODE_EUC_KR 5
#define CHAR_ENCODE_UTF8 6
#define CHAR_ENCODE_ISO8859_FIRST 7
#define CHAR_ENCODE_ISO8859_LAST 21

// Not a valid descriptor: a failed open, or a closed one.
#define CHAR_ICONV_INVALID ((void*)(intptr_t)-1)

typedef void* (*ICONV_OPEN_FN)(const char* pToCode, const char* pFromCode);
typedef size_t (*ICONV_FN)(void* hIconv, char** ppIn, size_t* pInLeft, char** ppOut, size_t* pOutLeft);
typedef int (*ICONV_CLOSE_FN)(void* hIconv);

class CCharIConv {
public:
    CCharIConv() = default;
    virtual ~CCharIConv();
    CCharIConv(const CCharIConv&) = delete;
    CCharIConv& operator=(const CCharIConv&) = delete;

    // Loads and binds the library once per process; TRUE when bound.
    static BOOL LoadLib();
    // Undoes a binding; used only when binding stopped half way.
    static BOOL UnloadLib();

    BOOL Open(const char* pToName, const char* pFromName);
    // One conversion call; all bits set on failure, as the library reports it.
    size_t Convert(char** ppIn, size_t* pInLeft, char** ppOut, size_t* pOutLeft);
    void Close();

    // The library's name of a character-set number (a buffer of 100 characters); FALSE without one.
    static BOOL EncodeName(DWORD dwEncode, char* pName, size_t dwNameSize);

private:
    void* m_hIconv = nullptr;

    // Set last, once the three entry points are in place, so a reader that sees it
    // also sees them.
    static std::atomic<DWORD> m_bLoad;
    static void* m_hLib;
    static std::atomic<ICONV_OPEN_FN> m_fnOpen;
    static std::atomic<ICONV_FN> m_fnConvert;
    static std::atomic<ICONV_CLOSE_FN> m_fnClose;
};

}  // namespace Kavrin

// Converts dwInputLen bytes from one character set into the caller's buffer; 1 on
// success, 0 with the last error set. The count written is not reported: callers
// size and terminate their buffers themselves.
BOOL CharEncodeFromIntToChar(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                             DWORD dwOutputLen, DWORD dwOutEncodeType);

#endif
