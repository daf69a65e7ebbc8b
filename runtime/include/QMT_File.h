/*
 * Files, directories, the executable's path and dynamic libraries.
 * Paths of QMT_MAX_PATH (260) characters or more are refused (ENAMETOOLONG).
 */
#ifndef QMT_FILE_H
#define QMT_FILE_H

#include "QMT_Types.h"

/* Open flags. */
#define QMT_FOPEN_READ 0x1
#define QMT_FOPEN_WRITE 0x2
#define QMT_FOPEN_CREATE 0x4
#define QMT_FOPEN_APPEND 0x8
#define QMT_FOPEN_TRUNCATE 0x10
#define QMT_FOPEN_EXCL 0x40 /* only together with QMT_FOPEN_CREATE */
#define QMT_FOPEN_UNBUFFERED 0x800

/* Attribute flags. Hidden and system have no meaning here and are ignored. */
#define QMT_FATTR_READONLY 0x1000
#define QMT_FATTR_HIDDEN 0x8000
#define QMT_FATTR_SYSTEM 0x100
#define QMT_FATTR_DELETE_ON_CLOSE 0x200

/* Seek origins. */
#define QMT_SEEK_BEGIN 0
#define QMT_SEEK_CURRENT 1
#define QMT_SEEK_END 2

/* QMT_FILE_INFO_T types: 1-8 by handle, 64-512 by directory entry. */
#define QMT_FILE_TYPE_CHAR 1
#define QMT_FILE_TYPE_DISK 2
#define QMT_FILE_TYPE_PIPE 4
#define QMT_FILE_TYPE_OTHER 8
#define QMT_FILE_TYPE_REPARSE 64 /* a symbolic link */
#define QMT_FILE_TYPE_DIR 256
#define QMT_FILE_TYPE_FILE 512

/* QMT_FILE_INFO_T mode bits. */
#define QMT_FILE_MODE_READONLY 0x1000
#define QMT_FILE_MODE_READWRITE 0x6000
#define QMT_FILE_MODE_HIDDEN 0x8000

typedef struct QMT_FILE_INFO_T {
    char szName[QMT_MAX_PATH];
    uint32_t dwType;
    void* pOwner; /* always null */
    void* pGroup; /* always null */
    uint32_t dwMode;
    uint32_t dwVolumeSerial;
    uint32_t dwLinkCount;
    int64_t llFileIndex;
    int64_t llSize;
    int64_t llAccessTime; /* runtime times */
    int64_t llCreateTime; /* the status-change time: Linux keeps no creation time here */
    int64_t llWriteTime;
} QMT_FILE_INFO_T;
static_assert(sizeof(QMT_FILE_INFO_T) == 336, "QMT_FILE_INFO_T layout");

/* Directory enumeration record. */
typedef struct QMT_DIR_T {
    void* hFind;                      /* the open directory stream */
    char szPattern[QMT_MAX_PATH + 2]; /* the path and "/" "*", or "*" after a final separator */
    QMT_FILE_INFO_T struCurrent;      /* the entry found last */
    BOOL bFirstPending;               /* QMT_OpenDir's entry not yet returned */
} QMT_DIR_T;

/* Files: 0 / -1 unless noted; the cause stays in errno (QMT_GetSysLastError). */
QMT_FILE_HANDLE QMT_OpenFile(const char* path, uint32_t openFlags, uint32_t attributes);
/* As QMT_OpenFile, with the permission bits (at most 0777) a created file gets; the
 * process umask still takes bits away, and QMT_FATTR_READONLY the write bits.
 * QMT_OpenFile is this with 0666. */
QMT_FILE_HANDLE QMT_OpenFileMode(const char* path, uint32_t openFlags, uint32_t attributes, uint32_t mode);
int QMT_CloseFile(QMT_FILE_HANDLE file);
int QMT_ReadFile(QMT_FILE_HANDLE file, void* buffer, uint32_t count, uint32_t* done);
int QMT_WriteFile(QMT_FILE_HANDLE file, const void* buffer, uint32_t count, uint32_t* done);
int QMT_FileSeek(QMT_FILE_HANDLE file, int64_t offset, int32_t whence, int64_t* position);
int QMT_FlushFile(QMT_FILE_HANDLE file);
int QMT_DeleteFile(const char* path);
int QMT_CopyFile(const char* source, const char* destination, BOOL failIfExists);
/* Never replaces an existing destination. */
int QMT_MoveFile(const char* source, const char* destination);
/* mode 0 existence, 2 write, 4 read, 6 both; execute (1) is refused. */
int QMT_AccessFile(const char* path, int32_t mode);
/* 1 when the calling thread's last QMT_ReadFile met the end of the file. */
int QMT_IsEndOfFile(QMT_FILE_HANDLE file);
int QMT_GetFileInfo(QMT_FILE_HANDLE file, QMT_FILE_INFO_T* info);
int QMT_GetCurExePath(char* text, int32_t size);

/* Directories. */
int QMT_MakeDir(const char* path);
/* As QMT_MakeDir (which uses 0777), with the permission bits (at most 0777) of the
 * new directory; the process umask still takes bits away. */
int QMT_MakeDirMode(const char* path, uint32_t mode);
int QMT_RemoveDir(const char* path);
QMT_DIR_T* QMT_OpenDir(const char* path);
int QMT_ReadDir(QMT_DIR_T* dir, QMT_FILE_INFO_T* info);
int QMT_CloseDir(QMT_DIR_T* dir);

/* Dynamic libraries: an absolute path or a bare file name (searched on the
 * system's library path); a relative path with '/' is refused. */
QMT_HANDLE QMT_LoadDSo(const char* path);
int QMT_UnloadDSo(QMT_HANDLE handle);
void* QMT_GetDsoSym(QMT_HANDLE handle, const char* name);
/* As QMT_GetDsoSym, but only a symbol that the library itself defines (not one
 * of the libraries it depends on); NULL otherwise. */
void* QMT_GetDsoOwnSym(QMT_HANDLE handle, const char* name);
/* The calling thread's last library error text; "" when there was none. */
const char* QMT_GetDsoError(void);

namespace qmt {

/* Owns one library handle; it loads nothing itself. */
class qmt_dso {
public:
    qmt_dso();
    /* Keeps the path up to its first white space; 260 characters or more leave it empty. */
    explicit qmt_dso(const char* path);
    explicit qmt_dso(QMT_HANDLE module);
    virtual ~qmt_dso();

    /* Ownership moves; a copy would free the library twice. */
    qmt_dso(const qmt_dso&) = delete;
    qmt_dso& operator=(const qmt_dso&) = delete;
    qmt_dso(qmt_dso&& other) noexcept;
    qmt_dso& operator=(qmt_dso&& other) noexcept;

    int normalize();
    int unload();
    QMT_HANDLE handle() const { return m_hModule; }
    const char* path() const { return m_szPath; }

private:
    QMT_HANDLE m_hModule;
    char m_szPath[QMT_MAX_PATH];
};

}  // namespace qmt

#endif /* QMT_FILE_H */
