/*
 * Finds the key of a device and encrypts or decrypts payloads with it, using AES-128 or SM4 in CBC
 * mode through OpenSSL. LoadKeyFile turns text lines into KeyLine entries, FindKey picks the first
 * entry that fits a device id, and PayloadCipher takes the resulting DeviceKey. A PayloadCipher
 * reuses one OpenSSL context for its calls, so one object must not be used by two threads at once.
 */
#include "device_keys.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// Agreed between the devices and the broker for key records without an IV.
const uint8_t kDefaultIV[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseHex(const std::string& hex, uint8_t* out, size_t n)
{
    // The exact length is checked first, which keeps both digit reads inside the string. A bad
    // digit further on returns false with the earlier bytes already written to out.
    if (hex.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "a5" gives 10 * 16 + 5 = 165.
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

std::string ToHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

bool ParseCipher(const std::string& name, DeviceKey& key)
{
    if (name == "aes" || name == "0") {
        key.cipher = Cipher::Aes;
        key.keyType = 0;
    } else if (name == "sm4" || name == "2") {
        key.cipher = Cipher::Sm4;
        key.keyType = 2;
    } else if (name == "raw" || name == "4") {
        // raw uses the same AES cipher as aes; only keyType differs, so the two fields must be set
        // together.
        key.cipher = Cipher::Aes;
        key.keyType = 4;
    } else if (name == "none") {
        key.cipher = Cipher::None;
        key.keyType = 0;
    } else {
        return false;
    }
    return true;
}

// Appends to lines and stops at the first bad line, so entries read before an error stay in the
// vector.
bool LoadKeyFile(const std::string& path, std::vector<KeyLine>& lines, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "--keys: " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ss(line);
        std::string id, type, key, iv;
        // Nothing left after cutting the comment means a blank line; it is skipped but still
        // counted in no, so error messages give the real line number.
        if (!(ss >> id)) continue;
        KeyLine k;
        // Key and IV must each be 32 hex digits, and "-" leaves the IV as KeyLine initialises it.
        // The cipher name none passes ParseCipher but is refused here.
        if (!(ss >> type >> key >> iv) || !ParseCipher(type, k.key) || k.key.cipher == Cipher::None ||
            !ParseHex(key, k.key.key, 16) || (iv != "-" && !ParseHex(iv, k.key.iv, 16))) {
            if (error) *error = path + ":" + std::to_string(no) + ": expected DEVICE-ID aes|sm4|raw KEY-HEX IV-HEX|-";
            return false;
        }
        size_t star = id.rfind('*');
        if (star != std::string::npos) {
            const std::string count = id.substr(star + 1);
            char* end = nullptr;
            const unsigned long n = std::strtoul(count.c_str(), &end, 10);
            // A leftover character such as the x in "12x" stops the conversion early and is
            // refused. 0 is refused because FindKey takes a rangeCount of 0 as an exact id.
            if (count.empty() || *end != '\0' || n == 0 || n > 1000000) {
                if (error) *error = path + ":" + std::to_string(no) + ": a range PREFIX*N needs N in 1..1000000";
                return false;
            }
            k.rangeCount = static_cast<unsigned>(n);
            id.erase(star);
        }
        k.deviceId = id;
        lines.push_back(k);
    }
    return true;
}

// The first matching line wins, so a single device must stand before a range that also covers it.
// A line "dev*100" matches dev0 to dev99 but not dev100, and leading zeros are accepted, so dev007
// counts as 7.
bool FindKey(const std::vector<KeyLine>& lines, const std::string& deviceId, DeviceKey& out)
{
    for (const KeyLine& l : lines) {
        if (l.rangeCount == 0) {
            if (l.deviceId == deviceId) {
                out = l.key;
                return true;
            }
            continue;
        }
        if (deviceId.compare(0, l.deviceId.size(), l.deviceId) != 0) continue;
        std::string rest = deviceId.substr(l.deviceId.size());
        // The rest must be digits only, so the bare prefix or an id like dev1x does not belong to
        // the range.
        if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoul(rest) < l.rangeCount) {
            out = l.key;
            return true;
        }
    }
    return false;
}

// Only the first IV byte decides: if it is 0, the whole default IV is used.
void EffectiveIV(const DeviceKey& key, uint8_t out[16]) { std::memcpy(out, key.iv[0] != 0 ? key.iv : kDefaultIV, 16); }

PayloadCipher::PayloadCipher() : m_ctx(EVP_CIPHER_CTX_new()) {}

PayloadCipher::~PayloadCipher() { EVP_CIPHER_CTX_free(m_ctx); }

bool PayloadCipher::Encrypt(const DeviceKey& key, const uint8_t* in, size_t n, Bytes& out)
{
    return Run(key, true, in, n, out);
}

bool PayloadCipher::Decrypt(const DeviceKey& key, const uint8_t* in, size_t n, Bytes& out)
{
    return Run(key, false, in, n, out);
}

bool PayloadCipher::Run(const DeviceKey& key, bool encrypt, const uint8_t* in, size_t n, Bytes& out)
{
    if (key.cipher == Cipher::None) {
        out.assign(in, in + n);
        return true;
    }
    // The limit keeps n and the padded length within the int that OpenSSL takes. A context that
    // could not be allocated in the constructor is also caught here.
    if (m_ctx == nullptr || n > static_cast<size_t>(INT32_MAX) - 32) return false;
    const EVP_CIPHER* c = key.cipher == Cipher::Sm4 ? EVP_sm4_cbc() : EVP_aes_128_cbc();
    if (c == nullptr) return false;
    uint8_t iv[16];
    EffectiveIV(key, iv);
    // Setting cipher, key and IV anew on each call makes every payload independent of the one
    // before.
    if (EVP_CipherInit_ex(m_ctx, c, nullptr, key.key, iv, encrypt ? 1 : 0) != 1) return false;
    // Padding adds 1 to 16 bytes when encrypting, so 16 bytes become 32 and 20 also become 32. The
    // final resize cuts out to the length really written.
    out.resize(n + 16);
    int a = 0, b = 0;
    if (EVP_CipherUpdate(m_ctx, out.data(), &a, in, static_cast<int>(n)) != 1) return false;
    // When decrypting, this step checks the padding and fails if it is malformed, which a wrong
    // key usually causes. out then still holds unfinished data, so use it only after true.
    if (EVP_CipherFinal_ex(m_ctx, out.data() + a, &b) != 1) return false;
    out.resize(static_cast<size_t>(a + b));
    return true;
}

uint64_t Fnv1a64(const uint8_t* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace sim
