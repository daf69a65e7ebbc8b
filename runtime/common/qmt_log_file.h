// File operations of the runtime log service: its directory, its files and
// their finishing rename. Internal to the runtime.
#ifndef QMT_LOG_FILE_H
#define QMT_LOG_FILE_H

#include "QMT_Types.h"

namespace qmt_logfile {

// Creates one directory (owner and group only); an existing one is fine.
int MakeDirectory(const char* path);
// Creates or truncates a file for writing (owner read-write, group read),
// not inherited by child processes.
QMT_FILE_HANDLE Create(const char* path);
// Writes all bytes; 0, or -1 when the file took fewer.
int Write(QMT_FILE_HANDLE file, const char* bytes, uint32_t length);
void Close(QMT_FILE_HANDLE file);
int Rename(const char* from, const char* to);
void Remove(const char* path);

}  // namespace qmt_logfile

#endif
