// Flat rows of the core for character sets and time-consumption probes.
#include <cstring>

#include "CharIConv.h"
#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogModule.h"
#include "TimeConsuming.h"

namespace {

using Kavrin::CCoreGlobalCtrlBase;

// The common road of A2UTF8 and UTF82A; pName names the caller in its log lines.
BOOL ConvertWhole(const char* pName, DWORD dwFrom, DWORD dwTo, const char* pIn, DWORD dwInLen, char* pOut,
                  DWORD dwOutSize, DWORD* pOutLen)
{
    // Empty input is a success with length 0, and pOut is left untouched, so it may even be null
    // here.
    if (pIn == nullptr || dwInLen == 0) {
        if (pOutLen != nullptr) *pOutLen = 0;
        return TRUE;
    }
    if (pOut == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "%s, pOut == NULL", pName);
    }
    // The input need not be terminated, so it is copied into a buffer one byte larger and ended
    // there; strlen below relies on that.
    CCoreArray<char> struIn(dwInLen + 1);
    if (struIn.Get() == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "%s, NewArray pInEnlarge Failed, dwInSize[%d]", pName, (int)dwInLen);
    }
    memcpy(struIn.Get(), pIn, dwInLen);
    struIn.Get()[dwInLen] = '\0';
    // Conversion stops at the first zero byte: five bytes holding "AB", a zero and "CD" count as
    // length 2.
    const DWORD dwStrLen = (DWORD)strlen(struIn.Get());
    if (dwStrLen == 0) {
        if (pOutLen != nullptr) *pOutLen = 0;
        return TRUE;
    }
    // Room for four output bytes per input byte plus a terminator, so 10 bytes get 41. The sum is
    // done in 64 bits because in 32 bits it would wrap from 0x40000000 input bytes on, giving a
    // buffer far too small; such lengths are refused instead.
    const uint64_t ullOutBufLen = 4ull * dwStrLen + 1;
    if (ullOutBufLen > 0xFFFFFFFFull) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "%s, new pOutputStr Failed, dwOutBufLen[%d]", pName, -1);
    }
    const DWORD dwOutBufLen = (DWORD)ullOutBufLen;
    CCoreArray<char> struOut(dwOutBufLen);
    if (struOut.Get() == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "%s, new pOutputStr Failed, dwOutBufLen[%d]", pName, (int)dwOutBufLen);
    }
    memset(struOut.Get(), 0, dwOutBufLen);
    // The last byte stays 0: the converted text is always terminated.
    if (!CharEncodeFromIntToChar(struIn.Get(), dwStrLen, dwFrom, struOut.Get(), dwOutBufLen - 1, dwTo)) {
        return MODULE_FAIL(CORE_ERR_PARAM, "%s, CoreBase_CharEncodeConvert Failed", pName);
    }
    const DWORD dwOutputLen = (DWORD)strlen(struOut.Get());
    // An exact fit is accepted: 6 bytes of text go into an output of size 6 with no terminator
    // after them, so callers should take the length from pOutLen. On refusal neither pOut nor
    // pOutLen is written.
    if (dwOutputLen > dwOutSize) {
        return MODULE_FAIL(CORE_ERR_BUFFER_SMALL, "%s, dwOutputLen[%d] > dwOutSize[%d]", pName, (int)dwOutputLen,
                           (int)dwOutSize);
    }
    // The whole output is cleared first, so any space after the text reads as zeros.
    memset(pOut, 0, dwOutSize);
    memcpy(pOut, struOut.Get(), dwOutputLen);
    if (pOutLen != nullptr) *pOutLen = dwOutputLen;
    return TRUE;
}

}  // namespace

BOOL CoreBase_CharEncodeConvert(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                                DWORD dwOutputSize, DWORD dwOutEncodeType)
{
    // Passed straight through: unlike the two calls below, no copy is made and no terminator is
    // added here.
    return CharEncodeFromIntToChar(pInput, dwInputLen, dwInEncodeType, pOutput, dwOutputSize, dwOutEncodeType);
}

BOOL CoreBase_A2UTF8(const char* pIn, DWORD dwInLen, char* pOut, DWORD dwOutSize, DWORD* pOutLen)
{
    // The "A" side is GB18030, whatever the locale of the process.
    return ConvertWhole("CoreBase_A2UTF8", CHAR_ENCODE_GB18030, CHAR_ENCODE_UTF8, pIn, dwInLen, pOut, dwOutSize,
                        pOutLen);
}

BOOL CoreBase_UTF82A(const char* pIn, DWORD dwInLen, char* pOut, DWORD dwOutSize, DWORD* pOutLen)
{
    return ConvertWhole("CoreBase_UTF82A", CHAR_ENCODE_UTF8, CHAR_ENCODE_GB18030, pIn, dwInLen, pOut, dwOutSize,
                        pOutLen);
}

int32_t CoreBase_CompareWithUTF8(const char* pA, const char* pB)
{
    // Only 0 is a clear answer, meaning equal. A negative result can come from strcmp or from a
    // failure such as a null argument or a failed conversion. pA is taken as UTF-8 and pB as
    // GB18030.
    if (pA == nullptr || pB == nullptr) return -1;
    const size_t dwLen = strlen(pB);
    // The limit keeps twice the length plus one within 32 bits: 0x7FFFFFFE gives 0xFFFFFFFD.
    if (dwLen > 0x7FFFFFFEu) return -1;
    // Twice the length and a terminator, zeroed: the converted text always ends.
    const DWORD dwBufLen = (DWORD)(2 * dwLen + 1);
    CCoreArray<char> struBuf(dwBufLen);
    if (struBuf.Get() == nullptr) return -1;
    memset(struBuf.Get(), 0, dwBufLen);
    if (!CharEncodeFromIntToChar(pB, (DWORD)dwLen, CHAR_ENCODE_GB18030, struBuf.Get(), dwBufLen - 1,
                                 CHAR_ENCODE_UTF8)) {
        return -1;
    }
    return strcmp(pA, struBuf.Get());
}

int32_t CoreBase_CreateTimeConsumingTest(DWORD dwValue, DWORD dwTagNum, const char* pName)
{
    // Checked before the manager is fetched, so bad arguments return -1 without a log line.
    if (dwValue == 0 || dwTagNum == 0 || dwTagNum > TIME_CONSUMING_MAX_TAGS || pName == nullptr) return -1;
    Kavrin::CTimeConsumingMgr* pMgr = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetTimeConsumingMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_CreateTimeConsumingTest, GetTimeConsumingMgr Failed");
        return -1;
    }
    // The record takes the tag count first and the value second, the reverse of this function's
    // parameters. It lives on the stack and is valid only during the call.
    TIME_CONSUMING_PARAM struParam = {dwTagNum, dwValue, pName};
    return pMgr->CreateProbe(&struParam);
}

void CoreBase_DestroyTimeConsumingTest(DWORD dwHandle)
{
    Kavrin::CTimeConsumingMgr* pMgr = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetTimeConsumingMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_DestroyTimeConsumingTest, GetTimeConsumingMgr Failed");
        return;
    }
    // The cast restores the signed type that CreateProbe returned as the handle.
    pMgr->DestroyProbe((int32_t)dwHandle);
}
