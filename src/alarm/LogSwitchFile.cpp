#include "alarm/LogSwitchFile.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "Module/Log/LogModule.h"
#include "kavrin/XmlBase.h"

using Kavrin::CXmlBase;

namespace {

// Values are cut to this many characters before they are read or compared.
constexpr size_t kValueLen = 31;

// Finds pszName from the cursor on (the cursor moves to it) and copies its text, cut to
// dwSize - 1 characters, into the zeroed pBuf. FALSE when there is no such element.
BOOL ReadValue(CXmlBase& xml, const char* pszName, char* pBuf, size_t dwSize)
{
    memset(pBuf, 0, dwSize);
    if (!xml.FindElem(pszName)) return FALSE;
    const char* pszText = xml.GetData();
    if (pszText != nullptr) memcpy(pBuf, pszText, strnlen(pszText, dwSize - 1));
    return TRUE;
}

void EnableTag(DWORD dwTag)
{
    // Some tags stand for the group of tags that serve the same area.
    if (dwTag == LOG_SWITCH_TAG_1002) {
        CoreBase_AddLogTag(LOG_SWITCH_TAG_1005);
    } else if (dwTag == LOG_SWITCH_TAG_1007) {
        CoreBase_AddLogTag(1008);
        CoreBase_AddLogTag(1009);
        CoreBase_AddLogTag(1010);
    } else {
        CoreBase_AddLogTag(dwTag);
    }
}

// The cursor stands on the log section's last value read; it ends on the same level.
void ApplyLogTags(CXmlBase& xml)
{
    if (!xml.FindElem("logTagList") || !xml.IntoElem()) {
        CoreBase_ClearLogTag();
        return;
    }
    // Every child from the first logTag on counts, whatever its name.
    if (xml.FindElem("logTag")) {
        do {
            const char* pszText = xml.GetData();
            EnableTag((DWORD)QMT_Atoi32(pszText != nullptr ? pszText : ""));
        } while (xml.NextElem());
    }
    xml.OutOfElem();
}

// The log section: level, directory, auto delete. The cursor is inside the section.
BOOL ReadLogSection(CXmlBase& xml, const char* pPath, LOG_SWITCH_CFG* pCfg)
{
    char szValue[kValueLen + 1];
    if (!ReadValue(xml, "logLevel", szValue, sizeof(szValue))) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, No logLevel", pPath);
        return FALSE;
    }
    const int32_t iLevel = QMT_Atoi32(szValue);
    if (iLevel < LOG_LEVEL_ERR || iLevel > LOG_LEVEL_INF) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, Invalid logLevel[%s]", pPath, szValue);
        return FALSE;
    }
    pCfg->dwLogLevel = (DWORD)iLevel;

    char szDir[LOG_SWITCH_DIR_LEN];
    if (!ReadValue(xml, "logDirectory", szDir, sizeof(szDir))) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, No logDirectory", pPath);
        return FALSE;
    }
    const char* pszDir = szDir[0] != 0 ? szDir : LOG_SWITCH_DEFAULT_DIR;
    memcpy(pCfg->szLogDirectory, pszDir, strnlen(pszDir, LOG_SWITCH_DIR_LEN - 1));

    if (ReadValue(xml, "autoDelete", szValue, sizeof(szValue))) {
        if (QMT_Strcasecmp(szValue, "true") == 0) {
            pCfg->bAutoDelete = 1;
        } else if (QMT_Strcasecmp(szValue, "false") == 0) {
            pCfg->bAutoDelete = 0;
        } else {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, Invalid autoDelete[%s]", pPath, szValue);
            return FALSE;
        }
    } else if (ReadValue(xml, "logOutMode", szValue, sizeof(szValue))) {
        const int32_t iMode = QMT_Atoi32(szValue);
        if (iMode == 0 || iMode == 1) {
            pCfg->bAutoDelete = 1;
        } else if (iMode == 2) {
            pCfg->bAutoDelete = 0;
        } else {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, Invalid logOutMode[%s]", pPath, szValue);
            return FALSE;
        }
    } else {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, No autoDelete or logOutMode", pPath);
        return FALSE;
    }
    return TRUE;
}

// The monitor section; the cursor is inside it. Incomplete sections only log.
void ReadMonitorSection(CXmlBase& xml, const char* pPath, LOG_SWITCH_CFG* pCfg)
{
    char szUse[kValueLen + 1];
    if (!ReadValue(xml, "UsePerfmMonitor", szUse, sizeof(szUse))) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, No UsePerfmMonitor", pPath);
        return;
    }
    DWORD bUse = 0;
    if (QMT_Strcasecmp(szUse, "true") == 0) {
        bUse = 1;
    } else if (QMT_Strcasecmp(szUse, "false") != 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, Invalid UsePerfmMonitor[%s]", pPath, szUse);
        return;
    }
    char szInterval[kValueLen + 1];
    if (!ReadValue(xml, "MonitorInterval", szInterval, sizeof(szInterval))) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s, No MonitorInterval", pPath);
        return;
    }
    pCfg->bUsePerfmMonitor = bUse;
    pCfg->dwMonitorInterval = (DWORD)QMT_Atoi32(szInterval);
    pCfg->bMonitorSection = 1;
}

// Reads at most LOG_SWITCH_FILE_MAX_READ bytes into pBuf (one byte more, zeroed).
BOOL ReadSwitchFile(const char* pPath, char* pBuf)
{
    QMT_FILE_HANDLE hFile = QMT_OpenFile(pPath, QMT_FOPEN_READ, 0);
    if (hFile == QMT_INVALID_FILE) return FALSE;
    uint32_t dwRead = 0;
    const int iResult = QMT_ReadFile(hFile, pBuf, LOG_SWITCH_FILE_MAX_READ, &dwRead);
    QMT_CloseFile(hFile);
    return iResult == 0 && dwRead <= LOG_SWITCH_FILE_MAX_READ ? TRUE : FALSE;
}

}  // namespace

BOOL PUB_CheckLogSwitchFile(const char* pLogSection, const char* pMonitorSection, const char* pPath,
                            LOG_SWITCH_CFG* pCfg)
{
    if (pLogSection == nullptr || pPath == nullptr || pCfg == nullptr) return FALSE;
    memset(pCfg, 0, sizeof(*pCfg));

    // The usual case is no file at all: no log line then.
    char szFile[LOG_SWITCH_FILE_MAX_READ + 1];
    memset(szFile, 0, sizeof(szFile));
    if (!ReadSwitchFile(pPath, szFile)) return FALSE;

    CXmlBase xml;
    if (xml.Parse(szFile) == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, Parse[%s] Failed", pPath);
        return FALSE;
    }
    if (!xml.FindElem("SdkLocal") || !xml.IntoElem()) return FALSE;
    if (!xml.FindElem(pLogSection) || !xml.IntoElem()) return FALSE;
    if (!ReadLogSection(xml, pPath, pCfg)) {
        memset(pCfg, 0, sizeof(*pCfg));
        return FALSE;
    }

    ApplyLogTags(xml);
    xml.OutOfElem();  // back among the sections

    if (pMonitorSection != nullptr && xml.FindElem(pMonitorSection) && xml.IntoElem()) {
        ReadMonitorSection(xml, pPath, pCfg);
    }
    return TRUE;
}
