// Payload decryption rate: CCryptoProvider::Decrypt (one SSL object made and
// destroyed under the process-wide SSL lock per payload) beside the same AES-128-CBC
// and SM4-CBC work done with EVP calls on one cipher context per thread, the SSL
// object's AES-CBC call alone, and the object's life cycle alone; at the 1 KiB and
// 200 KiB payload sizes of the ingest benchmarks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/SSLTrans.h"
#include "kavrin/CryptoProvider.h"

namespace {

const size_t kSmall = 1024;
const size_t kLarge = 204800;
const BYTE kKey[16] = {0x8f, 0x1d, 0x4a, 0x2c, 0x6b, 0x3e, 0x5f, 0x70, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08};
const BYTE kIV[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};

// The provider's parameters for one payload with the benchmark's key and IV.
CRYPTO_PROVIDER_PARAM Param(BYTE type, BYTE* in, size_t inLen, BYTE* out, size_t outSize, DWORD* pLen)
{
    CRYPTO_PROVIDER_PARAM p = {};
    p.byCryptoType = type;
    p.pKey = kKey;
    p.pIV = kIV;
    p.pInputData = in;
    p.dwInputDataLen = (DWORD)inLen;
    p.pOutputData = out;
    p.dwOutputDataSize = (DWORD)outSize;
    p.pOutputDataLen = pLen;
    p.byPaddingType = CRYPTO_PROVIDER_PADDING_LENGTH;
    return p;
}

struct Setup {
    // Per payload size: the plaintext PKCS#7 padded and encrypted.
    std::vector<BYTE> aes[2];
    std::vector<BYTE> sm4[2];
    bool ok = false;

    Setup()
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        if (!CoreBase_Init()) return;
        ok = true;
        for (int i = 0; i < 2; ++i) {
            std::vector<BYTE> plain(i == 0 ? kSmall : kLarge);
            for (size_t j = 0; j < plain.size(); ++j) plain[j] = (BYTE)(j * 7);
            ok = ok && Encrypt(CRYPTO_PROVIDER_TYPE_AES, plain, &aes[i]) &&
                 Encrypt(CRYPTO_PROVIDER_TYPE_SM4, plain, &sm4[i]);
        }
    }

    const std::vector<BYTE>& Cipher(BYTE type, size_t n) const
    {
        const int i = n == kSmall ? 0 : 1;
        return type == CRYPTO_PROVIDER_TYPE_AES ? aes[i] : sm4[i];
    }

    static bool Encrypt(BYTE type, std::vector<BYTE> in, std::vector<BYTE>* out)
    {
        out->assign(in.size() + 16, 0);
        DWORD len = 0;
        CRYPTO_PROVIDER_PARAM p = Param(type, in.data(), in.size(), out->data(), out->size(), &len);
        if (!Kavrin::CCryptoProvider::Encrypt(&p)) return false;
        out->resize(len);
        return true;
    }
};

Setup& Shared()
{
    static Setup s;
    return s;
}

void Provider(benchmark::State& state, BYTE type)
{
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("core or OpenSSL not available");
        return;
    }
    const size_t n = (size_t)state.range(0);
    const std::vector<BYTE>& cipher = s.Cipher(type, n);
    std::vector<BYTE> in = cipher, out(cipher.size());
    DWORD len = 0;
    for (auto _ : state) {
        CRYPTO_PROVIDER_PARAM p = Param(type, in.data(), in.size(), out.data(), out.size(), &len);
        if (!Kavrin::CCryptoProvider::Decrypt(&p)) {
            state.SkipWithError("Decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)n);
}

// The same decryption through the bound EVP entry points, one context per thread
// reused for every payload, no SSL object and no lock.
void RawEvp(benchmark::State& state, BYTE type)
{
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("core or OpenSSL not available");
        return;
    }
    Kavrin::COpenSSLAPI* a = Kavrin::CSSLTrans::GetOpenSSLAPI();
    const EVP_CIPHER* pCipher =
        type == CRYPTO_PROVIDER_TYPE_AES ? a->SSLTrans_EVP_aes_128_cbc() : a->SSLTrans_EVP_sm4_cbc();
    const size_t n = (size_t)state.range(0);
    const std::vector<BYTE>& cipher = s.Cipher(type, n);
    std::vector<BYTE> out(cipher.size() + 16);
    EVP_CIPHER_CTX* ctx = a->SSLTrans_EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n1 = 0, n2 = 0;
        if (a->SSLTrans_EVP_DecryptInit_ex(ctx, pCipher, (ENGINE*)nullptr, kKey, kIV) != 1 ||
            a->SSLTrans_EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(), (int)cipher.size()) != 1 ||
            a->SSLTrans_EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) != 1) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    a->SSLTrans_EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)n);
}

// The SSL object's AES-128-CBC decryption alone, on one object, no padding check.
void BM_SSLTransAesCbcDecrypt(benchmark::State& state)
{
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("core or OpenSSL not available");
        return;
    }
    Kavrin::CSSLTransInterface* p = CoreBase_CreateSSLTransEx(0);
    if (p == nullptr) {
        state.SkipWithError("CoreBase_CreateSSLTransEx failed");
        return;
    }
    const size_t n = (size_t)state.range(0);
    const std::vector<BYTE>& cipher = s.Cipher(CRYPTO_PROVIDER_TYPE_AES, n);
    std::vector<BYTE> out(cipher.size());
    for (auto _ : state) {
        if (!p->SSLTrans_AesCbcDecrypt(kKey, cipher.data(), out.data(), (int32_t)cipher.size(), 16, kIV)) {
            state.SkipWithError("SSLTrans_AesCbcDecrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    CoreBase_DestroySSLTrans(p);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)n);
}

// What the provider adds to each payload: one client object made and destroyed,
// each under the SSL library lock.
void BM_ObjectLifeCycle(benchmark::State& state)
{
    if (!Shared().ok) {
        state.SkipWithError("core or OpenSSL not available");
        return;
    }
    for (auto _ : state) {
        Kavrin::CSSLTransInterface* p = CoreBase_CreateSSLTransEx(0);
        if (p == nullptr) {
            state.SkipWithError("CoreBase_CreateSSLTransEx failed");
            break;
        }
        CoreBase_DestroySSLTrans(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProviderDecryptAes(benchmark::State& state) { Provider(state, CRYPTO_PROVIDER_TYPE_AES); }
void BM_RawEvpDecryptAes(benchmark::State& state) { RawEvp(state, CRYPTO_PROVIDER_TYPE_AES); }
void BM_ProviderDecryptSm4(benchmark::State& state) { Provider(state, CRYPTO_PROVIDER_TYPE_SM4); }
void BM_RawEvpDecryptSm4(benchmark::State& state) { RawEvp(state, CRYPTO_PROVIDER_TYPE_SM4); }

BENCHMARK(BM_ObjectLifeCycle)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_SSLTransAesCbcDecrypt)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_ProviderDecryptAes)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ProviderDecryptAes)->Arg(kLarge)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawEvpDecryptAes)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_RawEvpDecryptAes)->Arg(kLarge)->Threads(1)->UseRealTime();
BENCHMARK(BM_ProviderDecryptSm4)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_RawEvpDecryptSm4)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
