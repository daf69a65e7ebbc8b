/*
 * example_host: a host application of the alarm service, written the way a
 * customer would write one: the exported header and libDEREDERUD.so only.
 *
 * It initialises the library, stores the device keys of a key file, starts one
 * listener and prints every alarm as one JSON line on standard output. SIGINT or
 * SIGTERM stops the listener and finalises the library.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "MIRP_AMS_API.h"

/* Turns the command line into one global option set, runs a single listener of the library and
   reports what it delivers. main parses, configures, initialises, loads keys and starts the
   listener in that order, then waits for a signal, a time limit or an alarm count. The library
   hands alarms to OnAlarm or, with --net, to OnNetAlarm; both pick the payload with Content, tally
   it with Count and, unless only totals are wanted, build a Line that LineEmit writes in one
   piece. The callbacks share atomic counters and one output lock with main, which prints the
   totals after the library is finalised. */
typedef struct HostOptions {
    const char* ip;
    int port;
    const char* keyFile;
    const char* logDir;
    int logLevel;
    int net;
    int pictureSeparate; /* -1: leave the library's default */
    const char* pictureDir;
    int countOnly;
    int checksum;
    unsigned timeout;
    unsigned excerpt;
    unsigned alarmThreads;
    unsigned serverLinkThreads;
    const char* readyFile;
    double duration;              /* > 0: stop by itself after this many seconds */
    unsigned long long stopAfter; /* > 0: stop by itself once this many alarms were delivered */
    int noMemPool;                /* plain heap memory instead of the core's pools */
} HostOptions;

/* ParseArgs is the one writer, and it finishes before the library is initialised, so the callbacks
   read these options without a lock. The string members point into argv or at literals and are not
   freed. */
static HostOptions g_opt = {.ip = "127.0.0.1", .port = 7660, .logLevel = 1, .pictureSeparate = -1, .excerpt = 160};

/* Held around each write to standard output, so that lines from callbacks and from main do not
   mix. The text of an alarm is built before the lock is taken, which keeps the locked stretch
   short. */
static pthread_mutex_t g_outLock = PTHREAD_MUTEX_INITIALIZER;
static atomic_ullong g_alarms;  /* payloads delivered */
static atomic_ullong g_reports; /* connection reports (a 32-bit value, no payload) */
/* Sum of the payload lengths chosen by Content: for a header that carries XML this is the XML
   length, not the size of the header structure. */
static atomic_ullong g_bytes;
/* Sum of the payload hashes, modulo 2^64, filled only with --checksum. Addition does not depend on
   order, so the same set of alarms gives the same total however the callbacks interleave, and a
   payload delivered twice counts twice. */
static atomic_ullong g_checksum;
static atomic_ullong g_lateAlarms; /* delivered after StopListen returned: must stay 0 */
/* Numbers the saved pictures from 1 in each run. It is atomic so that pictures saved at the same
   time get different numbers. */
static atomic_ullong g_pictureSeq;
/* Set by main once the StopListen call has returned. Alarms delivered while that call is still
   running therefore do not count as late. */
static atomic_int g_stopped;

/* ---- small helpers ----------------------------------------------------------- */

static const char* ErrorText(DWORD code)
{
    switch (code) {
    case 0: return "success";
    case 3: return "not initialised";
    case 7: return "connecting failed";
    case 8: return "sending failed";
    case 9: return "receiving failed";
    case 11: return "data, format or decryption error";
    case 12: return "wrong order or state (or called from a callback that may not)";
    case 17: return "invalid parameter, or the address is used by another listener";
    case 41: return "a resource could not be obtained";
    case 43: return "buffer too small";
    case 44: return "socket not created";
    case 46: return "table full or index outside the table";
    case 72: return "bind failed";
    case 75: return "listen failed";
    case 103: return "refused while the log-switch file is in force";
    case 156: return "OpenSSL crypto library not loaded";
    case 157: return "OpenSSL ssl library not loaded";
    case 161: return "zlib not loaded";
    default: return "unknown error";
    }
}

/* Reads the error from the API family chosen with --net, the same one that main uses to
   initialise, listen and finalise. */
static DWORD LastError(void) { return g_opt.net ? NET_DALARM_GetLastError() : MIRP_AMS_GetLastError(); }

static void ReportError(const char* what)
{
    DWORD e = LastError();
    fprintf(stderr, "example_host: %s failed, last error %u (%s)\n", what, (unsigned)e, ErrorText(e));
}

/* Uses the monotonic clock, so that setting the system time cannot stretch or shorten --duration
   or the measured stop times. One second and 500000000 nanoseconds give 1500.0. */
static double NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* Mixes each byte in by XOR before multiplying, so the order of the bytes matters. The
   multiplication wraps modulo 2^64, which unsigned arithmetic defines. With n of 0 the starting
   value comes back, so an empty payload differs from the 0 that callers print when there is no
   payload pointer. */
static unsigned long long Fnv1a64(const void* data, size_t n)
{
    const unsigned char* p = (const unsigned char*)data;
    unsigned long long h = 1469598103934665603ull;
    size_t i;
    for (i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

/* A growing text buffer for one output line. */
typedef struct Line {
    /* Owned by the Line: LineAppend allocates it and LineEmit frees it. It stays NULL until the
       first successful append, so a Line must start out zeroed. */
    char* p;
    size_t len, cap;
} Line;

/* Appends raw bytes and keeps a zero after them that len does not count. The capacity starts at
   512 and doubles until text and zero fit: 600 bytes in an empty line need 601, so 1024 are
   allocated. */
static void LineAppend(Line* l, const char* s, size_t n)
{
    if (l->len + n + 1 > l->cap) {
        size_t cap = l->cap ? l->cap : 512;
        char* q;
        while (cap < l->len + n + 1) cap *= 2;
        q = (char*)realloc(l->p, cap);
        /* The result of realloc goes to a separate pointer because the old block stays valid when
           it fails. The append is then dropped and the earlier text is still there for LineEmit to
           write and free. */
        if (q == NULL) return;
        l->p = q;
        l->cap = cap;
    }
    memcpy(l->p + l->len, s, n);
    l->len += n;
    l->p[l->len] = '\0';
}

/* Formats through a fixed buffer, so one call adds at most 1023 bytes. Text whose length the
   device decides goes through LineJsonText instead, which has no such buffer and also escapes it. */
static void LinePrintf(Line* l, const char* fmt, ...)
{
    char buf[1024];
    int n;
    va_list ap;
    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    /* vsnprintf returns the length the full text would have had, which can exceed the buffer.
       Capping it at 1023 keeps LineAppend from reading past buf; a negative result, an error, adds
       nothing. */
    if (n > 0) LineAppend(l, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
}

/* A JSON string of at most max bytes of (untrusted) device text. */
static void LineJsonText(Line* l, const char* s, size_t n, size_t max)
{
    size_t i;
    /* The quotes are written even for a NULL or empty text, so the caller gets a valid JSON
       string, \"\", in every case. */
    LineAppend(l, "\"", 1);
    if (s != NULL) {
        /* The limit counts input bytes, not output characters: 160 control bytes become 960
           characters. */
        if (n > max) n = max;
        for (i = 0; i < n; ++i) {
            unsigned char c = (unsigned char)s[i];
            char esc[8];
            if (c == '"' || c == '\\') {
                esc[0] = '\\';
                esc[1] = (char)c;
                LineAppend(l, esc, 2);
            } else if (c == '\n') {
                LineAppend(l, "\\n", 2);
            } else if (c == '\r') {
                LineAppend(l, "\\r", 2);
            } else if (c == '\t') {
                LineAppend(l, "\\t", 2);
            } else if (c < 0x20 || c >= 0x7F) {
                /* Escaping byte by byte keeps the output pure ASCII and valid JSON whatever
                   encoding the device used. A two-byte UTF-8 character such as C3 A9 comes out as
                   two escapes, 00c3 and 00a9. The six characters and their zero fit in esc. */
                snprintf(esc, sizeof(esc), "\\u%04x", c);
                LineAppend(l, esc, 6);
            } else {
                LineAppend(l, (const char*)&c, 1);
            }
        }
    }
    LineAppend(l, "\"", 1);
}

/* A fixed-width text field of a record, which may lack its terminating zero. */
static size_t FieldLen(const char* s, size_t width)
{
    const char* z = (const char*)memchr(s, 0, width);
    return z ? (size_t)(z - s) : width;
}

/* Ends the line, writes it and releases the buffer. The line break joins the buffer first, so text
   and break go out in one fwrite under the lock. The Line is zeroed afterwards and could be filled
   again. */
static void LineEmit(Line* l)
{
    LineAppend(l, "\n", 1);
    pthread_mutex_lock(&g_outLock);
    if (l->p) fwrite(l->p, 1, l->len, stdout);
    /* Flushed per line so that a reader on a pipe sees each alarm at once, as standard output is
       otherwise block buffered there. */
    fflush(stdout);
    pthread_mutex_unlock(&g_outLock);
    free(l->p);
    l->p = NULL;
    l->len = l->cap = 0;
}

/* ---- pictures -------------------------------------------------------------------- */

/* Picture names come from the device: only a plain file name survives. */
static void SafeName(const char* in, size_t n, char* out, size_t size)
{
    size_t i, k = 0;
    /* The test on k + 1 leaves room for the closing zero; a longer name is cut. */
    for (i = 0; i < n && k + 1 < size; ++i) {
        char c = in[i];
        /* A dot is kept except as the first character, which rules out hidden files and the name
           \"..\". Slashes turn into underscores, so \"../x\" becomes \"_._x\" and stays inside the
           picture directory. */
        int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 (c == '.' && k > 0);
        out[k++] = ok ? c : '_';
    }
    /* An empty input would leave an empty part in the file name. This happens for the device of a
       NET listener, where OnNetAlarm passes \"\", so those pictures are filed under \"pic\". */
    if (k == 0 && size > 4) {
        memcpy(out, "pic", 3);
        k = 3;
    }
    out[k] = '\0';
}

/* Writes one picture to its own file and leaves the name in path for the output line. Returns 1 on
   success and 0 on failure, when the caller prints errno. Callbacks may run this at the same time,
   since the number and the buffers are their own. */
static int SavePicture(const char* device, const WOBRI_PICTURE* pic, char* path, size_t pathSize)
{
    char dev[64], name[96];
    unsigned long long seq = atomic_fetch_add(&g_pictureSeq, 1) + 1;
    size_t n = pic->dwPictureLen;
    FILE* f;
    /* The length counts the line break that ends the part. */
    if (n >= 2 && pic->pPictureData[n - 2] == '\r' && pic->pPictureData[n - 1] == '\n') n -= 2;
    SafeName(device, FieldLen(device, MIRP_AMS_DEVICE_ID_LEN), dev, sizeof(dev));
    SafeName(pic->szPictureName, FieldLen(pic->szPictureName, MIRP_AMS_PICTURE_NAME_LEN), name, sizeof(name));
    /* Device \"cam/1\" and picture \"a.jpg\" as the first of a run give \"000001_cam_1_a.jpg\".
       The number keeps pictures apart when a device repeats a name. */
    snprintf(path, pathSize, "%s/%06llu_%s_%s", g_opt.pictureDir, seq, dev, name);
    /* The x makes creation exclusive. Numbering restarts at 1 with each run, so a file left by an
       earlier run with the same number, device and name makes this fail instead of being
       overwritten. */
    f = fopen(path, "wbx");
    if (f == NULL) return 0;
    if (n > 0 && fwrite(pic->pPictureData, 1, n, f) != n) {
        fclose(f);
        return 0;
    }
    /* The data may still sit in the stdio buffer, so a full disk can show up only at fclose. Its
       result is therefore part of the success. */
    return fclose(f) == 0;
}

/* ---- alarm records ------------------------------------------------------------------ */

static void LineWobri(Line* l, const WOBRI_ALARM_INFO* w, const char* device)
{
    unsigned i;
    LinePrintf(l, ",\"wobri\":{\"data_type\":%u,\"data_len\":%u,\"pictures_number\":%u,\"excerpt\":", w->byDataType,
               w->dwAlarmDataLen, w->byPicturesNumber);
    /* The length is taken as 0 when the pointer is NULL, so the excerpt is then an empty string. */
    LineJsonText(l, w->pAlarmData, w->pAlarmData ? w->dwAlarmDataLen : 0, g_opt.excerpt);
    LineAppend(l, ",\"pictures\":[", 13);
    for (i = 0; w->pStruPicture != NULL && i < w->byPicturesNumber; ++i) {
        const WOBRI_PICTURE* p = &w->pStruPicture[i];
        LinePrintf(l, "%s{\"name\":", i ? "," : "");
        LineJsonText(l, p->szPictureName, FieldLen(p->szPictureName, sizeof(p->szPictureName)), 256);
        /* The hash covers the full dwPictureLen, including a closing line break that SavePicture
           leaves out of the file. It can therefore differ from a hash taken over the saved file. */
        LinePrintf(l, ",\"size\":%u,\"checksum\":\"%016llx\"", p->dwPictureLen,
                   p->pPictureData ? Fnv1a64(p->pPictureData, p->dwPictureLen) : 0ull);
        if (g_opt.pictureDir != NULL && p->pPictureData != NULL) {
            char path[PATH_MAX];
            if (SavePicture(device, p, path, sizeof(path))) {
                LineAppend(l, ",\"saved\":", 9);
                LineJsonText(l, path, strlen(path), PATH_MAX);
            } else {
                LinePrintf(l, ",\"save_error\":\"%s\"", strerror(errno));
            }
        }
        LineAppend(l, "}", 1);
    }
    LineAppend(l, "]}", 2);
}

/* The header form: HTTP requests (both readings), DURNO documents and, for a
 * NET listener, every other message as a WOBRI_ALARM_INFO. */
static void LineHeader(Line* l, const KAVU_ALARM_HEADER* h, int durno, const char* device)
{
    LinePrintf(l, ",\"header\":{\"alarm_type\":%u,\"info_len\":%u,\"xml_len\":%u,\"url_len\":%u", h->dwAlarmType,
               h->dwAlarmInfoLen, h->dwXmlBufLen, h->dwUrlLen);
    /* The URL is given by pointer and length and is printed through LineJsonText, which needs no
       terminating zero. */
    if (h->pAlarmUrl != NULL && h->dwUrlLen > 0) {
        LineAppend(l, ",\"url\":", 7);
        LineJsonText(l, h->pAlarmUrl, h->dwUrlLen, 512);
    }
    if (h->pXmlBuf != NULL) {
        LineAppend(l, ",\"excerpt\":", 11);
        LineJsonText(l, h->pXmlBuf, h->dwXmlBufLen, g_opt.excerpt);
    }
    if (durno) {
        /* The converted record: most begin with their own size. */
        if (h->pAlarmInfo != NULL && h->dwAlarmInfoLen >= 4) {
            /* The bytes are copied out because the record is untyped memory that need not be
               aligned for a DWORD. The check for at least 4 bytes above keeps the copy inside the
               record. */
            DWORD size;
            memcpy(&size, h->pAlarmInfo, 4);
            LinePrintf(l, ",\"record_len\":%u,\"record_size_field\":%u", h->dwAlarmInfoLen, size);
        } else {
            LineAppend(l, ",\"record_len\":0", 15);
        }
    } else if (h->pAlarmInfo != NULL && h->dwAlarmInfoLen == sizeof(WOBRI_ALARM_INFO)) {
        /* The cast rests on the length being exactly that of WOBRI_ALARM_INFO; a record of another
           size is left unprinted. */
        LineWobri(l, (const WOBRI_ALARM_INFO*)h->pAlarmInfo, device);
    }
    LineAppend(l, "}", 1);
}

/* What the checksum covers: the alarm's payload as the device sent it. */
static void Content(const void* info, size_t infoLen, const KAVU_ALARM_HEADER* h, const void** p, size_t* n)
{
    *p = info;
    *n = infoLen;
    /* Without a header the payload is the delivered buffer itself. With one, the XML comes first,
       then the data of a WOBRI record, and otherwise there is no payload. Taking the header's own
       bytes would hash pointers, which change from run to run. */
    if (h == NULL) return;
    if (h->pXmlBuf != NULL) {
        *p = h->pXmlBuf;
        *n = h->dwXmlBufLen;
    } else if (h->pAlarmInfo != NULL && h->dwAlarmInfoLen == sizeof(WOBRI_ALARM_INFO)) {
        const WOBRI_ALARM_INFO* w = (const WOBRI_ALARM_INFO*)h->pAlarmInfo;
        *p = w->pAlarmData;
        *n = w->pAlarmData ? w->dwAlarmDataLen : 0;
    } else {
        *p = NULL;
        *n = 0;
    }
}

/* Updates the totals for one callback. Late deliveries are counted before the split, so a late
   connection report shows up there too. Reports add nothing to the alarm, byte or checksum totals,
   and so do not bring --stop-after nearer. */
static void Count(const void* p, size_t n, int report)
{
    if (atomic_load(&g_stopped)) atomic_fetch_add(&g_lateAlarms, 1);
    if (report) {
        atomic_fetch_add(&g_reports, 1);
        return;
    }
    atomic_fetch_add(&g_alarms, 1);
    atomic_fetch_add(&g_bytes, n);
    if (g_opt.checksum && p != NULL) atomic_fetch_add(&g_checksum, Fnv1a64(p, n));
}

/* Callback of the MIRP_AMS listener. It works on the message only during the call and keeps no
   pointer to it. A KAVU_ALARM_HEADER is assumed only when type, pointer and length all agree;
   other messages are treated as plain bytes. */
static BOOL OnAlarm(LONG iListenHandle, MIRP_AMS_ALARM_MSG* m, void* user)
{
    const KAVU_ALARM_HEADER* h = NULL;
    const void* p;
    size_t n;
    Line l = {NULL, 0, 0};
    (void)user;
    if (m == NULL) return FALSE;
    if ((m->byDataType == MIRP_AMS_DATA_TYPE_HTTP || m->byAlarmType == MIRP_AMS_ALARM_TYPE_DURNO) &&
        m->pAlarmInfo != NULL && m->dwAlarmInfoLen == sizeof(KAVU_ALARM_HEADER))
        h = (const KAVU_ALARM_HEADER*)m->pAlarmInfo;
    Content(m->pAlarmInfo, m->dwAlarmInfoLen, h, &p, &n);
    /* A report is recognised by its type together with a length of 4, the size of the status
       value. A message of the report type with another length counts as an alarm. */
    Count(p, n, h == NULL && m->byAlarmType == MIRP_AMS_ALARM_TYPE_REPORT && m->dwAlarmInfoLen == 4);
    /* Leaves only after Count, so the totals hold in this mode too while no line is built or
       picture saved. */
    if (g_opt.countOnly) return TRUE;

    LinePrintf(&l, "{\"event\":\"alarm\",\"handle\":%d,\"device\":", (int)iListenHandle);
    LineJsonText(&l, m->DeviceID, FieldLen(m->DeviceID, sizeof(m->DeviceID)), 256);
    LinePrintf(&l, ",\"alarm_type\":%u,\"data_type\":%u,\"topic\":", m->byAlarmType, m->byDataType);
    LineJsonText(&l, m->szTopic, FieldLen(m->szTopic, sizeof(m->szTopic)), 512);
    LinePrintf(&l, ",\"size\":%u,\"checksum\":\"%016llx\"", m->dwAlarmInfoLen, p ? Fnv1a64(p, n) : 0ull);
    if (h != NULL) {
        LineHeader(&l, h, m->byAlarmType == MIRP_AMS_ALARM_TYPE_DURNO, m->DeviceID);
    } else if (m->byAlarmType == MIRP_AMS_ALARM_TYPE_REPORT && m->dwAlarmInfoLen == 4 && m->pAlarmInfo != NULL) {
        DWORD v;
        /* Copied rather than cast, because the message buffer need not be aligned for a DWORD. */
        memcpy(&v, m->pAlarmInfo, 4);
        LinePrintf(&l, ",\"status\":%u", v);
    } else if (m->pAlarmInfo != NULL) {
        LineAppend(&l, ",\"excerpt\":", 11);
        LineJsonText(&l, (const char*)m->pAlarmInfo, m->dwAlarmInfoLen, g_opt.excerpt);
    }
    LineAppend(&l, "}", 1);
    LineEmit(&l);
    return TRUE;
}

/* Callback of the NET listener, which is handed the header alone. The device and topic are
   therefore absent from its lines, and the kind of message has to be inferred from which header
   fields are filled. */
static BOOL OnNetAlarm(LONG iListenHandle, KAVU_ALARM_HEADER* h, void* user)
{
    const void* p;
    size_t n;
    Line l = {NULL, 0, 0};
    (void)user;
    if (h == NULL) return FALSE;
    Content(NULL, 0, h, &p, &n);
    /* A connection report: type 0 and a WOBRI without data. */
    Count(p, n, h->dwAlarmType == 0 && h->pXmlBuf == NULL && p == NULL);
    if (g_opt.countOnly) return TRUE;
    LinePrintf(&l, "{\"event\":\"alarm\",\"handle\":%d,\"form\":\"header\",\"checksum\":\"%016llx\"",
               (int)iListenHandle, p ? Fnv1a64(p, n) : 0ull);
    /* The header does not carry the device; a DURNO record sits where a WOBRI would. */
    LineHeader(&l, h, h->pXmlBuf != NULL && h->dwAlarmInfoLen != sizeof(WOBRI_ALARM_INFO) && h->dwUrlLen == 0, "");
    LineAppend(&l, "}", 1);
    LineEmit(&l);
    return TRUE;
}

/* ---- device keys ----------------------------------------------------------------------- */

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Converts exactly 32 hexadecimal digits into 16 bytes, high digit first: \"1f\" gives 1 * 16 + 15
   = 31. The length test comes first so that the loop cannot index past the text. When a bad digit
   is met, out may already be partly written and must not be used. */
static int ParseHex16(const char* s, BYTE out[16])
{
    int i;
    if (strlen(s) != 32) return 0;
    for (i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i] = (BYTE)(hi * 16 + lo);
    }
    return 1;
}

/* Stores one key through the API that can express it. The NET structure is filled with a device
   and a key but no type or IV, so it serves only raw keys without an IV; the other combinations go
   through MIRP_AMS_SetDeviceSessionKey even with --net. */
static int StoreKey(const char* device, int keyType, const BYTE key[16], const char* ivText, const BYTE iv[16],
                    int hasIv)
{
    if (g_opt.net && keyType == MIRP_AMS_KEY_TYPE_RAW && !hasIv) {
        NET_DALARM_DEVICE_KEY k;
        memset(&k, 0, sizeof(k));
        /* The structure was zeroed and one byte is held back, so the ID stays terminated even when
           strncpy cuts it. */
        strncpy(k.byDeviceID, device, sizeof(k.byDeviceID) - 1);
        memcpy(k.bySessionKey, key, 16);
        return NET_DALARM_SetDeviceSessionKey(&k) != 0;
    } else {
        MIRP_AMS_DEVICE_KEY k;
        memset(&k, 0, sizeof(k));
        strncpy(k.byDeviceID, device, sizeof(k.byDeviceID) - 1);
        memcpy(k.bySessionKey, key, 16);
        k.byKeyType = (BYTE)keyType;
        /* Without an IV the field stays zeroed by the memset. With one, ivText has passed
           ParseHex16 in LoadKeys, so the 32 bytes copied for the text form are there. */
        if (hasIv) {
            /* Key type 4 keeps the IV as raw bytes, the others as hexadecimal text. */
            if (keyType == MIRP_AMS_KEY_TYPE_RAW)
                memcpy(k.byIV, iv, 16);
            else
                memcpy(k.byIV, ivText, 32);
        }
        return MIRP_AMS_SetDeviceSessionKey(&k) != 0;
    }
}

/* Lines "DEVICE-ID aes|sm4|raw KEY-HEX IV-HEX|-"; a device ID "PREFIX*N" names
 * PREFIX0 .. PREFIX(N-1). Returns the number of devices stored, -2 for a file
 * that cannot be read or has a bad line, -1 when the library refuses a key. */
static long LoadKeys(const char* path)
{
    char line[1024];
    long stored = 0;
    int no = 0;
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        fprintf(stderr, "example_host: --keys: %s: %s\n", path, strerror(errno));
        return -2;
    }
    while (fgets(line, sizeof(line), f) != NULL) {
        char id[300], type[16], keyText[80], ivText[80];
        char* hash = strchr(line, '#');
        BYTE key[16], iv[16];
        int keyType, hasIv, fields;
        char* star;
        unsigned long count = 0, i;
        ++no;
        /* Cuts a comment off before parsing. A line with nothing left makes sscanf return EOF and
           is skipped, but it still counts for the line number in messages. */
        if (hash) *hash = '\0';
        /* Each width is one less than its array, which leaves room for the zero. An overlong field
           spills into the next one, so the line normally fails the checks that follow. */
        fields = sscanf(line, "%299s %15s %79s %79s", id, type, keyText, ivText);
        if (fields <= 0) continue;
        if (fields != 4 || !ParseHex16(keyText, key)) goto bad;
        if (strcmp(type, "aes") == 0 || strcmp(type, "0") == 0)
            keyType = 0;
        else if (strcmp(type, "sm4") == 0 || strcmp(type, "2") == 0)
            keyType = MIRP_AMS_KEY_TYPE_SM4;
        else if (strcmp(type, "raw") == 0 || strcmp(type, "4") == 0)
            keyType = MIRP_AMS_KEY_TYPE_RAW;
        else
            goto bad;
        hasIv = strcmp(ivText, "-") != 0;
        if (hasIv && !ParseHex16(ivText, iv)) goto bad;
        /* The last star splits the ID, so \"cam*3\" stores the same key for cam0, cam1 and cam2. */
        star = strrchr(id, '*');
        if (star != NULL) {
            char* end;
            *star = '\0';
            count = strtoul(star + 1, &end, 10);
            /* A star with nothing after it parses as 0 and is refused here, as is trailing text
               such as \"3x\". The upper limit keeps a typing error from storing keys for an
               enormous range. */
            if (*end != '\0' || count == 0 || count > 1000000) goto bad;
        }
        /* Checked after the star is cut off, so \"*5\" is refused for its empty prefix. With at
           most 240 characters and numbers up to 999999, a generated ID has no more than 246
           characters and fits in dev. */
        if (strlen(id) == 0 || strlen(id) > 240) goto bad;
        if (star == NULL) {
            if (!StoreKey(id, keyType, key, ivText, iv, hasIv)) goto store_failed;
            ++stored;
            continue;
        }
        for (i = 0; i < count; ++i) {
            char dev[300];
            snprintf(dev, sizeof(dev), "%.240s%lu", id, i);
            if (!StoreKey(dev, keyType, key, ivText, iv, hasIv)) goto store_failed;
            ++stored;
        }
        continue;
    /* Reached only by goto, since each path above ends in continue. Keys stored from earlier lines
       are not taken back; main finalises the library and exits on any negative result. */
    bad:
        fprintf(stderr, "example_host: --keys: %s:%d: expected DEVICE-ID aes|sm4|raw KEY-HEX IV-HEX|-\n", path, no);
        fclose(f);
        return -2;
    store_failed:
        fclose(f);
        ReportError("SetDeviceSessionKey");
        return -1;
    }
    fclose(f);
    return stored;
}

/* ---- start and stop -------------------------------------------------------------------- */

static void Usage(FILE* out)
{
    fprintf(out,
            "usage: example_host [options]\n"
            "  --ip ADDR              numeric IPv4 or IPv6 listen address (127.0.0.1; 0.0.0.0 for every address)\n"
            "  --port N               listen port, 1..65535 (7660)\n"
            "  --keys FILE            device keys: DEVICE-ID aes|sm4|raw KEY-HEX IV-HEX|-  (PREFIX*N for ranges)\n"
            "  --net                  use NET_DALARM_* and print the header form\n"
            "  --log-dir DIR          write the library's log files to DIR (made when missing)\n"
            "  --log-level N          1 errors, 2 debug, 3 everything (1)\n"
            "  --picture-separate N   0 or 2: HTTP alarms whole; 1: text and pictures apart\n"
            "  --save-pictures DIR    save the pictures of alarms read apart into DIR (an existing directory)\n"
            "  --timeout S            device receive time-out in seconds, 0..900 (0: the library's 30)\n"
            "  --excerpt N            bytes of XML or JSON printed per alarm, 0..1048576 (160)\n"
            "  --alarm-threads N      alarm threads per listener, 1..255 (library default 128)\n"
            "  --server-link-threads N  threads that set up device connections, 1..256 (library default 10)\n"
            "  --no-mempool           plain heap memory instead of the library's memory pools\n"
            "  --count-only           print nothing per alarm, only totals at exit\n"
            "  --checksum             sum a 64-bit FNV-1a of every alarm's payload\n"
            "  --ready-file PATH      written once the listener runs\n"
            "  --duration S           stop by itself after S seconds, above 0 and at most 31536000\n"
            "  --stop-after N         stop by itself once N alarms (connection reports aside) arrived, 1 or more\n"
            "Bad options are refused with exit status 2, failures of the library with 1.\n");
}

/* Every refusal names the option and the reason. */
static int Refuse(const char* option, const char* fmt, const char* value)
{
    /* Returns 0 in every case, so that a parser can print the reason and fail in one return
       statement. The format must take exactly one string. */
    fprintf(stderr, "example_host: %s: ", option);
    fprintf(stderr, fmt, value);
    fputc('\n', stderr);
    return 0;
}

static int ParseNumber(const char* option, const char* v, unsigned long long lo, unsigned long long hi,
                       unsigned long long* out)
{
    char* end = NULL;
    unsigned long long n;
    /* strtoull would skip leading blanks and accept a sign, turning \"-1\" into a huge number.
       Requiring a digit first refuses both, and the empty string as well. */
    if (v[0] < '0' || v[0] > '9') return Refuse(option, "'%s' is not a whole number", v);
    /* strtoull reports overflow only through errno, which has to be cleared first. The ERANGE test
       matters for --stop-after, whose upper limit equals the value returned on overflow. */
    errno = 0;
    n = strtoull(v, &end, 10);
    if (*end != '\0') return Refuse(option, "'%s' is not a whole number", v);
    if (errno == ERANGE || n < lo || n > hi) {
        fprintf(stderr, "example_host: %s: '%s' is outside %llu..%llu\n", option, v, lo, hi);
        return 0;
    }
    *out = n;
    return 1;
}

/* Parses v and stores it in a field of any arithmetic type; the limits must fit that type, as the
   assignment converts silently. It returns 0 from the enclosing function on failure, so it belongs
   only in functions that report failure that way. The do-while makes it one statement, which the
   else-if chain in ParseArgs needs. */
#define PARSE_INTO(field, option, v, lo, hi)                \
    do {                                                    \
        unsigned long long n_;                              \
        if (!ParseNumber(option, v, lo, hi, &n_)) return 0; \
        field = n_;                                         \
    } while (0)

/* A colon selects IPv6, the same rule ExplainListenFailure uses. inet_pton accepts no host names,
   so no lookup takes place. The parsed address is thrown away, as the listener is given the text. */
static int ParseAddress(const char* option, const char* v)
{
    unsigned char a[16];
    if (strlen(v) >= MIRP_AMS_IP_LEN) return Refuse(option, "'%.40s...' is too long", v);
    if (inet_pton(strchr(v, ':') ? AF_INET6 : AF_INET, v, a) != 1)
        return Refuse(option, "'%s' is not a numeric IPv4 or IPv6 address", v);
    return 1;
}

static int IsDirectory(const char* option, const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "example_host: %s: %s: %s\n", option, path, strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return Refuse(option, "%s is not a directory", path);
    return 1;
}

/* Fills g_opt and returns 1, or prints a reason and returns 0, which main turns into exit status
   2. The places named by options are tested here as well, so that a bad one is refused before the
   library starts. A repeated option overwrites the earlier value. */
static int ParseArgs(int argc, char** argv)
{
    int i;
    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        /* Number of extra arguments to step over. Switches set it to 0; for the others the loop
           skips the value too. */
        int takes = 1;
        if (strcmp(a, "--net") == 0)
            g_opt.net = 1, takes = 0;
        else if (strcmp(a, "--count-only") == 0)
            g_opt.countOnly = 1, takes = 0;
        else if (strcmp(a, "--checksum") == 0)
            g_opt.checksum = 1, takes = 0;
        else if (strcmp(a, "--no-mempool") == 0)
            g_opt.noMemPool = 1, takes = 0;
        else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            Usage(stdout);
            exit(0);
        } else if (strncmp(a, "--", 2) != 0) {
            fprintf(stderr, "example_host: %s: not an option (see --help)\n", a);
            return 0;
        } else if (v == NULL || strncmp(v, "--", 2) == 0) {
            fprintf(stderr, "example_host: %s needs a value\n", a);
            return 0;
        } else if (strcmp(a, "--ip") == 0) {
            if (!ParseAddress(a, v)) return 0;
            g_opt.ip = v;
        } else if (strcmp(a, "--port") == 0)
            PARSE_INTO(g_opt.port, a, v, 1, 65535);
        else if (strcmp(a, "--keys") == 0)
            g_opt.keyFile = v;
        else if (strcmp(a, "--log-dir") == 0)
            g_opt.logDir = v;
        else if (strcmp(a, "--log-level") == 0)
            PARSE_INTO(g_opt.logLevel, a, v, 1, 3);
        else if (strcmp(a, "--picture-separate") == 0)
            PARSE_INTO(g_opt.pictureSeparate, a, v, 0, 2);
        else if (strcmp(a, "--save-pictures") == 0) {
            if (!IsDirectory(a, v)) return 0;
            g_opt.pictureDir = v;
        } else if (strcmp(a, "--timeout") == 0)
            PARSE_INTO(g_opt.timeout, a, v, 0, MIRP_AMS_MAX_TIMEOUT);
        else if (strcmp(a, "--excerpt") == 0)
            PARSE_INTO(g_opt.excerpt, a, v, 0, 1048576);
        else if (strcmp(a, "--alarm-threads") == 0)
            PARSE_INTO(g_opt.alarmThreads, a, v, 1, 255);
        else if (strcmp(a, "--server-link-threads") == 0)
            PARSE_INTO(g_opt.serverLinkThreads, a, v, 1, 256);
        else if (strcmp(a, "--ready-file") == 0)
            g_opt.readyFile = v;
        else if (strcmp(a, "--duration") == 0) {
            char* end = NULL;
            g_opt.duration = strtod(v, &end);
            /* The range test is negated as a whole so that \"nan\", for which each comparison is
               false, is refused too. The test on end == v catches an empty value, and the upper
               limit excludes infinity. Fractions pass: 0.5 stops after 500 ms. */
            if (*end != '\0' || end == v || !(g_opt.duration > 0 && g_opt.duration <= 31536000))
                return Refuse(a, "'%s' is not a number of seconds above 0 and at most 31536000", v);
        } else if (strcmp(a, "--stop-after") == 0)
            PARSE_INTO(g_opt.stopAfter, a, v, 1, ULLONG_MAX);
        else {
            fprintf(stderr, "example_host: %s: unknown option (see --help)\n", a);
            return 0;
        }
        i += takes;
    }
    /* An existing directory is fine, but EEXIST is also returned when a plain file has that name,
       so IsDirectory checks the result afterwards. */
    if (g_opt.logDir != NULL && mkdir(g_opt.logDir, 0750) != 0 && errno != EEXIST) {
        fprintf(stderr, "example_host: --log-dir: %s: %s\n", g_opt.logDir, strerror(errno));
        return 0;
    }
    if (g_opt.logDir != NULL && !IsDirectory("--log-dir", g_opt.logDir)) return 0;
    if (g_opt.readyFile != NULL) {
        /* Written only once the listener runs: a place it cannot go is refused now. */
        char tmp[PATH_MAX];
        FILE* f;
        /* The trial uses the same temporary name as WriteReadyFile and removes it again. The final
           name is not touched, so nobody waiting for it is woken early. */
        snprintf(tmp, sizeof(tmp), "%s.tmp", g_opt.readyFile);
        f = fopen(tmp, "w");
        if (f == NULL) {
            fprintf(stderr, "example_host: --ready-file: %s: %s\n", tmp, strerror(errno));
            return 0;
        }
        fclose(f);
        unlink(tmp);
    }
    if (g_opt.keyFile != NULL && access(g_opt.keyFile, R_OK) != 0) {
        fprintf(stderr, "example_host: --keys: %s: %s\n", g_opt.keyFile, strerror(errno));
        return 0;
    }
    return 1;
}

/* The library reports a failed bind as a code only: a bind of our own gives the
 * system's reason, such as another process holding the port. */
static void ExplainListenFailure(void)
{
    struct sockaddr_storage ss;
    socklen_t len;
    int fd, one = 1;
    /* sockaddr_storage is large enough for either family, and zeroing it clears the fields that
       are not set below. */
    memset(&ss, 0, sizeof(ss));
    if (strchr(g_opt.ip, ':')) {
        struct sockaddr_in6* a = (struct sockaddr_in6*)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((unsigned short)g_opt.port);
        inet_pton(AF_INET6, g_opt.ip, &a->sin6_addr);
        len = sizeof(*a);
    } else {
        struct sockaddr_in* a = (struct sockaddr_in*)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons((unsigned short)g_opt.port);
        inet_pton(AF_INET, g_opt.ip, &a->sin_addr);
        len = sizeof(*a);
    }
    fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    /* This function only adds detail to an error already reported, so its own failures are
       ignored. It also prints nothing when the bind succeeds, for example because the port has
       become free meanwhile. */
    if (fd < 0) return;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, (struct sockaddr*)&ss, len) != 0) {
        int e = errno;
        fprintf(stderr, "example_host: --ip/--port: %s port %d: %s%s\n", g_opt.ip, g_opt.port,
                e == EADDRINUSE ? "address in use: " : "cannot bind: ", strerror(e));
    }
    close(fd);
}

/* Lifts the soft limit on open files to the hard one, which needs no privilege. Each device
   connection takes a descriptor, so a low soft limit would cap the number of devices. A failure is
   ignored and the old limit stays. */
static void RaiseFileLimit(void)
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

/* Applies the settings that main hands over before Init; those set after it are in ConfigureLocal.
   Nothing is called for options left at their defaults, so the library's own values stay in force. */
static int Configure(void)
{
    if (g_opt.noMemPool) {
        AMS_MEMPOOL_CFG m;
        memset(&m, 0, sizeof(m));
        m.bNoMemPool = 1;
        if (!MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_MEMPOOL, &m)) {
            ReportError("SetSDKInitCfg(memory pool)");
            return 0;
        }
    }
    if (g_opt.alarmThreads > 0 || g_opt.serverLinkThreads > 0) {
        AMS_THREAD_CFG t;
        memset(&t, 0, sizeof(t));
        t.dwAlarmThreadCount = g_opt.alarmThreads;
        t.dwServerLinkThreadCount = g_opt.serverLinkThreads;
        if (!MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_THREAD, &t)) {
            ReportError("SetSDKInitCfg(thread counts)");
            return 0;
        }
    }
    return 1;
}

/* Applies the settings made after Init and before the listener starts, so the first alarm already
   meets them. A failure to open the log is only reported, while a refused picture mode ends the
   program, as it changes the form in which alarms arrive. */
static int ConfigureLocal(void)
{
    if (g_opt.logDir != NULL) {
        if (!(g_opt.net ? NET_DALARM_SetLogToFile : MIRP_AMS_SetLogToFile)((DWORD)g_opt.logLevel, g_opt.logDir, 0))
            ReportError("SetLogToFile"); /* the log-switch file may be in force: go on */
    }
    if (g_opt.pictureSeparate >= 0) {
        BOOL ok;
        if (g_opt.net) {
            NET_DALARM_LOCAL_GENERAL_CFG c;
            memset(&c, 0, sizeof(c));
            c.byAlarmPictureSeparate = (BYTE)g_opt.pictureSeparate;
            ok = NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, &c);
        } else {
            MIRP_AMS_GENERAL_CFG c;
            memset(&c, 0, sizeof(c));
            c.byAlarmPictureSeparate = (BYTE)g_opt.pictureSeparate;
            ok = MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, &c);
        }
        if (!ok) {
            ReportError("SetSDKLocalCfg(picture separate)");
            return 0;
        }
    }
    return 1;
}

/* Starts the one listener and returns its handle, negative on failure. The callback must match the
   API, since OnAlarm and OnNetAlarm take different message types. */
static LONG StartListener(void)
{
    if (g_opt.net) {
        NET_DALARM_LISTEN_PARAM p;
        memset(&p, 0, sizeof(p));
        strncpy(p.szIP, g_opt.ip, sizeof(p.szIP) - 1);
        p.wPort = (WORD)g_opt.port;
        p.fnMsgCb = OnNetAlarm;
        p.byProtocolType = 2;
        p.dwTimeOutBase = g_opt.timeout;
        p.dwTimeOutCount = 1;
        return NET_DALARM_StartListen(&p);
    } else {
        MIRP_AMS_LISTEN_PARAM p;
        memset(&p, 0, sizeof(p));
        strncpy(p.szIP, g_opt.ip, sizeof(p.szIP) - 1);
        p.wPort = (WORD)g_opt.port;
        p.fnMsgCb = OnAlarm;
        p.dwTimeOut = g_opt.timeout;
        return MIRP_AMS_StartListen(&p);
    }
}

static void WriteReadyFile(LONG handle)
{
    char tmp[PATH_MAX];
    FILE* f;
    /* The content goes to a temporary name first and is then renamed, which is atomic within a
       file system. A process waiting for the file therefore sees it complete, with handle and
       process ID, or not at all. */
    snprintf(tmp, sizeof(tmp), "%s.tmp", g_opt.readyFile);
    f = fopen(tmp, "w");
    if (f == NULL) return;
    fprintf(f, "%d %ld\n", (int)handle, (long)getpid());
    fclose(f);
    rename(tmp, g_opt.readyFile);
}

int main(int argc, char** argv)
{
    sigset_t signals;
    LONG handle;
    long keys = 0;
    DWORD version;
    double t0, stopMs, finiMs;
    int sig = 0, status = 1;

    if (!ParseArgs(argc, argv)) return 2;
    RaiseFileLimit();
    /* Block the stop signals before the library starts its threads, so that
     * only the main thread receives them (in sigwait). */
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    /* Threads inherit the signal mask of their creator, so this must come before Init. With the
       signals blocked, a stop request stays pending until the wait loop collects it, even if it
       arrives during start-up. */
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
    /* Writing to a closed pipe or socket then fails with an error instead of ending the process. */
    signal(SIGPIPE, SIG_IGN);

    if (!Configure()) return 1;
    if (!(g_opt.net ? NET_DALARM_Init : MIRP_AMS_Init)()) {
        ReportError("Init");
        return 1;
    }
    if (!ConfigureLocal()) goto fail;
    if (g_opt.keyFile != NULL && (keys = LoadKeys(g_opt.keyFile)) < 0) {
        /* A bad key file is the user's mistake and gives 2, like a bad option; a key refused by
           the library gives 1. */
        status = keys == -2 ? 2 : 1;
        goto fail;
    }
    handle = StartListener();
    if (handle < 0) {
        DWORD e = LastError();
        ReportError("StartListen");
        /* Codes 72 and 17 are the ones an address or port in use can cause, so they get the
           system's explanation and status 2. The code was saved in e before anything else was
           called. */
        if (e == 72 || e == 17) ExplainListenFailure();
        status = e == 72 || e == 17 ? 2 : 1;
        goto fail;
    }
    version = g_opt.net ? NET_DALARM_GetBuildVersion() : MIRP_AMS_GetBuildVersion();
    /* The listener is already running, so callbacks may be printing. The lock keeps this line
       whole, but an alarm line can still come before it. */
    pthread_mutex_lock(&g_outLock);
    printf(
        "{\"event\":\"listening\",\"api\":\"%s\",\"handle\":%d,\"ip\":\"%s\",\"port\":%d,\"keys\":%ld,"
        "\"version\":\"%u.%u.%u.%u\",\"pid\":%ld}\n",
        g_opt.net ? "NET_DALARM" : "MIRP_AMS", (int)handle, g_opt.ip, g_opt.port, keys, (version >> 24) & 0xFF,
        (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF, (long)getpid());
    fflush(stdout);
    pthread_mutex_unlock(&g_outLock);
    if (g_opt.readyFile != NULL) WriteReadyFile(handle);

    /* Wait for a stop signal, the end of the duration or the last awaited alarm. */
    t0 = NowMs();
    for (;;) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        /* With no limit set there is nothing to poll for, so the thread sleeps in sigwait until a
           signal comes. */
        if (g_opt.duration <= 0 && g_opt.stopAfter == 0) {
            if (sigwait(&signals, &sig) == 0) break;
            continue;
        }
        /* Waits for a signal for at most 50 ms, then checks the limits. A stop can thus come up to
           about 50 ms after the limit is met, and more alarms than --stop-after asked for may be
           delivered and counted by then. */
        sig = sigtimedwait(&signals, NULL, &ts);
        if (sig > 0) break;
        /* A time-out returns -1; resetting it makes the final line report signal 0 for a stop by
           limit. */
        sig = 0;
        if (g_opt.duration > 0 && NowMs() - t0 >= g_opt.duration * 1e3) break;
        if (g_opt.stopAfter > 0 && atomic_load(&g_alarms) >= g_opt.stopAfter) break;
    }

    t0 = NowMs();
    /* The listener is stopped before the library is finalised, and each step is timed on its own.
       A failure is reported but does not prevent the remaining steps or the totals. */
    if (!(g_opt.net ? NET_DALARM_StopListen : MIRP_AMS_StopListen)(handle)) ReportError("StopListen");
    atomic_store(&g_stopped, 1);
    stopMs = NowMs() - t0;
    t0 = NowMs();
    if (!(g_opt.net ? NET_DALARM_Fini : MIRP_AMS_Fini)()) ReportError("Fini");
    finiMs = NowMs() - t0;
    /* The totals are read after Fini, so alarms delivered during either call are included. */
    pthread_mutex_lock(&g_outLock);
    printf(
        "{\"event\":\"stopped\",\"signal\":%d,\"alarms\":%llu,\"reports\":%llu,\"bytes\":%llu,"
        "\"checksum\":\"%016llx\",\"late_alarms\":%llu,\"stop_listen_ms\":%.3f,\"fini_ms\":%.3f}\n",
        sig > 0 ? sig : 0, (unsigned long long)atomic_load(&g_alarms), (unsigned long long)atomic_load(&g_reports),
        (unsigned long long)atomic_load(&g_bytes), (unsigned long long)atomic_load(&g_checksum),
        (unsigned long long)atomic_load(&g_lateAlarms), stopMs, finiMs);
    fflush(stdout);
    pthread_mutex_unlock(&g_outLock);
    return 0;

/* Shared exit for failures after a successful Init, where no listener is running. Earlier failures
   return directly because there is nothing to finalise yet. */
fail:
    (g_opt.net ? NET_DALARM_Fini : MIRP_AMS_Fini)();
    return status;
}
