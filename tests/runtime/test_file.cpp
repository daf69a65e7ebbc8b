// Files, directories and the executable path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

// Gives each test its own directory and a set of helpers built on the standard library and lstat,
// so that results of the QMT calls are checked by other means than the QMT calls themselves.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory is named after the running test. For parameterised tests gtest's name has
        // the form CreatedWithTheGivenBits/0, so the text given to TempDir then holds a slash.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = dtest::TempDir(std::string("file_") + info->name());
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // The temporary stream truncates an existing file and closes at the end of the statement, so
    // the data are in the file before the next line runs.
    static void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
    // A file that cannot be opened reads as an empty string, without an error; use Exists where
    // absence matters.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& path)
    {
        // lstat does not follow symbolic links, so a link counts as existing even when its target
        // is gone.
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    std::string m_dir;
};

constexpr uint32_t kRW = QMT_FOPEN_READ | QMT_FOPEN_WRITE;

}  // namespace

TEST_F(FileTest, ExclusiveWithoutCreateTouchesNothing)
{
    const std::string p = Path("x");
    EXPECT_EQ(QMT_OpenFile(p.c_str(), QMT_FOPEN_EXCL, 0), QMT_INVALID_FILE);
    EXPECT_EQ(QMT_OpenFile(p.c_str(), QMT_FOPEN_EXCL | QMT_FOPEN_WRITE, 0), QMT_INVALID_FILE);
    // The file was absent to begin with, so the failed opens alone prove little; this shows that
    // neither of them created it.
    EXPECT_FALSE(Exists(p));
    EXPECT_EQ(QMT_OpenFile(nullptr, kRW | QMT_FOPEN_CREATE, 0), QMT_INVALID_FILE);
}

TEST_F(FileTest, WriteReadSeekAndEndOfFile)
{
    const std::string p = Path("data");
    QMT_FILE_HANDLE f = QMT_OpenFile(p.c_str(), kRW | QMT_FOPEN_CREATE, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    // The handle is a plain descriptor in another type, which is why fcntl accepts it.
    // Close-on-exec keeps it from leaking into programs started by exec.
    EXPECT_TRUE(fcntl((int)f, F_GETFD) & FD_CLOEXEC);
    uint32_t done = 0;
    ASSERT_EQ(QMT_OK, QMT_WriteFile(f, "hello world", 11, &done));
    EXPECT_EQ(done, 11u);
    int64_t pos = -1;
    // Offset 6 is just past "hello ", so the five-byte read below takes "world" and stops at 11,
    // exactly the file's size.
    ASSERT_EQ(QMT_OK, QMT_FileSeek(f, 6, QMT_SEEK_BEGIN, &pos));
    EXPECT_EQ(pos, 6);
    char buf[16] = {0};
    ASSERT_EQ(QMT_OK, QMT_ReadFile(f, buf, 5, &done));
    EXPECT_EQ(done, 5u);
    EXPECT_STREQ(buf, "world");
    // Standing at the end is not enough: the last read got all it asked for, so the flag is still
    // clear. Only the next read, which succeeds with zero bytes, sets it.
    EXPECT_EQ(QMT_IsEndOfFile(f), 0);
    ASSERT_EQ(QMT_OK, QMT_ReadFile(f, buf, 5, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(QMT_IsEndOfFile(f), 1);
    EXPECT_EQ(QMT_IsEndOfFile(QMT_INVALID_FILE), 0);
    // Five back from the end of 11 bytes is 6. The two-byte read then moves to 8, and the relative
    // seek by 1 lands on 9.
    ASSERT_EQ(QMT_OK, QMT_FileSeek(f, -5, QMT_SEEK_END, &pos));
    EXPECT_EQ(pos, 6);
    // The count pointer is optional; a null one must not make the read fail.
    ASSERT_EQ(QMT_OK, QMT_ReadFile(f, buf, 2, nullptr));
    EXPECT_EQ(QMT_IsEndOfFile(f), 0) << "a read with data clears the end flag";
    ASSERT_EQ(QMT_OK, QMT_FileSeek(f, 1, QMT_SEEK_CURRENT, &pos));
    EXPECT_EQ(pos, 9);
    // 3 is not an accepted origin, and on the next line a target before the start of the file is
    // refused as well.
    EXPECT_EQ(QMT_ERROR, QMT_FileSeek(f, 0, 3, &pos));
    EXPECT_EQ(QMT_ERROR, QMT_FileSeek(f, -100, QMT_SEEK_BEGIN, &pos));
    EXPECT_EQ(QMT_OK, QMT_FlushFile(f));
    EXPECT_EQ(QMT_OK, QMT_CloseFile(f));
    EXPECT_EQ(Read(p), "hello world");
}

TEST_F(FileTest, InvalidHandleFails)
{
    // Starts at a value other than zero so that the checks can tell a count reset by the failing
    // call from one left untouched. It is set to 7 again before the write for the same reason.
    uint32_t done = 7;
    char buf[4];
    EXPECT_EQ(QMT_ERROR, QMT_CloseFile(QMT_INVALID_FILE));
    EXPECT_EQ(QMT_ERROR, QMT_ReadFile(QMT_INVALID_FILE, buf, 4, &done));
    EXPECT_EQ(done, 0u);
    done = 7;
    EXPECT_EQ(QMT_ERROR, QMT_WriteFile(QMT_INVALID_FILE, buf, 4, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(QMT_ERROR, QMT_FlushFile(QMT_INVALID_FILE));
    EXPECT_EQ(QMT_ERROR, QMT_FileSeek(QMT_INVALID_FILE, 0, 0, nullptr));
    QMT_FILE_INFO_T info;
    EXPECT_EQ(QMT_ERROR, QMT_GetFileInfo(QMT_INVALID_FILE, &info));
}

TEST_F(FileTest, Dispositions)
{
    const std::string p = Path("d");
    Write(p, "old contents");
    // Asking for exclusive creation of a file that exists must fail with EEXIST, and the later
    // reads show the old contents survived it.
    EXPECT_EQ(QMT_OpenFile(p.c_str(), kRW | QMT_FOPEN_CREATE | QMT_FOPEN_EXCL, 0), QMT_INVALID_FILE);
    EXPECT_EQ(errno, EEXIST);

    // Append: the position starts at the end.
    QMT_FILE_HANDLE f = QMT_OpenFile(p.c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_APPEND, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    // The handle is fresh and no seek was made, so the plus sign ends up after "old contents" only
    // if the open itself put the position at the end.
    ASSERT_EQ(QMT_OK, QMT_WriteFile(f, "+", 1, nullptr));
    QMT_CloseFile(f);
    EXPECT_EQ(Read(p), "old contents+");

    // Open without create keeps the contents; truncate empties them.
    f = QMT_OpenFile(p.c_str(), QMT_FOPEN_READ, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    QMT_CloseFile(f);
    EXPECT_EQ(Read(p), "old contents+");
    f = QMT_OpenFile(p.c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_TRUNCATE, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    QMT_CloseFile(f);
    EXPECT_EQ(Read(p), "");

    EXPECT_EQ(QMT_OpenFile(Path("missing").c_str(), QMT_FOPEN_READ, 0), QMT_INVALID_FILE);
    EXPECT_EQ(errno, ENOENT);
    // Truncate together with create must also work when there is nothing to truncate.
    f = QMT_OpenFile(Path("new").c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_CREATE | QMT_FOPEN_TRUNCATE, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    QMT_CloseFile(f);
    EXPECT_TRUE(Exists(Path("new")));
}

TEST_F(FileTest, Attributes)
{
    const std::string ro = Path("ro");
    // The open asks for write access and still succeeds: permission bits restrict later opens, not
    // the descriptor that creates the file.
    QMT_FILE_HANDLE f = QMT_OpenFile(ro.c_str(), kRW | QMT_FOPEN_CREATE, QMT_FATTR_READONLY | QMT_FATTR_HIDDEN);
    ASSERT_NE(f, QMT_INVALID_FILE);
    QMT_CloseFile(f);
    struct stat st;
    ASSERT_EQ(0, stat(ro.c_str(), &st));
    // 0222 covers the write bits of owner, group and others; none may be left. That stat found the
    // file under its plain name also shows the hidden attribute did not rename it.
    EXPECT_EQ(st.st_mode & 0222, 0u);

    const std::string tmp = Path("tmp");
    f = QMT_OpenFile(tmp.c_str(), kRW | QMT_FOPEN_CREATE, QMT_FATTR_DELETE_ON_CLOSE);
    ASSERT_NE(f, QMT_INVALID_FILE);
    // The name is gone as soon as the open returns, while the handle stays usable. POSIX keeps an
    // unlinked file's data until the last descriptor closes, which the write and read below rely
    // on.
    EXPECT_FALSE(Exists(tmp));
    ASSERT_EQ(QMT_OK, QMT_WriteFile(f, "abc", 3, nullptr));
    // Reads and writes share one position, now at 3. Without going back, the read would find no
    // data.
    ASSERT_EQ(QMT_OK, QMT_FileSeek(f, 0, QMT_SEEK_BEGIN, nullptr));
    char buf[4] = {0};
    ASSERT_EQ(QMT_OK, QMT_ReadFile(f, buf, 3, nullptr));
    EXPECT_STREQ(buf, "abc") << "data live until the close";
    QMT_CloseFile(f);

    // Unbuffered opens on file systems with and without direct IO.
    f = QMT_OpenFile(Path("direct").c_str(), kRW | QMT_FOPEN_CREATE | QMT_FOPEN_UNBUFFERED, 0);
    // Only the open is tested here. Direct IO generally demands aligned buffers and sizes, so a
    // small read or write would test something else.
    ASSERT_NE(f, QMT_INVALID_FILE);
    QMT_CloseFile(f);
}

TEST_F(FileTest, FileInfoMatchesStat)
{
    const std::string p = Path("info");
    Write(p, "0123456789");
    // A second hard link makes the expected link count 2, which a constant 1 could not match.
    ASSERT_EQ(0, link(p.c_str(), Path("second").c_str()));
    QMT_FILE_HANDLE f = QMT_OpenFile(p.c_str(), QMT_FOPEN_READ, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    QMT_FILE_INFO_T info;
    // Filling the structure with a pattern exposes fields the call leaves unset. The null owner
    // and group and the empty name checked below must therefore have been written by it.
    memset(&info, 0x55, sizeof(info));
    ASSERT_EQ(QMT_OK, QMT_GetFileInfo(f, &info));
    QMT_CloseFile(f);
    std::string out;
    // Inode, size, links, device, then access and modification time in seconds. The extraction
    // below reads them by position, so the two orders must stay the same.
    ASSERT_EQ(0, dtest::RunCommand("stat -c '%i %s %h %d %X %Y' " + p, &out));
    std::istringstream in(out);
    int64_t ino, size, atime, mtime;
    uint64_t dev;
    uint32_t links;
    in >> ino >> size >> links >> dev >> atime >> mtime;
    EXPECT_EQ(info.dwType, (uint32_t)QMT_FILE_TYPE_DISK);
    EXPECT_EQ(info.llFileIndex, ino);
    EXPECT_EQ(info.llSize, 10);
    EXPECT_EQ(info.llSize, size);
    EXPECT_EQ(info.dwLinkCount, 2u);
    EXPECT_EQ(info.dwLinkCount, links);
    // The serial holds only the low 32 bits of the device number, hence the narrowing cast.
    EXPECT_EQ(info.dwVolumeSerial, (uint32_t)dev);
    // The runtime's times are in microseconds and stat's in whole seconds; the integer division
    // drops the fraction, so 1500000 compares as 1.
    EXPECT_EQ(info.llAccessTime / 1000000, atime);
    EXPECT_EQ(info.llWriteTime / 1000000, mtime);
    // The handle was opened for reading only, yet the mode says read and write: it describes the
    // file's permission bits, not the way the handle was opened.
    EXPECT_EQ(info.dwMode, (uint32_t)QMT_FILE_MODE_READWRITE);
    EXPECT_EQ(info.pOwner, nullptr);
    EXPECT_EQ(info.pGroup, nullptr);
    EXPECT_EQ(info.szName[0], '\0');

    // Taking away every write bit must turn the reported mode into read-only.
    ASSERT_EQ(0, chmod(p.c_str(), 0444));
    f = QMT_OpenFile(p.c_str(), QMT_FOPEN_READ, 0);
    ASSERT_EQ(QMT_OK, QMT_GetFileInfo(f, &info));
    QMT_CloseFile(f);
    EXPECT_EQ(info.dwMode, (uint32_t)QMT_FILE_MODE_READONLY);
    EXPECT_EQ(QMT_ERROR, QMT_GetFileInfo(f, nullptr));
}

TEST_F(FileTest, FileInfoTypesByHandle)
{
    QMT_FILE_INFO_T info;
    QMT_FILE_HANDLE f = QMT_OpenFile("/dev/null", QMT_FOPEN_READ, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    ASSERT_EQ(QMT_OK, QMT_GetFileInfo(f, &info));
    EXPECT_EQ(info.dwType, (uint32_t)QMT_FILE_TYPE_CHAR);
    QMT_CloseFile(f);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // A pipe has no path to open, so its raw descriptor is passed as a handle, which shows that
    // the type is found from the descriptor alone.
    ASSERT_EQ(QMT_OK, QMT_GetFileInfo((QMT_FILE_HANDLE)fds[0], &info));
    EXPECT_EQ(info.dwType, (uint32_t)QMT_FILE_TYPE_PIPE);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(FileTest, CopyFile)
{
    const std::string a = Path("a"), b = Path("b");
    Write(a, "source data");
    // 0640 differs from the 0644 an ordinary new file gets under umask 022, so finding it on the
    // copy shows that the bits came from the source.
    ASSERT_EQ(0, chmod(a.c_str(), 0640));
    ASSERT_EQ(QMT_OK, QMT_CopyFile(a.c_str(), b.c_str(), TRUE));
    EXPECT_EQ(Read(b), "source data");
    struct stat st;
    ASSERT_EQ(0, stat(b.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // At 30 characters this is longer than the 11 of "source data". A copy that overwrites without
    // truncating would leave the tail behind, and the final Read would show it.
    Write(b, "other, longer destination text");
    // TRUE as the last argument means fail if the destination exists; FALSE, further down, allows
    // it to be replaced.
    EXPECT_EQ(QMT_ERROR, QMT_CopyFile(a.c_str(), b.c_str(), TRUE));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read(b), "other, longer destination text");
    ASSERT_EQ(QMT_OK, QMT_CopyFile(a.c_str(), b.c_str(), FALSE));
    EXPECT_EQ(Read(b), "source data");

    // Onto itself, by the same or another name: refused, and the data stay.
    EXPECT_EQ(QMT_ERROR, QMT_CopyFile(a.c_str(), a.c_str(), FALSE));
    // A hard link is the same file under another name, so comparing path strings would miss it.
    // Truncating the destination would then empty the source before a byte was copied.
    ASSERT_EQ(0, link(a.c_str(), Path("alias").c_str()));
    EXPECT_EQ(QMT_ERROR, QMT_CopyFile(a.c_str(), Path("alias").c_str(), FALSE));
    EXPECT_EQ(Read(a), "source data");

    EXPECT_EQ(QMT_ERROR, QMT_CopyFile(Path("missing").c_str(), Path("c").c_str(), FALSE));
    EXPECT_FALSE(Exists(Path("c")));
    // The source must be rejected before the destination is created, or an empty file would be
    // left under the name c.
    EXPECT_EQ(QMT_ERROR, QMT_CopyFile(m_dir.c_str(), Path("c").c_str(), FALSE)) << "a directory";
    EXPECT_FALSE(Exists(Path("c")));
}

TEST_F(FileTest, MoveNeverReplaces)
{
    const std::string a = Path("a"), b = Path("b"), c = Path("c");
    Write(a, "A");
    Write(b, "B");
    // A plain rename would silently replace b on Linux. The move has to refuse instead, and both
    // files are read back to show that neither was touched.
    EXPECT_EQ(QMT_ERROR, QMT_MoveFile(a.c_str(), b.c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read(a), "A");
    EXPECT_EQ(Read(b), "B");
    ASSERT_EQ(QMT_OK, QMT_MoveFile(a.c_str(), c.c_str()));
    EXPECT_FALSE(Exists(a));
    EXPECT_EQ(Read(c), "A");
    EXPECT_EQ(QMT_ERROR, QMT_MoveFile(nullptr, c.c_str()));
    EXPECT_EQ(QMT_ERROR, QMT_MoveFile(c.c_str(), nullptr));
    // Directories move too.
    ASSERT_EQ(QMT_OK, QMT_MakeDir(Path("dir").c_str()));
    ASSERT_EQ(QMT_OK, QMT_MoveFile(Path("dir").c_str(), Path("dir2").c_str()));
    EXPECT_TRUE(Exists(Path("dir2")));
}

TEST_F(FileTest, AccessModes)
{
    const std::string p = Path("a");
    Write(p, "x");
    // The numbers are those of access(2): 0 asks for existence, 4 for reading, 2 for writing, 1
    // for execution. So 6 is read and write, and 7 adds execution.
    EXPECT_EQ(QMT_OK, QMT_AccessFile(p.c_str(), 0));
    EXPECT_EQ(QMT_OK, QMT_AccessFile(p.c_str(), 4));
    EXPECT_EQ(QMT_OK, QMT_AccessFile(p.c_str(), 6));
    // The file has no execute bit at all, so this fails even for root, who otherwise passes
    // permission checks. Mode 7 fails for the same reason.
    EXPECT_EQ(QMT_ERROR, QMT_AccessFile(p.c_str(), 1));
    EXPECT_EQ(QMT_ERROR, QMT_AccessFile(p.c_str(), 7));
    EXPECT_EQ(QMT_ERROR, QMT_AccessFile(Path("missing").c_str(), 0));
    EXPECT_EQ(QMT_ERROR, QMT_AccessFile(nullptr, 0));
}

TEST_F(FileTest, DeleteAndDirectories)
{
    const std::string d = Path("sub");
    ASSERT_EQ(QMT_OK, QMT_MakeDir(d.c_str()));
    EXPECT_EQ(QMT_ERROR, QMT_MakeDir(d.c_str()));
    Write(d + "/f", "x");
    // A directory is removed only once it is empty, so the file inside has to be deleted before
    // the same call succeeds.
    EXPECT_EQ(QMT_ERROR, QMT_RemoveDir(d.c_str())) << "not empty";
    ASSERT_EQ(QMT_OK, QMT_DeleteFile((d + "/f").c_str()));
    EXPECT_EQ(QMT_ERROR, QMT_DeleteFile((d + "/f").c_str()));
    ASSERT_EQ(QMT_OK, QMT_RemoveDir(d.c_str()));
    EXPECT_FALSE(Exists(d));
    EXPECT_EQ(QMT_ERROR, QMT_MakeDir(nullptr));
    EXPECT_EQ(QMT_ERROR, QMT_RemoveDir(nullptr));
    EXPECT_EQ(QMT_ERROR, QMT_DeleteFile(nullptr));
}

TEST_F(FileTest, PathsOf260CharactersAreRefused)
{
    // A path of 259 characters works; one more character is refused everywhere.
    std::string base = m_dir + "/";
    // Linux file systems commonly limit a single name to 255 bytes. Splitting the length over a
    // directory and a file keeps each name legal, so that only the total length can cause a
    // refusal.
    base += std::string(100, 'd');
    ASSERT_EQ(QMT_OK, QMT_MakeDir(base.c_str()));
    base += "/";
    // Fills up to exactly 259: a base of 150 characters gets 109 letters. The base must stay below
    // 259, since the subtraction is unsigned and would wrap around.
    const std::string ok = base + std::string(259 - base.size(), 'f');
    const std::string tooLong = ok + "g";
    ASSERT_EQ(ok.size(), 259u);
    QMT_FILE_HANDLE f = QMT_OpenFile(ok.c_str(), kRW | QMT_FOPEN_CREATE, 0);
    ASSERT_NE(f, QMT_INVALID_FILE);
    QMT_CloseFile(f);

    errno = 0;
    EXPECT_EQ(QMT_OpenFile(tooLong.c_str(), kRW | QMT_FOPEN_CREATE, 0), QMT_INVALID_FILE);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // lstat itself takes paths far longer than 260 characters, so this really looks for the file
    // rather than running into the same limit.
    EXPECT_FALSE(Exists(tooLong));
    EXPECT_EQ(QMT_ERROR, QMT_MakeDir(tooLong.c_str()));
    // The source is valid and exists, so the long destination is the only reason for the copy, and
    // for the move after it, to fail.
    EXPECT_EQ(QMT_ERROR, QMT_CopyFile(ok.c_str(), tooLong.c_str(), FALSE));
    EXPECT_EQ(QMT_ERROR, QMT_MoveFile(ok.c_str(), tooLong.c_str()));
    EXPECT_EQ(QMT_ERROR, QMT_AccessFile(tooLong.c_str(), 0));
    EXPECT_EQ(QMT_ERROR, QMT_DeleteFile(tooLong.c_str()));
    EXPECT_EQ(QMT_OpenDir(tooLong.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(Exists(tooLong));
    // Succeeds only if the file is still there, which also proves that the refused move did not
    // take it away.
    EXPECT_EQ(QMT_OK, QMT_DeleteFile(ok.c_str()));
}

TEST(FileExePath, MatchesProcAndHonoursSize)
{
    char expected[4096];
    // readlink does not terminate its result. One byte is held back so that the terminator can be
    // added at index n.
    const ssize_t n = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';
    if (n >= QMT_MAX_PATH) GTEST_SKIP() << "test binary path is too long for the runtime";
    char text[QMT_MAX_PATH];
    ASSERT_EQ(QMT_OK, QMT_GetCurExePath(text, sizeof(text)));
    EXPECT_STREQ(text, expected);
    EXPECT_EQ(QMT_ERROR, QMT_GetCurExePath(text, (int32_t)n)) << "no room for the terminator";
    // n characters plus the terminator fit exactly: a path of 20 characters needs a size of 21,
    // and 20 is refused above.
    EXPECT_EQ(QMT_OK, QMT_GetCurExePath(text, (int32_t)n + 1));
    EXPECT_EQ(QMT_ERROR, QMT_GetCurExePath(nullptr, 10));
}

TEST_F(FileTest, DirectoryWalk)
{
    Write(Path("a.txt"), "12345");
    Write(Path(".hidden"), "");
    ASSERT_EQ(QMT_OK, QMT_MakeDir(Path("sub").c_str()));
    // The link's target is a regular file in the same directory. The entry must still be reported
    // as a link, so the walk may not follow it.
    ASSERT_EQ(0, symlink("a.txt", Path("link").c_str()));
    ASSERT_EQ(0, chmod(Path("a.txt").c_str(), 0444));

    QMT_DIR_T* dir = QMT_OpenDir(m_dir.c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir->szPattern), m_dir + "/*");
    // Opening the directory already fetches one entry. It is noted here, before any read, to check
    // that the first read hands it out instead of skipping it.
    const std::string first = dir->struCurrent.szName;
    std::map<std::string, QMT_FILE_INFO_T> seen;
    QMT_FILE_INFO_T info;
    ASSERT_EQ(QMT_OK, QMT_ReadDir(dir, &info));
    EXPECT_EQ(std::string(info.szName), first) << "the first read returns the entry QMT_OpenDir found";
    seen[info.szName] = info;
    while (QMT_ReadDir(dir, &info) == QMT_OK) {
        // No name may come twice, as would happen if the entry fetched by the open were returned
        // again by a later read.
        EXPECT_EQ(seen.count(info.szName), 0u) << info.szName;
        seen[info.szName] = info;
    }
    EXPECT_EQ(QMT_ERROR, QMT_ReadDir(dir, &info)) << "stays at the end";
    EXPECT_EQ(QMT_OK, QMT_CloseDir(dir));

    // The same names as ls -a lists.
    std::string out;
    // With -a the listing includes "." and "..", and -1 puts one name on each line for getline.
    ASSERT_EQ(0, dtest::RunCommand("ls -a1 " + m_dir, &out));
    std::istringstream in(out);
    std::string name;
    size_t count = 0;
    while (std::getline(in, name)) {
        EXPECT_EQ(seen.count(name), 1u) << name;
        ++count;
    }
    // Every listed name was found in the walk; equal counts then rule out additional entries, so
    // the two sets are the same.
    EXPECT_EQ(seen.size(), count);

    EXPECT_EQ(seen["."].dwType, (uint32_t)QMT_FILE_TYPE_DIR);
    EXPECT_EQ(seen[".."].dwType, (uint32_t)QMT_FILE_TYPE_DIR);
    EXPECT_EQ(seen["sub"].dwType, (uint32_t)QMT_FILE_TYPE_DIR);
    EXPECT_EQ(seen["link"].dwType, (uint32_t)QMT_FILE_TYPE_REPARSE);
    EXPECT_EQ(seen["a.txt"].dwType, (uint32_t)QMT_FILE_TYPE_FILE);
    EXPECT_EQ(seen["a.txt"].llSize, 5);
    EXPECT_EQ(seen["a.txt"].dwMode, (uint32_t)QMT_FILE_MODE_READONLY);
    EXPECT_EQ(seen["a.txt"].llFileIndex, 0) << "directory entries carry no index";
    EXPECT_EQ(seen[".hidden"].dwMode, (uint32_t)(QMT_FILE_MODE_READWRITE | QMT_FILE_MODE_HIDDEN));
    // A leading dot marks an entry as hidden, but the directory's own entry "." is exempt.
    EXPECT_EQ(seen["."].dwMode & QMT_FILE_MODE_HIDDEN, 0u);
    struct stat st;
    ASSERT_EQ(0, lstat(Path("a.txt").c_str(), &st));
    EXPECT_EQ(seen["a.txt"].llWriteTime / 1000000, (int64_t)st.st_mtime);
}

TEST_F(FileTest, DirectoryPatterns)
{
    ASSERT_EQ(QMT_OK, QMT_MakeDir(Path("d").c_str()));
    QMT_DIR_T* dir = QMT_OpenDir((Path("d") + "/").c_str());
    ASSERT_NE(dir, nullptr);
    // A path that already ends in a separator gets only the star, not a second slash.
    EXPECT_EQ(std::string(dir->szPattern), Path("d") + "/*");
    QMT_CloseDir(dir);

    // A final backslash is a separator to the pattern; here it is part of the name.
    ASSERT_EQ(QMT_OK, QMT_MakeDir(Path("w\\").c_str()));
    dir = QMT_OpenDir(Path("w\\").c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir->szPattern), Path("w\\") + "*");
    QMT_CloseDir(dir);

    EXPECT_EQ(QMT_OpenDir(Path("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    Write(Path("file"), "x");
    // The path exists but is not a directory, which must fail just as a missing one does.
    EXPECT_EQ(QMT_OpenDir(Path("file").c_str()), nullptr);
    EXPECT_EQ(QMT_OpenDir(nullptr), nullptr);
    QMT_FILE_INFO_T info;
    EXPECT_EQ(QMT_ERROR, QMT_ReadDir(nullptr, &info));
    EXPECT_EQ(QMT_ERROR, QMT_CloseDir(nullptr));
}

TEST_F(FileTest, AcrossFileSystems)
{
    // /dev/shm is tmpfs: another device, and one that refuses direct IO.
    struct stat shm, here;
    // The two places must differ in device number. On one device a simple rename would do, and the
    // case where the data have to be copied would go untested.
    if (stat("/dev/shm", &shm) != 0 || stat(m_dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    // The process id keeps runs at the same time from sharing a name in this system-wide
    // directory.
    const std::string src = "/dev/shm/qmt_move_" + std::to_string(getpid());
    QMT_FILE_HANDLE f = QMT_OpenFile(src.c_str(), kRW | QMT_FOPEN_CREATE | QMT_FOPEN_UNBUFFERED, 0);
    ASSERT_NE(f, QMT_INVALID_FILE) << "unbuffered open falls back where O_DIRECT is refused";
    ASSERT_EQ(QMT_OK, QMT_WriteFile(f, "moved", 5, nullptr));
    QMT_CloseFile(f);

    Write(Path("taken"), "keep");
    // The rule against replacing must hold across devices too, and a refused move must leave the
    // source in place.
    EXPECT_EQ(QMT_ERROR, QMT_MoveFile(src.c_str(), Path("taken").c_str()));
    EXPECT_EQ(Read(Path("taken")), "keep");
    EXPECT_TRUE(Exists(src));

    ASSERT_EQ(QMT_OK, QMT_MoveFile(src.c_str(), Path("arrived").c_str()));
    EXPECT_EQ(Read(Path("arrived")), "moved");
    // rename cannot cross devices, so a move here means copying and then removing the source; both
    // halves are checked.
    EXPECT_FALSE(Exists(src));
}

// Explicit permission bits: what a created file or directory gets under the umasks
// a host runs with; the umask still takes bits away, never adds them.
struct ModeCase {
    mode_t umask;
    // Used for the file and the directory alike. The expected bits are this value without those
    // set in the umask: 0777 under 022 gives 0755.
    uint32_t mode;
    // Applies to the file only, which is why the read-only row expects different bits for the file
    // and the directory.
    uint32_t attributes;
    mode_t fileMode;
    mode_t dirMode;
};

class FileModeTest : public FileTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    // The umask is shared by the whole process, so it must be put back for later tests. gtest runs
    // TearDown even after a fatal assertion in the test body.
    void TearDown() override { ::umask(m_saved); }
    // umask can only be read by setting it. This initializer runs when the fixture is constructed,
    // before SetUp, so the test directory is created under 022 and not under the row's umask.
    mode_t m_saved = ::umask(022);
};

TEST_P(FileModeTest, CreatedWithTheGivenBits)
{
    const ModeCase& c = GetParam();
    ::umask(c.umask);
    const std::string f = Path("file");
    QMT_FILE_HANDLE h =
        QMT_OpenFileMode(f.c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_CREATE | QMT_FOPEN_EXCL, c.attributes, c.mode);
    ASSERT_NE(h, QMT_INVALID_FILE);
    EXPECT_EQ(QMT_OK, QMT_CloseFile(h));
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    // 07777 takes in the set-id and sticky bits as well, so stray ones would show up.
    EXPECT_EQ(c.fileMode, st.st_mode & 07777);
    // An existing file keeps its bits.
    if (!(c.attributes & QMT_FATTR_READONLY)) {
        // Opens the file again with create but without exclusive, and with other bits, to show
        // that the mode counts only at creation. The read-only row is left out, since an ordinary
        // user may not open a 0440 file for writing.
        h = QMT_OpenFileMode(f.c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_CREATE, 0, 0600);
        ASSERT_NE(h, QMT_INVALID_FILE);
        QMT_CloseFile(h);
        ASSERT_EQ(0, stat(f.c_str(), &st));
        EXPECT_EQ(c.fileMode, st.st_mode & 07777);
    }

    const std::string d = Path("dir");
    ASSERT_EQ(QMT_OK, QMT_MakeDirMode(d.c_str(), c.mode));
    ASSERT_EQ(0, stat(d.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(c.dirMode, st.st_mode & 07777);
    EXPECT_EQ(QMT_ERROR, QMT_MakeDirMode(d.c_str(), c.mode));
    EXPECT_EQ(EEXIST, errno);
}

// Umask 0 shows the requested bits arriving unchanged. 0666 under 027 loses group write and
// everything for others, giving 0640; read-only then removes the write bit from 0640, leaving 0440
// for the file.
INSTANTIATE_TEST_SUITE_P(Table, FileModeTest,
                         ::testing::Values(ModeCase{0, 0640, 0, 0640, 0640}, ModeCase{022, 0640, 0, 0640, 0640},
                                           ModeCase{0, 0750, 0, 0750, 0750}, ModeCase{022, 0777, 0, 0755, 0755},
                                           ModeCase{027, 0666, 0, 0640, 0640},
                                           ModeCase{0, 0640, QMT_FATTR_READONLY, 0440, 0640}));

TEST_F(FileTest, DefaultFormsKeepTheirBitsAndBadBitsAreRefused)
{
    // With no umask in the way, the default bits show in full: 0666 for files and 0777 for
    // directories.
    const mode_t saved = ::umask(0);
    const std::string f = Path("plain");
    QMT_FILE_HANDLE h = QMT_OpenFile(f.c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_CREATE, 0);
    ASSERT_NE(h, QMT_INVALID_FILE);
    QMT_CloseFile(h);
    const std::string d = Path("plaindir");
    ASSERT_EQ(QMT_OK, QMT_MakeDir(d.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(d.c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 07777);
    // Set-id and sticky bits are not asked for through these forms.
    errno = 0;
    // 04755 is 0755 plus the set-user-id bit, and 01777 below is 0777 plus the sticky bit. The
    // whole call is refused rather than the extra bit dropped, and nothing may be created.
    EXPECT_EQ(QMT_INVALID_FILE, QMT_OpenFileMode(Path("suid").c_str(), QMT_FOPEN_WRITE | QMT_FOPEN_CREATE, 0, 04755));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(Exists(Path("suid")));
    EXPECT_EQ(QMT_ERROR, QMT_MakeDirMode(Path("sticky").c_str(), 01777));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(Exists(Path("sticky")));
    ::umask(saved);
}
