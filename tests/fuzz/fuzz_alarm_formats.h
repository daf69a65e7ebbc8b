// One input of the alarm-format fuzz targets and of the corpus replay: the bytes
// become an alarm work item's payload (in a block of exactly its size) and go through
// the readings the dispatch runs. A reading that breaks its contract aborts.
#ifndef FUZZ_ALARM_FORMATS_H
#define FUZZ_ALARM_FORMATS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "ComInterfaceCoreBase.h"
#include "alarm/DurnoAlarm.h"
#include "alarm/HttpAlarm.h"

namespace fuzz_alarm {

using fuzz_support::Require;

// The payload and one zero byte behind the message copy, as the intake builds it.
class Item {
public:
    Item(const uint8_t* pData, size_t dwSize)
    {
        // Header, payload and terminator share one block: 10 payload bytes take the header's size
        // plus 11. A memory checker therefore sees an access beyond the zero byte, and calloc
        // supplies that byte as well as empty header fields.
        m_pBlock = static_cast<unsigned char*>(calloc(1, sizeof(AMS_ALARM_WORK_ITEM) + dwSize + 1));
        Require(m_pBlock != nullptr, "work item allocation");
        m_pItem = reinterpret_cast<AMS_ALARM_WORK_ITEM*>(m_pBlock);
        BYTE* pPayload = m_pBlock + sizeof(AMS_ALARM_WORK_ITEM);
        // An empty input may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (dwSize != 0) memcpy(pPayload, pData, dwSize);
        m_pItem->struMsg.byMsgType = 3;
        m_pItem->struMsg.pData = pPayload;
        // The length leaves out the zero byte, so End() points at it.
        m_pItem->struMsg.dwDataLen = (DWORD)dwSize;
        strcpy(m_pItem->struMsg.szClientID, "fuzz-device");
        strcpy(m_pItem->struMsg.szPeerIP, "192.0.2.99");
    }
    ~Item() { free(m_pBlock); }
    // A copy would free the same block twice.
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    AMS_ALARM_WORK_ITEM* Get() { return m_pItem; }
    const char* Begin() const { return reinterpret_cast<const char*>(m_pItem->struMsg.pData); }
    const char* End() const { return Begin() + m_pItem->struMsg.dwDataLen; }
    bool Within(const void* p, size_t dwLen) const
    {
        const char* pc = static_cast<const char*>(p);
        // The order matters: once pc is known to lie between both ends, the remainder is not
        // negative, and comparing lengths avoids an overflowing pointer sum. In a 10-byte payload,
        // offset 8 with length 2 passes and length 3 fails.
        return pc >= Begin() && pc <= End() && dwLen <= (size_t)(End() - pc);
    }

private:
    unsigned char* m_pBlock = nullptr;
    // Points to the start of m_pBlock and is not freed separately.
    AMS_ALARM_WORK_ITEM* m_pItem = nullptr;
};

// Runs the input once with each setting of bySeparate. Item, header and buffers are new in each
// round, so nothing the first reading changed can reach the second.
inline void HttpAlarmOnce(const uint8_t* pData, size_t dwSize)
{
    for (BYTE bySeparate = 0; bySeparate <= 1; bySeparate++) {
        Item item(pData, dwSize);
        KAVU_ALARM_HEADER struHeader;
        WOBRI_ALARM_INFO struInfo;
        char szUrl[MIRP_AMS_URL_BUF_LEN];
        memset(&struHeader, 0, sizeof(struHeader));
        memset(&struInfo, 0, sizeof(struInfo));
        memset(szUrl, 0, sizeof(szUrl));
        struHeader.pAlarmInfo = &struInfo;
        struHeader.pAlarmUrl = szUrl;
        NETDovek::CKAVUAlarmProcess process;
        Require(process.ProcessKAVUHTTPAlarm(item.Get(), &struHeader, bySeparate) == TRUE, "result");
        Require(szUrl[KAVU_MAX_URL_LEN] == 0, "URL buffer's last byte");
        // A failed reading still returns TRUE and shows itself by type 0. It must leave no picture
        // array, because this path goes on without releasing one.
        if (struHeader.dwAlarmType == 0) {
            Require(struHeader.dwAlarmInfoLen == 0 && struInfo.pStruPicture == nullptr, "failed reading is empty");
            continue;
        }
        Require(struHeader.dwAlarmType == KAVU_ALARM_TYPE_WOBRI, "alarm type");
        if (bySeparate == 0) {
            Require(struHeader.dwUrlLen <= KAVU_MAX_URL_LEN, "URL length");
            // Without separation the content is passed on whole, as a pointer to the payload
            // itself and not a copy.
            Require(struHeader.pXmlBuf == item.Begin(), "content");
            continue;
        }
        Require(struHeader.dwAlarmInfoLen == sizeof(WOBRI_ALARM_INFO), "info length");
        // Text and pictures must point into the payload, so they are valid only as long as item.
        Require(item.Within(struInfo.pAlarmData, struInfo.dwAlarmDataLen), "alarm text inside the content");
        Require(struInfo.byDataType == WOBRI_DATA_TYPE_XML || struInfo.byDataType == WOBRI_DATA_TYPE_JSON, "data type");
        if (struInfo.pStruPicture != nullptr) {
            for (int i = 0; i < struInfo.byPicturesNumber; i++) {
                const WOBRI_PICTURE& struPicture = struInfo.pStruPicture[i];
                Require(memchr(struPicture.szPictureName, 0, sizeof(struPicture.szPictureName)) != nullptr,
                        "picture name terminated");
                // An entry may lack data, but its name has been checked by then.
                if (struPicture.pPictureData == nullptr) continue;
                Require(item.Within(struPicture.pPictureData, struPicture.dwPictureLen), "picture inside the content");
            }
            // The array belongs to the caller after the reading and is released by the core's own
            // function; the picture bytes belong to item.
            CoreBase_DelArray(struInfo.pStruPicture);
        }
    }
}

inline void DurnoAlarmOnce(const uint8_t* pData, size_t dwSize)
{
    Item item(pData, dwSize);
    NETDovek::CKAVUAlarmProcess process;
    // The parse result is not checked, so if no version is stored, 255 goes on to both calls below
    // as an unusual version.
    BYTE byVersion = 255;
    process.ParseProtocolVersion(item.Begin(), item.Get()->struMsg.dwDataLen, &byVersion);

    // Exactly the dispatch's buffer, so that a record written past it is caught.
    unsigned char* pRecord = static_cast<unsigned char*>(calloc(1, DURNO_RECORD_BUFFER_LEN));
    Require(pRecord != nullptr, "record allocation");
    KAVU_ALARM_HEADER struHeader;
    memset(&struHeader, 0, sizeof(struHeader));
    struHeader.pAlarmInfo = pRecord;
    struHeader.dwAlarmInfoLen = DURNO_RECORD_BUFFER_LEN;
    Require(process.ProcessDovek20Alarm(item.Get(), &struHeader, byVersion) == TRUE, "result");
    Require(struHeader.dwAlarmInfoLen <= DURNO_RECORD_BUFFER_LEN, "record length");
    // The reading may clear the pointer, which is why the block is freed through pRecord.
    Require(struHeader.pAlarmInfo == nullptr || struHeader.pAlarmInfo == pRecord, "record buffer");
    Require(struHeader.pXmlBuf == item.Begin(), "document");
    // struHeader may still point to this block, so it must not be used from here on.
    free(pRecord);

    char* pAnswer = static_cast<char*>(malloc(DURNO_RESPONSE_BUF_LEN));
    Require(pAnswer != nullptr, "answer allocation");
    DWORD dwAnswerLen = 0;
    BOOL bNeedAnswer = FALSE;
    // A FALSE result is accepted without further checks. On success the length must fit, and an
    // answer marked as needed must not be empty; text without that mark is allowed.
    if (process.BuildDovekResponse(item.Get(), byVersion, pAnswer, DURNO_RESPONSE_BUF_LEN, &dwAnswerLen,
                                   &bNeedAnswer)) {
        Require(dwAnswerLen <= DURNO_RESPONSE_BUF_LEN, "answer length");
        Require(!bNeedAnswer || dwAnswerLen > 0, "answer text");
    }
    free(pAnswer);
}

}  // namespace fuzz_alarm

#endif
