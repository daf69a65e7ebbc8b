// Dynamic libraries over dlopen. Paths are taken as given: no separator
// conversion, and no relative path with '/' (it would load from whatever the
// current directory happens to be).
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <cctype>
#include <utility>

#include "QMT_File.h"
#include "qmt_path_limit.h"

namespace {

// Loads shared libraries, looks up their symbols and unloads them, keeping a readable failure text
// for the calling thread. Loader failures pass through KeepDlError into this buffer, and
// QMT_GetDsoError returns it; a later success does not clear it, so it means something only right
// after a failed call. The class at the end owns a module handle, which moves between objects and
// is unloaded exactly once by the last owner.
thread_local char t_dsoError[512];

void KeepError(const char* text) { snprintf(t_dsoError, sizeof(t_dsoError), "%s", text != nullptr ? text : ""); }

void KeepDlError()
{
    // dlerror clears its pending message when read, so the text is fetched once and kept.
    const char* text = dlerror();
    KeepError(text != nullptr ? text : "unknown dynamic loader error");
}

// A bare name such as "libm.so" is left to the loader's search and an absolute path is accepted,
// but "lib/libm.so" is refused.
bool AllowedLibraryPath(const char* path) { return path[0] == '/' || strchr(path, '/') == nullptr; }

// The first white-space-delimited word of the text (a text-stream read).
void FirstWord(const char* text, char* out, size_t size)
{
    const char* p = text;
    while (*p != '\0' && isspace((unsigned char)*p)) ++p;
    size_t n = 0;
    while (p[n] != '\0' && !isspace((unsigned char)p[n]) && n + 1 < size) ++n;
    // Source and destination may be the same buffer, as in normalize, so the ranges can overlap
    // and memcpy would not do.
    memmove(out, p, n);
    out[n] = '\0';
}

}  // namespace

QMT_HANDLE QMT_LoadDSo(const char* path)
{
    if (!qmt_linux::PathFits(path)) {
        KeepError(path == nullptr ? "no library path" : "library path too long");
        return nullptr;
    }
    if (!AllowedLibraryPath(path)) {
        errno = EINVAL;
        KeepError("relative library path refused");
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Fetching the loader's text may disturb errno, so it is saved first.
        const int saved = errno;
        KeepDlError();
        errno = saved != 0 ? saved : ENOENT;
        return nullptr;
    }
    return handle;
}

int QMT_UnloadDSo(QMT_HANDLE handle)
{
    if (handle == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    if (dlclose(handle) != 0) {
        KeepDlError();
        errno = EINVAL;
        return QMT_ERROR;
    }
    return QMT_OK;
}

void* QMT_GetDsoSym(QMT_HANDLE handle, const char* name)
{
    if (handle == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Discards any older loader message, so that the text kept below belongs to this lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        KeepDlError();
        errno = ENOENT;
    }
    return symbol;
}

void* QMT_GetDsoOwnSym(QMT_HANDLE handle, const char* name)
{
    void* symbol = QMT_GetDsoSym(handle, name);
    if (symbol == nullptr) return nullptr;
    // dlsym on a handle also searches the library's dependencies: compare the
    // object that defines the symbol with the library itself.
    struct link_map* pLib = nullptr;
    struct link_map* pOwner = nullptr;
    Dl_info info;
    // The symbol counts as the library's own only when both link map pointers are equal; a
    // function found through a dependency resolves to another map and is rejected.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &pLib) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void**>(&pOwner), RTLD_DL_LINKMAP) == 0 || pOwner != pLib) {
        KeepError("symbol not defined by the library itself");
        errno = ENOENT;
        return nullptr;
    }
    return symbol;
}

const char* QMT_GetDsoError(void) { return t_dsoError; }

namespace qmt {

qmt_dso::qmt_dso() : m_hModule(nullptr), m_szPath() {}

qmt_dso::qmt_dso(const char* path) : m_hModule(nullptr), m_szPath()
{
    // Only the path is stored; nothing is loaded here. A null path, or one with no terminator
    // within QMT_MAX_PATH bytes, leaves the stored path empty.
    if (path != nullptr && strnlen(path, QMT_MAX_PATH) < QMT_MAX_PATH) FirstWord(path, m_szPath, sizeof(m_szPath));
}

// Takes over the handle: the destructor will unload it, so the caller must not.
qmt_dso::qmt_dso(QMT_HANDLE module) : m_hModule(module), m_szPath() {}

qmt_dso::~qmt_dso() { unload(); }

qmt_dso::qmt_dso(qmt_dso&& other) noexcept : m_hModule(other.m_hModule), m_szPath()
{
    memcpy(m_szPath, other.m_szPath, sizeof(m_szPath));
    // The source gives up the handle; otherwise both destructors would unload the same library.
    other.m_hModule = nullptr;
    other.m_szPath[0] = '\0';
}

qmt_dso& qmt_dso::operator=(qmt_dso&& other) noexcept
{
    // Without this test a self-move would unload the library and then clear its own handle and
    // path.
    if (this != &other) {
        unload();
        m_hModule = other.m_hModule;
        memcpy(m_szPath, other.m_szPath, sizeof(m_szPath));
        other.m_hModule = nullptr;
        other.m_szPath[0] = '\0';
    }
    return *this;
}

int qmt_dso::normalize()
{
    FirstWord(m_szPath, m_szPath, sizeof(m_szPath));
    return QMT_OK;
}

int qmt_dso::unload()
{
    if (m_hModule != nullptr) {
        QMT_UnloadDSo(m_hModule);
        m_hModule = nullptr;
    }
    return QMT_OK;
}

}  // namespace qmt
