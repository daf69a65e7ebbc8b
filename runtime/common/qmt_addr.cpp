// Address records: building, reading and the text forms of IPv4 and IPv6 addresses.
// Pure helpers; nothing here touches a socket.
#include "QMT_Addr.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Converts between address text, raw bytes and QMT_ADDR_T records. The functions that build a
// record clear it first, then store the port in network byte order, and the port getters swap it
// back; IPv4 values are never swapped and stay in network order. ParseIPv6 does the reading of
// IPv6 text for both QMT_MakeAddrByString and QMT_InetPton, and FormatIPv6 writes it for
// QMT_GetAddrStringEx. The one thing kept between calls is the per-thread buffer of
// QMT_GetAddrString.
constexpr size_t kWorkSize = 256;
// Pieces are counted as colons plus one, so this admits nine colons. It also sizes the piece
// arrays in ParseIPv6, which is why the count is checked before they are filled.
constexpr int kMaxPieces = 10;
constexpr int kGroups = 8;

// Works by length because a piece ends at a colon, not at a terminator. A length of 0 yields true,
// so callers must deal with empty pieces first.
bool IsHexText(const char* p, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
}

// Four decimal numbers 0..255 separated by dots, nothing else.
bool ParseDecimalQuad(const char* p, size_t len, uint8_t out[4])
{
    int part = 0;
    int digits = 0;
    unsigned value = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = p[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checking after each digit keeps the value small, so a long run of digits is refused
            // before it can overflow.
            if (value > 255) return false;
            ++digits;
        } else if (c == '.') {
            // Refuses an empty number, as in "1..2.3", and a fourth dot. Numbers already stored in
            // out stay there when a later one fails.
            if (digits == 0 || part == 3) return false;
            out[part++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        } else {
            return false;
        }
    }
    // The last number has no dot after it, so it is checked and stored here instead of in the
    // loop.
    if (digits == 0 || part != 3) return false;
    out[3] = static_cast<uint8_t>(value);
    return true;
}

// Returns 0 or -1, and writes out only once the whole text has been accepted. The text is stripped
// of white space, split at colons, read into groups, and then the zeros that "::" stands for are
// put in. For "::1" the piece lengths are 0, 0, 1, the gap is at 0, and the single group read
// moves to position 7.
int ParseIPv6(const char* text, uint8_t out[16])
{
    char work[kWorkSize] = {};
    size_t n = 0;
    size_t i = 0;
    // The bound counts characters read, white space included. Stopping one short keeps the final
    // byte zero, which the string searches below rely on.
    for (; text[i] != '\0' && i < kWorkSize - 1; ++i) {
        if (!std::isspace(static_cast<unsigned char>(text[i]))) work[n++] = text[i];
    }
    // Silently cutting a longer text could turn garbage into a valid address.
    if (text[i] != '\0') return -1;

    int pieces = 1;
    for (size_t k = 0; k < n; ++k) {
        if (work[k] == ':') ++pieces;
    }
    if (pieces > kMaxPieces) return -1;

    // Piece boundaries, so that a piece can look at its neighbours.
    const char* start[kMaxPieces];
    size_t len[kMaxPieces];
    {
        const char* p = work;
        for (int k = 0; k < pieces; ++k) {
            const char* end = std::strchr(p, ':');
            // The last piece has no colon behind it and ends at the terminator. Afterwards p
            // points past that terminator, but the loop is over and does not read it.
            if (end == nullptr) end = p + std::strlen(p);
            start[k] = p;
            len[k] = static_cast<size_t>(end - p);
            p = end + 1;
        }
    }

    uint16_t groups[kGroups] = {};
    int count = 0;
    int gap = -1;
    for (int k = 0; k < pieces; ++k) {
        const char* p = start[k];
        const size_t l = len[k];
        if (l == 0) {
            if (k == 0) {
                // A leading empty piece is only the first half of "::".
                if (pieces < 2 || len[1] != 0) return -1;
            } else if (k == pieces - 1) {
                // A trailing empty piece is accepted just as the second half of "::", so "1:"
                // fails while "1::" passes.
                if (len[k - 1] != 0) return -1;
            } else {
                // One gap is allowed, since with two there would be no telling how many zeros each
                // stands for. "1:::2" fails here as well, on its second empty piece.
                if (gap >= 0) return -1;
                gap = count;
            }
        } else if (l <= 4 && IsHexText(p, l)) {
            if (count >= kGroups) return -1;
            unsigned v = 0;
            for (size_t c = 0; c < l; ++c) {
                const unsigned char ch = static_cast<unsigned char>(p[c]);
                v = v * 16 + static_cast<unsigned>(std::isdigit(ch) ? ch - '0' : std::tolower(ch) - 'a' + 10);
            }
            groups[count++] = static_cast<uint16_t>(v);
        } else if (l >= 7 && l <= 15) {
            uint8_t q[4];
            if (!ParseDecimalQuad(p, l, q)) return -1;
            if (count >= kGroups - 1) return -1;
            groups[count++] = static_cast<uint16_t>((q[0] << 8) | q[1]);
            groups[count++] = static_cast<uint16_t>((q[2] << 8) | q[3]);
        } else {
            return -1;
        }
    }

    if (count < kGroups) {
        if (gap < 0) return -1;
        // Groups read after the gap move to the end and the space between stays zero. For "1::2:3"
        // the gap is 1, count is 3 and tail is 2, so 2 and 3 land in groups 6 and 7.
        const int tail = count - gap;
        uint16_t full[kGroups] = {};
        for (int k = 0; k < gap; ++k) full[k] = groups[k];
        for (int k = 0; k < tail; ++k) full[kGroups - tail + k] = groups[gap + k];
        std::memcpy(groups, full, sizeof(groups));
    }
    for (int k = 0; k < kGroups; ++k) {
        out[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(groups[k] & 0xFF);
    }
    return 0;
}

// IPv6 text with the longest zero run (first of equal runs, at least 2) compressed.
void FormatIPv6(const uint8_t a[16], char* out, size_t size)
{
    uint16_t g[kGroups];
    for (int k = 0; k < kGroups; ++k) g[k] = static_cast<uint16_t>((a[2 * k] << 8) | a[2 * k + 1]);

    int bestBase = -1, bestLen = 0;
    for (int k = 0; k < kGroups;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        int e = k;
        while (e < kGroups && g[e] == 0) ++e;
        if (e - k > bestLen) {
            bestBase = k;
            bestLen = e - k;
        }
        k = e;
    }
    // A lone zero group is written as "0" and not compressed.
    if (bestLen < 2) bestBase = -1;

    size_t pos = 0;
    auto put = [&](const char* fmt, unsigned a1, unsigned a2, unsigned a3, unsigned a4) {
        int w = std::snprintf(out + pos, size - pos, fmt, a1, a2, a3, a4);
        if (w > 0) pos += static_cast<size_t>(w);
        // Keeps pos inside the buffer, so that size - pos cannot wrap around and the next snprintf
        // still has room for a terminator.
        if (pos >= size) pos = size - 1;
    };
    out[0] = '\0';
    for (int k = 0; k < kGroups; ++k) {
        if (bestBase >= 0 && k >= bestBase && k < bestBase + bestLen) {
            // The run contributes one colon, and the group after it writes the second. A run that
            // reaches the end has no such group, so the line after the loop supplies it.
            if (k == bestBase) put(":", 0, 0, 0, 0);
            continue;
        }
        if (k != 0) put(":", 0, 0, 0, 0);
        if (k == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && g[5] == 0xffff))) {
            put("%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
            return;
        }
        put("%x", g[k], 0, 0, 0);
    }
    if (bestBase >= 0 && bestBase + bestLen == kGroups) put(":", 0, 0, 0, 0);
}

}  // namespace

// Null or empty text gives the all-zero address of the family with the port set. After a failure
// the record, if there is one, is left all zero.
int QMT_MakeAddrByString(int32_t family, const char* text, uint16_t port, QMT_ADDR_T* addr)
{
    if (addr == nullptr) return QMT_ERROR;
    std::memset(addr, 0, sizeof(*addr));
    if (family != QMT_AF_INET && family != QMT_AF_INET6) return QMT_ERROR;
    if (text != nullptr && text[0] != '\0') {
        if (family == QMT_AF_INET) {
            // inet_addr already returns network byte order. It also takes short forms such as
            // "127.1", which QMT_InetPton refuses.
            const in_addr_t v = ::inet_addr(text);
            // The classic conversion cannot tell its error value from the broadcast address.
            if (v == INADDR_NONE) return QMT_ERROR;
            addr->u.v4.addr = v;
        } else {
            if (ParseIPv6(text, addr->u.v6.addr) != 0) return QMT_ERROR;
        }
    }
    addr->family = static_cast<uint16_t>(family);
    addr->port = htons(port);
    return QMT_OK;
}

// ipv4 must be in network byte order, because the text form reads its bytes as they lie in memory;
// port is in host order.
int QMT_MakeAddrByIPv4(uint32_t ipv4, uint16_t port, QMT_ADDR_T* addr)
{
    if (addr == nullptr) return QMT_ERROR;
    std::memset(addr, 0, sizeof(*addr));
    addr->family = QMT_AF_INET;
    addr->port = htons(port);
    addr->u.v4.addr = ipv4;
    return QMT_OK;
}

// ipv6 must not point into the record itself, which is cleared before the 16 bytes are copied.
int QMT_MakeAddrByIPv6(const uint8_t* ipv6, uint16_t port, QMT_ADDR_T* addr)
{
    if (addr == nullptr || ipv6 == nullptr) return QMT_ERROR;
    std::memset(addr, 0, sizeof(*addr));
    addr->family = QMT_AF_INET6;
    addr->port = htons(port);
    std::memcpy(addr->u.v6.addr, ipv6, 16);
    return QMT_OK;
}

int QMT_SetAddrPort(QMT_ADDR_T* addr, uint16_t port)
{
    if (addr == nullptr) return QMT_ERROR;
    addr->port = htons(port);
    return QMT_OK;
}

int32_t QMT_GetAddrType(const QMT_ADDR_T* addr)
{
    if (addr == nullptr) return QMT_ERROR;
    return addr->family;
}

// A null record gives 0, which looks the same as a record whose port is 0.
uint16_t QMT_GetAddrPort(const QMT_ADDR_T* addr)
{
    if (addr == nullptr) return 0;
    return ntohs(addr->port);
}

int QMT_GetAddrIPv4(const QMT_ADDR_T* addr, uint32_t* ipv4)
{
    if (addr == nullptr || ipv4 == nullptr || addr->family != QMT_AF_INET) return QMT_ERROR;
    *ipv4 = addr->u.v4.addr;
    return QMT_OK;
}

int QMT_GetAddrIPv6(const QMT_ADDR_T* addr, uint8_t* ipv6)
{
    // Only IPv4 records are refused; a record of any other family yields its 16 bytes.
    if (addr == nullptr || ipv6 == nullptr || addr->family == QMT_AF_INET) return QMT_ERROR;
    std::memcpy(ipv6, addr->u.v6.addr, 16);
    return QMT_OK;
}

char* QMT_GetAddrStringEx(const QMT_ADDR_T* addr, char* buffer, uint32_t size)
{
    if (addr == nullptr || buffer == nullptr || size == 0) return nullptr;
    char work[QMT_ADDR_STRING_SIZE];
    if (addr->family == QMT_AF_INET) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr->u.v4.addr);
        std::snprintf(work, sizeof(work), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else if (addr->family == QMT_AF_INET6) {
        FormatIPv6(addr->u.v6.addr, work, sizeof(work));
    } else {
        return nullptr;
    }
    const size_t len = std::strlen(work);
    if (len + 1 > size) return nullptr;
    std::memcpy(buffer, work, len + 1);
    return buffer;
}

// The text lasts until the same thread calls again, so two results cannot be used in one
// statement. Returns null for a family that has no text form.
const char* QMT_GetAddrString(const QMT_ADDR_T* addr)
{
    // One buffer per thread: a text handed to a log line cannot be overwritten by
    // another thread's call.
    static thread_local char text[QMT_ADDR_STRING_SIZE];
    return QMT_GetAddrStringEx(addr, text, sizeof(text));
}

int QMT_GetAddrPlain(const QMT_ADDR_T* addr, QMT_ADDR_PLAIN_T* plain)
{
    if (addr == nullptr || plain == nullptr) return QMT_ERROR;
    // For IPv4 just the first four address bytes are filled, and the rest keep this zero.
    std::memset(plain, 0, sizeof(*plain));
    plain->family = addr->family;
    if (addr->family == QMT_AF_INET) {
        std::memcpy(plain->addr, &addr->u.v4.addr, 4);
    } else {
        std::memcpy(plain->addr, addr->u.v6.addr, 16);
    }
    plain->port = ntohs(addr->port);
    return QMT_OK;
}

// A colon selects IPv6, which writes 16 bytes to out; otherwise 4 are written. The caller must
// provide room accordingly, and out is untouched on failure.
int QMT_InetPton(const char* text, void* out)
{
    if (text == nullptr || out == nullptr) return QMT_ERROR;
    if (std::strchr(text, ':') != nullptr) {
        uint8_t a[16];
        if (ParseIPv6(text, a) != 0) return QMT_ERROR;
        std::memcpy(out, a, sizeof(a));
        return QMT_OK;
    }
    uint8_t a[4];
    if (!ParseDecimalQuad(text, std::strlen(text), a)) return QMT_ERROR;
    std::memcpy(out, a, sizeof(a));
    return QMT_OK;
}
