// The log service's files: the write path, rotation, retention and the file settings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "Module/Log/LogInternal.h"
#include "Module/Log/LogModule.h"
#include "Module/Log/LogService.h"

namespace Kavrin {

namespace {

// Disk full, quota exceeded, file too large: rotation gives up on these.
const uint32_t kErrNoSpace = 28;  // ENOSPC
const uint32_t kErrQuota = 122;   // EDQUOT
const uint32_t kErrFileBig = 27;  // EFBIG
const uint32_t kErrExists = 17;   // EEXIST

// Log lines carry addresses and device names: nothing for other users.
const uint32_t kLogFileMode = 0640;
const uint32_t kLogDirMode = 0750;

// A recognised name is shorter than this.
const size_t kRecognisedNameMax = 33;
// Tries for a free name when the clock gives one that is taken.
const int kNameTries = 1000;

const char kOpenSuffix[] = "_w.log";
const char kLogSuffix[] = ".log";

bool Exists(const std::string& path) { return QMT_AccessFile(path.c_str(), 0) == 0; }

}  // namespace

// ---- write path --------------------------------------------------------------------

int CLogService::WriteToFile(const char* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0) {
        return 0;
    }
    qmt::qmt_lock_guard lock(&m_csFile);
    if (!m_bFile.load()) {
        return 0;
    }
    if (m_bReopen) {
        m_bReopen = false;
        CloseFile();
    }
    // The head of a new file never rotates it, and an empty file takes any write:
    // a maximum below one head would otherwise open files without end. A write
    // longer than a whole file rotates as often as it needs to.
    bool bFresh = false;  // the open file holds nothing but its head
    if (m_hFile == QMT_INVALID_FILE) {
        if (!OpenNewFile()) {
            return 0;
        }
        bFresh = true;
    }
    if (m_hFile == QMT_INVALID_FILE) {
        return 0;  // the head callback switched the file off
    }
    for (;;) {
        int64_t llSize = 0;
        if (QMT_FileSeek(m_hFile, 0, QMT_SEEK_END, &llSize) != 0) {
            llSize = 0;
        }
        if (m_bInHead || llSize <= 0 || (uint64_t)llSize + dwLen <= m_dwMaxFileSize) {
            break;
        }
        uint64_t room = (uint64_t)llSize < m_dwMaxFileSize ? m_dwMaxFileSize - (uint64_t)llSize : 0;
        // The longest leading part that ends with a line feed and fits.
        DWORD dwCut = 0;
        for (DWORD i = (DWORD)std::min<uint64_t>(room, dwLen); i > 0; --i) {
            if (pData[i - 1] == '\n') {
                dwCut = i;
                break;
            }
        }
        if (dwCut == 0 && bFresh) {
            break;  // not one line fits beside the head: it goes in whole
        }
        if (!RotateFile(pData, dwLen, dwCut)) {
            CloseFile();
            return 0;
        }
        bFresh = true;
        if (dwLen == 0 || m_hFile == QMT_INVALID_FILE) {
            return 1;
        }
    }
    uint32_t done = 0;
    QMT_WriteFile(m_hFile, pData, dwLen, &done);
    return 1;
}

// Finishes the open file with the first dwCut bytes of the data and opens the next.
BOOL CLogService::RotateFile(const char*& pData, DWORD& dwLen, DWORD dwCut)
{
    if (dwCut > 0) {
        uint32_t done = 0;
        if (QMT_WriteFile(m_hFile, pData, dwCut, &done) != 0) {
            uint32_t err = QMT_GetSysLastError();
            if (err == kErrNoSpace || err == kErrQuota || err == kErrFileBig) {
                return FALSE;
            }
        }
        pData += dwCut;
        dwLen -= dwCut;
    }
    CloseFile();
    RenameLogFile();
    if (!OpenNewFile()) {
        return FALSE;
    }
    ManageLogFiles();
    return TRUE;
}

void CLogService::CloseFile()
{
    if (m_hFile != QMT_INVALID_FILE) {
        QMT_FlushFile(m_hFile);
        QMT_CloseFile(m_hFile);
        m_hFile = QMT_INVALID_FILE;
    }
}

BOOL CLogService::OpenNewFile()
{
    std::string strName;
    QMT_FILE_HANDLE hFile = QMT_INVALID_FILE;
    // A new file never replaces an existing one. Its time stamp is at least one
    // millisecond past the last one this service used, so names stay in opening
    // order even when files open faster than the clock ticks; a name that is
    // taken (the clock stepped back, an earlier run) moves on to the next
    // millisecond. A suffix instead would make the name too long for the scan.
    int64_t llNowMs = QMT_TimeNow() / 1000;
    int64_t llStampMs = llNowMs > m_llLastStampMs ? llNowMs : m_llLastStampMs + 1;
    for (int k = 0; k < kNameTries && hFile == QMT_INVALID_FILE; ++k, ++llStampMs) {
        LogLocalTime t;
        if (!LogLocalTimeAt(llStampMs * 1000, &t)) {
            return FALSE;
        }
        char szStamp[64];
        snprintf(szStamp, sizeof(szStamp), "%04d%02d%02d_%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute,
                 t.second, t.millisecond);
        std::string strBase = m_strDir + m_szPrefix + szStamp;
        if (strBase.size() + strlen(kOpenSuffix) >= LOG_PATH_MAX) {
            return FALSE;
        }
        if (Exists(strBase + kLogSuffix) || Exists(strBase + ".zip")) {
            continue;
        }
        strName = strBase + kOpenSuffix;
        hFile = QMT_OpenFileMode(strName.c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_CREATE | QMT_FOPEN_EXCL, 0, kLogFileMode);
        if (hFile == QMT_INVALID_FILE && QMT_GetSysLastError() != kErrExists) {
            return FALSE;
        }
        m_llLastStampMs = llStampMs;
    }
    if (hFile == QMT_INVALID_FILE) {
        return FALSE;
    }
    m_hFile = hFile;
    m_strCurFile = strName;
    if (m_dwMode == LOG_MODE_COVER || m_bZip) {
        m_fileList.push_back(strName);
    }
    ++m_dwLogIndex;

    // Every file begins with the head text and the head callback's lines.
    m_bInHead = true;
    size_t headLen = strnlen(m_szHead, sizeof(m_szHead));
    if (headLen > 0) {
        char szHead[LOG_HEAD_MAX];
        memcpy(szHead, m_szHead, headLen);
        WriteToFile(szHead, (DWORD)headLen);
    }
    LOG_HEAD_CALLBACK fnHead = m_fnHead.load();
    if (fnHead != nullptr) {
        fnHead(m_pHeadUser.load());
    }
    m_bInHead = false;
    return TRUE;
}

void CLogService::RenameLogFile()
{
    size_t pos = m_strCurFile.find(kOpenSuffix);
    if (pos == std::string::npos) {
        return;
    }
    std::string strNew = m_strCurFile.substr(0, pos) + kLogSuffix;
    if (QMT_MoveFile(m_strCurFile.c_str(), strNew.c_str()) != 0) {
        QMT_OutputDebugString("CLogService::RenameLogFile---rename Failed");
        return;
    }
    // Only the file just finished takes the new name in the list.
    if (!m_fileList.empty() && m_fileList.back() == m_strCurFile) {
        m_fileList.back() = strNew;
    }
    m_strCurFile = strNew;
}

// ---- retention ---------------------------------------------------------------------

namespace {

// Names of the regular files of a directory (links and other kinds are never touched).
std::set<std::string> RegularFiles(const std::string& dir)
{
    std::set<std::string> names;
    QMT_DIR_T* pDir = QMT_OpenDir(dir.c_str());
    if (pDir == nullptr) {
        return names;
    }
    QMT_FILE_INFO_T info;
    while (QMT_ReadDir(pDir, &info) == 0) {
        if (info.dwType == QMT_FILE_TYPE_FILE) {
            names.insert(dir + info.szName);
        }
    }
    QMT_CloseDir(pDir);
    return names;
}

}  // namespace

void CLogService::ManageLogFiles()
{
    DWORD N = LogFileReserve();
    if (N == 0) {
        N = LOG_DEFAULT_RESERVED;
    }
    switch (m_dwMode) {
    case LOG_MODE_COVER:
        m_dwFileLimit = m_bZip ? LOG_FILE_LIST_ZIP_LIMIT : N;
        m_dwZipLimit = N;
        break;
    case LOG_MODE_NOCOVER:
        m_dwFileLimit = m_bZip ? LOG_FILE_LIST_ZIP_LIMIT : LOG_LIST_UNLIMITED;
        m_dwZipLimit = LOG_LIST_UNLIMITED;
        break;
    default: return;
    }
    while (m_fileList.size() > m_dwFileLimit) {
        if (m_bZip && PackFiles(m_dwFileLimit)) {
            continue;
        }
        if (m_dwMode == LOG_MODE_COVER) {
            std::set<std::string> regular = RegularFiles(m_strDir);
            while (m_fileList.size() > m_dwFileLimit) {
                const std::string& oldest = m_fileList.front();
                if (oldest == m_strCurFile && m_hFile != QMT_INVALID_FILE) {
                    break;
                }
                if (regular.count(oldest) != 0) {
                    QMT_DeleteFile(oldest.c_str());
                }
                m_fileList.pop_front();
            }
        }
        break;
    }
    if (m_dwMode == LOG_MODE_COVER) {
        std::set<std::string> regular;
        if (m_zipList.size() > m_dwZipLimit) {
            regular = RegularFiles(m_strDir);
        }
        while (m_zipList.size() > m_dwZipLimit) {
            if (regular.count(m_zipList.front()) != 0) {
                QMT_DeleteFile(m_zipList.front().c_str());
            }
            m_zipList.pop_front();
        }
    }
}

// ---- settings ----------------------------------------------------------------------

void CLogService::NormaliseDir(const char* pIn, std::string& out)
{
    out.clear();
    for (const char* p = pIn; *p != '\0'; ++p) {
        out.push_back(*p == '\\' ? '/' : *p);
    }
    if (out.empty() || out.back() != '/') {
        out.push_back('/');
    }
    size_t pos;
    while ((pos = out.find("//")) != std::string::npos) {
        out.erase(pos, 1);
    }
}

BOOL CLogService::MakeDirs(const std::string& dir)
{
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        std::string part = dir.substr(0, pos);
        if (part == "." || part == "..") {
            continue;
        }
        QMT_MakeDirMode(part.c_str(), kLogDirMode);
    }
    return TRUE;
}

bool CLogService::IsLogName(const char* pName, const char* pEnd) const
{
    size_t len = strlen(pName);
    size_t prefixLen = strlen(m_szPrefix);
    if (len >= kRecognisedNameMax || len < prefixLen || strncmp(pName, m_szPrefix, prefixLen) != 0) {
        return false;
    }
    const char* p = strstr(pName, pEnd);
    return p != nullptr && p + strlen(pEnd) == pName + len;
}

BOOL CLogService::ScanDir(const std::string& dir)
{
    QMT_DIR_T* pDir = QMT_OpenDir(dir.c_str());
    if (pDir == nullptr) {
        return FALSE;
    }
    std::vector<std::string> logs, zips;
    QMT_FILE_INFO_T info;
    while (QMT_ReadDir(pDir, &info) == 0) {
        if (info.dwType != QMT_FILE_TYPE_FILE) {
            continue;
        }
        std::string full = dir + info.szName;
        if (IsLogName(info.szName, kLogSuffix)) {
            if (std::find(m_fileList.begin(), m_fileList.end(), full) == m_fileList.end()) {
                logs.push_back(full);
            }
        } else if (IsLogName(info.szName, ".zip")) {
            if (std::find(m_zipList.begin(), m_zipList.end(), full) == m_zipList.end()) {
                zips.push_back(full);
            }
        }
    }
    QMT_CloseDir(pDir);
    // Oldest first: names carry the time they were opened.
    std::sort(logs.begin(), logs.end());
    std::sort(zips.begin(), zips.end());
    m_fileList.insert(m_fileList.begin(), logs.begin(), logs.end());
    m_zipList.insert(m_zipList.begin(), zips.begin(), zips.end());
    return TRUE;
}

bool CLogService::ZipUsable() { return LogCompressReady() != FALSE; }

BOOL CLogService::FileOutputOn(const char* pDir, DWORD dwMaxSize, DWORD dwMode, bool bZip)
{
    m_bZip = bZip;
    DWORD dwPrevMode = m_dwMode;
    m_dwMode = dwMode;

    std::string strDir;
    if (pDir == nullptr || pDir[0] == '\0') {
        strDir = LOG_DEFAULT_DIR;
        m_bReopen = true;
    } else {
        NormaliseDir(pDir, strDir);
    }
    if (strDir.size() >= LOG_PATH_MAX) {
        m_dwMode = dwPrevMode;
        LogSetLastError(LOG_LAST_ERR_PARAM);
        return FALSE;
    }
    if (strDir != m_strDir) {
        m_bReopen = true;
        m_fileList.clear();
        m_zipList.clear();
    }
    m_strDir = strDir;
    m_dwMaxFileSize = dwMaxSize != 0 ? dwMaxSize : LOG_FILE_MAX_DEFAULT;
    MakeDirs(m_strDir);

    if (dwMode == LOG_MODE_NOCOVER && !m_bZip) {
        m_fileList.clear();
        m_zipList.clear();
        m_bFile = true;
        return TRUE;
    }
    if (!ScanDir(m_strDir)) {
        LogSetLastError(LOG_LAST_ERR_PARAM);
        m_dwMode = dwPrevMode;
        return FALSE;
    }
    ManageLogFiles();
    m_bFile = true;
    return TRUE;
}

void CLogService::FileOutputOff()
{
    m_bFile = false;
    CloseFile();
    m_strDir.clear();
    m_dwMaxFileSize = 0;
    m_fileList.clear();
    m_zipList.clear();
    m_dwMode = LOG_MODE_OFF;
}

void CLogService::ClearFileState()
{
    m_fileList.clear();
    m_zipList.clear();
    m_dwLogIndex = 0;
    m_strCurFile.clear();
}

BOOL CLogService::SetLogFile(DWORD dwLevel, const char* pDir, DWORD dwMode, DWORD dwPriority)
{
    if (dwLevel > LOG_LEVEL_INF || (pDir != nullptr && strlen(pDir) > LOG_DIR_MAX)) {
        LogSetLastError(LOG_LAST_ERR_PARAM);
        return FALSE;
    }
    if (LogSwitchFileInForce()) {
        LogSetLastError(LOG_LAST_ERR_SWITCH_FILE);
        return FALSE;
    }
    {
        qmt::qmt_lock_guard lock(&m_csFile);
        // A request of lower priority than the one in force is ignored.
        if (dwPriority < m_dwPriority) {
            return TRUE;
        }
        m_dwPriority = dwPriority;
    }
    if (dwLevel != 0 && dwMode != LOG_MODE_OFF) {
        m_dwLogLevel = dwLevel;
        if (!OutputOn(LOG_OUTPUT_FILE, pDir, 0, dwMode)) {
            return FALSE;
        }
        LogSetLastError(LOG_LAST_ERR_SUCCESS);
        return TRUE;
    }
    // Never join the writer while holding the file lock: it may be waiting for it.
    OutputOff(LOG_OUTPUT_DEBUGGER);
    OutputOff(LOG_OUTPUT_FILE);
    LogSetLastError(LOG_LAST_ERR_SUCCESS);
    return TRUE;
}

BOOL CLogService::SetCfgFileParam(BOOL bUse, DWORD dwLevel, const char* pDir, DWORD dwMode)
{
    std::string strDir = pDir != nullptr ? pDir : "";
    {
        qmt::qmt_lock_guard lock(&m_csFile);
        if (!bUse) {
            if (!m_bUseCfgFile.load()) {
                return TRUE;
            }
            dwMode = m_dwSavedMode;
            dwLevel = m_dwSavedLevel;
            strDir = m_strSavedDir;
            m_bUseCfgFile = false;
        } else if (!m_bUseCfgFile.load()) {
            m_dwSavedMode = m_dwMode;
            m_dwSavedLevel = m_dwLogLevel.load();
            m_strSavedDir = m_strDir;
            m_bUseCfgFile = true;
        }
    }
    if (dwLevel >= LOG_LEVEL_ERR && dwLevel <= LOG_LEVEL_INF) {
        m_dwLogLevel = dwLevel;
    } else if (dwLevel == 0) {
        return OutputOff(LOG_OUTPUT_FILE);
    }
    // Restoring settings under which the file was off leaves it off.
    if (dwMode == LOG_MODE_OFF) {
        return OutputOff(LOG_OUTPUT_FILE);
    }
    return OutputOn(LOG_OUTPUT_FILE, strDir.c_str(), LOG_FILE_MAX_DEFAULT, dwMode);
}

}  // namespace Kavrin
