// A device's session key as the simulator and the example host share it, and
// the payload cipher the device side runs (AES-128-CBC or SM4-CBC, PKCS#7).
#ifndef DEVICE_SIM_DEVICE_KEYS_H
#define DEVICE_SIM_DEVICE_KEYS_H

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt_wire.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace sim {

enum class Cipher { None, Aes, Sm4 };

struct DeviceKey {
    Cipher cipher = Cipher::None;
    uint8_t key[16] = {0};
    uint8_t iv[16] = {0};  // as configured; all zero when none was given
    int keyType = 0;       // the store's byKeyType: 0 AES (hex IV), 2 SM4, 4 AES with raw IV
};

// One line of a key file: "DEVICE-ID TYPE KEY-HEX IV-HEX", TYPE aes|sm4|raw
// (or the store's number 0, 2, 4), IV "-" for none. A device ID "PREFIX*N"
// stands for PREFIX0 .. PREFIX(N-1).
struct KeyLine {
    std::string deviceId;     // or the prefix of a range
    unsigned rangeCount = 0;  // 0: a single device
    DeviceKey key;
};

bool ParseHex(const std::string& hex, uint8_t* out, size_t n);
std::string ToHex(const uint8_t* p, size_t n);

// Reads a key file; false with a message in *error on the first bad line.
bool LoadKeyFile(const std::string& path, std::vector<KeyLine>& lines, std::string* error);

// The key of one device ID from parsed lines (ranges included).
bool FindKey(const std::vector<KeyLine>& lines, const std::string& deviceId, DeviceKey& out);

bool ParseCipher(const std::string& name, DeviceKey& key);

// The IV both ends really use: the configured one, or the protocol's default
// when its first byte is 0 (the broker decrypts that way).
void EffectiveIV(const DeviceKey& key, uint8_t out[16]);

class PayloadCipher {
public:
    PayloadCipher();
    ~PayloadCipher();
    PayloadCipher(const PayloadCipher&) = delete;
    PayloadCipher& operator=(const PayloadCipher&) = delete;

    // Cipher::None copies. False when OpenSSL refuses.
    bool Encrypt(const DeviceKey& key, const uint8_t* in, size_t n, Bytes& out);
    bool Decrypt(const DeviceKey& key, const uint8_t* in, size_t n, Bytes& out);

private:
    bool Run(const DeviceKey& key, bool encrypt, const uint8_t* in, size_t n, Bytes& out);
    EVP_CIPHER_CTX* m_ctx;
};

// 64-bit FNV-1a, the checksum both the simulator and the hosts sum per alarm.
uint64_t Fnv1a64(const uint8_t* p, size_t n);

}  // namespace sim

#endif
