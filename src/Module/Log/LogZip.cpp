// Packing finished log files into zip archives (minizip over the runtime's files).
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include <minizip/zip.h>

#include "Module/Log/LogInternal.h"
#include "Module/Log/LogService.h"

namespace Kavrin {

namespace {

// minizip reaches the archive through the runtime's file functions, so the
// archive is created exclusively like the log files themselves.
struct ZipStream {
    // Owned by the stream from ZipOpen on; ZipClose closes it and then frees the record, so no
    // other callback may run on the stream afterwards.
    QMT_FILE_HANDLE hFile;
    // Once a read, write or tell fails this stays set, and ZipClose then returns -1. The failure
    // thus reaches the result of zipClose, on which PackFiles decides whether the logs may be
    // deleted.
    bool bError;
};

voidpf ZCALLBACK ZipOpen(voidpf, const void* pName, int mode)
{
    uint32_t flags;
    // Tested first, because a create request also carries the read and write bits and would
    // otherwise fall to the last branch, which opens without creating. With the exclusive flag, a
    // name already on disk makes the open fail instead of being overwritten.
    if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        flags = QMT_FOPEN_READ | QMT_FOPEN_WRITE | QMT_FOPEN_CREATE | QMT_FOPEN_EXCL;
    } else if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        flags = QMT_FOPEN_READ;
    } else {
        flags = QMT_FOPEN_READ | QMT_FOPEN_WRITE;
    }
    // Archives hold log lines: the same owner-and-group mode as the log files.
    QMT_FILE_HANDLE h = QMT_OpenFileMode(static_cast<const char*>(pName), flags, 0, 0640);
    if (h == QMT_INVALID_FILE) {
        return nullptr;
    }
    ZipStream* p = new (std::nothrow) ZipStream{h, false};
    // Without the record nobody else would hold the handle, so it is closed here; the null result
    // makes minizip's open fail.
    if (p == nullptr) {
        QMT_CloseFile(h);
    }
    return p;
}

uLong ZCALLBACK ZipRead(voidpf, voidpf stream, void* buf, uLong size)
{
    ZipStream* p = static_cast<ZipStream*>(stream);
    uint32_t done = 0;
    if (QMT_ReadFile(p->hFile, buf, (uint32_t)size, &done) != 0) {
        p->bError = true;
        return 0;
    }
    return done;
}

uLong ZCALLBACK ZipWrite(voidpf, voidpf stream, const void* buf, uLong size)
{
    ZipStream* p = static_cast<ZipStream*>(stream);
    const char* pData = static_cast<const char*>(buf);
    uLong total = 0;
    // One write may take only part of the data: of 100 bytes, 60 may go first and the remaining 40
    // on the next pass. A successful write of 0 bytes counts as an error, or the loop would never
    // end.
    while (total < size) {
        uint32_t done = 0;
        if (QMT_WriteFile(p->hFile, pData + total, (uint32_t)(size - total), &done) != 0 || done == 0) {
            p->bError = true;
            break;
        }
        total += done;
    }
    return total;
}

ZPOS64_T ZCALLBACK ZipTell(voidpf, voidpf stream)
{
    ZipStream* p = static_cast<ZipStream*>(stream);
    int64_t pos = 0;
    // Seeking by zero from the current position moves nothing and only reports where the file
    // stands.
    if (QMT_FileSeek(p->hFile, 0, QMT_SEEK_CURRENT, &pos) != 0) {
        p->bError = true;
        return (ZPOS64_T)-1;
    }
    return (ZPOS64_T)pos;
}

long ZCALLBACK ZipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    ZipStream* p = static_cast<ZipStream*>(stream);
    int32_t whence;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: whence = QMT_SEEK_BEGIN; break;
    case ZLIB_FILEFUNC_SEEK_CUR: whence = QMT_SEEK_CURRENT; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = QMT_SEEK_END; break;
    default: return -1;
    }
    // A failed seek is told through the return value alone; bError is left as it was.
    return QMT_FileSeek(p->hFile, (int64_t)offset, whence, nullptr) == 0 ? 0 : -1;
}

int ZCALLBACK ZipClose(voidpf, voidpf stream)
{
    ZipStream* p = static_cast<ZipStream*>(stream);
    // The close is evaluated first, so the handle is released even when an earlier error already
    // decides the result.
    int ret = QMT_CloseFile(p->hFile) == 0 && !p->bError ? 0 : -1;
    delete p;
    return ret;
}

int ZCALLBACK ZipError(voidpf, voidpf stream) { return static_cast<ZipStream*>(stream)->bError ? 1 : 0; }

void FillFileFuncs(zlib_filefunc64_def* pDef)
{
    pDef->zopen64_file = ZipOpen;
    pDef->zread_file = ZipRead;
    pDef->zwrite_file = ZipWrite;
    pDef->ztell64_file = ZipTell;
    pDef->zseek64_file = ZipSeek;
    pDef->zclose_file = ZipClose;
    pDef->zerror_file = ZipError;
    pDef->opaque = nullptr;
}

std::string ArchiveName(const std::string& log)
{
    static const char kOpen[] = "_w.log";
    static const char kDone[] = ".log";
    size_t n = log.size();
    // The longer ending must be tried first: "a_w.log" also ends in ".log" and would become
    // "a_w.zip" instead of "a.zip". The length test keeps the unsigned subtraction from wrapping
    // on short names.
    if (n >= sizeof(kOpen) - 1 && log.compare(n - (sizeof(kOpen) - 1), sizeof(kOpen) - 1, kOpen) == 0) {
        return log.substr(0, n - (sizeof(kOpen) - 1)) + ".zip";
    }
    if (n >= sizeof(kDone) - 1 && log.compare(n - (sizeof(kDone) - 1), sizeof(kDone) - 1, kDone) == 0) {
        return log.substr(0, n - (sizeof(kDone) - 1)) + ".zip";
    }
    return log + ".zip";
}

// The result points into path's own buffer, so it is valid only while that string lives unchanged.
const char* BaseName(const std::string& path)
{
    size_t pos = path.find_last_of('/');
    return path.c_str() + (pos == std::string::npos ? 0 : pos + 1);
}

// The entry's time: the file's last write, else now.
void EntryTime(QMT_FILE_HANDLE h, zip_fileinfo* pInfo)
{
    // Zeroing also clears the DOS date field, which makes minizip build the entry's time from
    // tmz_date.
    memset(pInfo, 0, sizeof(*pInfo));
    QMT_FILE_INFO_T fi;
    QMT_TIME_EXP_T exp;
    memset(&exp, 0, sizeof(exp));
    if (QMT_GetFileInfo(h, &fi) != 0 || QMT_ExpTimeFromTimeLocal(fi.llWriteTime, &exp) != 0) {
        QMT_ExpTimeFromTimeLocal(QMT_TimeNow(), &exp);
    }
    pInfo->tmz_date.tm_sec = (uInt)exp.tm_sec;
    pInfo->tmz_date.tm_min = (uInt)exp.tm_min;
    pInfo->tmz_date.tm_hour = (uInt)exp.tm_hour;
    pInfo->tmz_date.tm_mday = (uInt)exp.tm_mday;
    pInfo->tmz_date.tm_mon = (uInt)exp.tm_mon;
    pInfo->tmz_date.tm_year = (uInt)(exp.tm_year + 1900);
}

// Adds one file as a deflated entry; false on any error.
bool AddEntry(zipFile zf, const std::string& path, char* pBuf)
{
    QMT_FILE_HANDLE h = QMT_OpenFile(path.c_str(), QMT_FOPEN_READ, 0);
    if (h == QMT_INVALID_FILE) {
        return false;
    }
    zip_fileinfo zi;
    EntryTime(h, &zi);
    // Only the base name is stored, so the archive holds no directories. The last argument asks
    // for zip64 sizes, which let an entry pass 4 GiB.
    bool bOk = zipOpenNewFileInZip64(zf, BaseName(path), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 1) == ZIP_OK;
    if (bOk) {
        for (;;) {
            uint32_t done = 0;
            if (QMT_ReadFile(h, pBuf, LOG_ZIP_PIECE, &done) != 0) {
                bOk = false;
                break;
            }
            // A successful read of 0 bytes is the end of the file; an empty log therefore gives an
            // empty entry, not an error.
            if (done == 0) {
                break;
            }
            if (zipWriteInFileInZip(zf, pBuf, done) != ZIP_OK) {
                bOk = false;
                break;
            }
        }
        // An opened entry is closed even after a failed read or write, and a failure here also
        // spoils the result.
        if (zipCloseFileInZip(zf) != ZIP_OK) {
            bOk = false;
        }
    }
    QMT_CloseFile(h);
    return bOk;
}

bool Exists(const std::string& path) { return QMT_AccessFile(path.c_str(), 0) == 0; }

}  // namespace

// Packs at most dwMax files from the front of the file list into one archive
// named after the oldest. A file is deleted only once the whole archive has been
// written and closed, so a failed archive loses no log.
BOOL CLogService::PackFiles(DWORD dwMax)
{
    if (m_fileList.empty()) {
        return FALSE;
    }
    std::string strZip = ArchiveName(m_fileList.front());
    zlib_filefunc64_def funcs;
    FillFileFuncs(&funcs);
    zipFile zf = zipOpen2_64(strZip.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
    if (zf == nullptr) {
        // Nothing of ours to delete: the name may be an archive of someone else.
        m_bZip = false;
        return FALSE;
    }
    char* pBuf = static_cast<char*>(malloc(LOG_ZIP_PIECE));
    // No early return when the buffer is missing: the archive is already open, so the code runs on
    // to zipClose and the deletion below.
    bool bOk = pBuf != nullptr;

    std::set<std::string> regular;
    {
        QMT_DIR_T* pDir = QMT_OpenDir(m_strDir.c_str());
        if (pDir != nullptr) {
            QMT_FILE_INFO_T info;
            while (QMT_ReadDir(pDir, &info) == 0) {
                if (info.dwType == QMT_FILE_TYPE_FILE) {
                    // No separator is added, and the lookup below compares whole strings, so
                    // m_strDir must end in one for these paths to match those in the file list.
                    regular.insert(m_strDir + info.szName);
                }
            }
            QMT_CloseDir(pDir);
        }
    }

    // Entries [0, nPacked) of the list are in the archive.
    size_t nPacked = 0;
    DWORD dwTaken = 0;
    bool bRemoved = false;
    // dwTaken counts the entries looked at, nPacked those archived. With dwMax 3 and a list A, B
    // (gone), C, D: A is packed, B is erased so C moves to index 1 and is packed, and D stays for
    // a later call.
    while (bOk && dwTaken < dwMax && nPacked < m_fileList.size()) {
        const std::string name = m_fileList[nPacked];
        if (name == m_strCurFile && m_hFile != QMT_INVALID_FILE) {
            break;  // the open file is never packed
        }
        ++dwTaken;
        if (!Exists(name) || regular.count(name) == 0) {
            // Gone, or not a regular file of ours: only forgotten.
            m_fileList.erase(m_fileList.begin() + (long)nPacked);
            bRemoved = true;
            continue;
        }
        if (!AddEntry(zf, name, pBuf)) {
            bOk = false;
            break;
        }
        ++nPacked;
    }
    free(pBuf);
    // Needed on failure too: it finishes the archive, closes the file and frees the stream, and
    // only its result shows that the archive is complete.
    if (zipClose(zf, nullptr) != ZIP_OK) {
        bOk = false;
    }
    // The exclusive create guarantees that the file deleted here was made by this call. An archive
    // without entries is dropped as well.
    if (!bOk || nPacked == 0) {
        QMT_DeleteFile(strZip.c_str());
        if (!bOk) {
            m_bZip = false;
            return FALSE;
        }
        // Nothing was packed, yet TRUE still tells the caller that the list became shorter.
        return bRemoved ? TRUE : FALSE;
    }
    for (size_t i = 0; i < nPacked; ++i) {
        QMT_DeleteFile(m_fileList.front().c_str());
        m_fileList.pop_front();
    }
    // Other modes leave the archive on disk without listing it.
    if (m_dwMode == LOG_MODE_COVER) {
        m_zipList.push_back(strZip);
    }
    return TRUE;
}

}  // namespace Kavrin
