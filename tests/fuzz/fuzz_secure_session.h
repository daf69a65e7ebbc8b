// One input of the secure-session fuzz target and of the corpus replay: fresh secure
// sessions, one without and one after a real key exchange (link key known here), fed
// a list of records. Record: selector byte, 16-bit big-endian length, bytes.
//   bit 0  the keyed session, else the plain one
//   bit 1  the harness first encrypts, under the link key, the token field and the
//          whole blocks after the 52-byte head, so that framed commands get past the
//          decryption into the content checks
//   bit 2  the bytes are sent through the session instead (framing and encryption)
#ifndef FUZZ_SECURE_SESSION_H
#define FUZZ_SECURE_SESSION_H

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "fuzz_support.h"
#include "CoreGlobalCtrlBase.h"
#include "link/secure/SecureServerLinkSession.h"

namespace fuzz_secure {

using Bytes = std::vector<uint8_t>;

inline const uint8_t kLinkKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

struct World {
    Bytes last;  // the last datagram a session sent
    World() { fuzz_support::StartCore(); }
    ~World() { CoreBase_Fini(); }
    static int32_t Send(void* ctx, int32_t, const BYTE* d, DWORD n, const QZUDP_ADDR*, DWORD)
    {
        static_cast<World*>(ctx)->last.assign(d, d + n);
        return (int32_t)n;
    }
    static void Deliver(uint32_t, Kavrin::SECURE_RECV_DATA* r, void*)
    {
        // Touch every delivered byte, so a length past the buffer shows.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < r->dwDataLen; i++) sum = (uint8_t)(sum + r->pData[i]);
        (void)sum;
        r->dwStatus = 100;
    }
};

inline World& TheWorld()
{
    static World s_world;
    return s_world;
}

inline Bytes RsaEncrypt(const Bytes& pubDer, const uint8_t* pKey, size_t n)
{
    const unsigned char* p = pubDer.data();
    EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, (long)pubDer.size());
    if (pkey == nullptr) return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(512);
    size_t outLen = out.size();
    const bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &outLen, pKey, n) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) return {};
    out.resize(outLen);
    return out;
}

inline void Ecb(uint8_t* p, size_t n)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, kLinkKey, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, p, &len, p, (int)n);
    EVP_CIPHER_CTX_free(c);
}

inline int32_t Feed(Kavrin::CSecureServerLinkSession& s, Bytes data)
{
    Kavrin::SECURE_SESSION_INPUT in{};
    in.pData = data.data();
    in.dwDataLen = (DWORD)data.size();
    strcpy(in.szAddr, "127.0.0.1");
    in.wPort = 9;
    in.byWithoutQZUDP = 1;
    return s.InputData(&in);
}

inline void Start(Kavrin::CSecureServerLinkSession& s, int32_t iHandle)
{
    Kavrin::SECURE_SESSION_PORTS ports;
    ports.fnSend = &World::Send;
    ports.pSendCtx = &TheWorld();
    ports.fnGetRSA = [] { return Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt(); };
    s.SetPorts(ports);
    s.SetSecureHandle(iHandle);
    Kavrin::SECURE_SESSION_PARAM p{};
    strcpy(p.szAddr, "127.0.0.1");
    p.wPort = 9;
    p.byWithoutQZUDP = 1;
    p.fnDataCB = &World::Deliver;
    p.iQZUDPHandle = 1;
    if (!s.Start(&p)) abort();
}

// Suite negotiation, then the known link key under the answer's public key.
inline void KeyExchange(Kavrin::CSecureServerLinkSession& s)
{
    Bytes hello(36, 0);
    memcpy(hello.data(), "QJSC", 4);
    hello[5] = 36;
    for (int i = 0; i < 3; i++) hello[11 + 4 * i] = 1;
    Feed(s, hello);
    const Bytes& a = TheWorld().last;
    if (a.size() < 38) abort();
    const size_t n = ((size_t)a[36] << 8) | a[37];
    const Bytes ct = RsaEncrypt(Bytes(a.begin() + 38, a.begin() + 38 + n), kLinkKey, sizeof(kLinkKey));
    if (ct.empty()) abort();
    hello[7] = 1;
    hello.push_back((uint8_t)(ct.size() >> 8));
    hello.push_back((uint8_t)ct.size());
    hello.insert(hello.end(), ct.begin(), ct.end());
    Feed(s, hello);
}

inline void SecureOnce(const uint8_t* pData, size_t dwSize)
{
    TheWorld();
    Kavrin::CSecureServerLinkSession plain, keyed;
    Start(plain, 1);
    Start(keyed, 2);
    KeyExchange(keyed);
    size_t i = 0;
    fuzz_support::ForEachRecord(pData, dwSize, [&](uint8_t sel, uint8_t* pRecord, size_t n) {
        i += 3 + n;
        Bytes rec(pRecord, pRecord + n);
        Kavrin::CSecureServerLinkSession& s = (sel & 1) ? keyed : plain;
        if (sel & 4) {
            Kavrin::SECURE_SEND_DATA send{};
            send.dwCommand = 0x2001;
            send.dwSequence = (uint32_t)i;
            send.byRecordFlag = sel >> 7;
            send.pData = rec.empty() ? nullptr : rec.data();
            send.dwDataLen = (uint32_t)rec.size();
            s.SendData(&send);
            return;
        }
        if ((sel & 2) && rec.size() >= 52) {
            Ecb(rec.data() + 32, 16);
            Ecb(rec.data() + 52, (rec.size() - 52) / 16 * 16);
        }
        Feed(s, rec);
    });
}

}  // namespace fuzz_secure

#endif
