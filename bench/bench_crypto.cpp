// Payload decryption rate: CCryptoProvider::Decrypt (one SSL object made and
// destroyed under the process-wide SSL lock per payload) beside the same AES-128-CBC
// and SM4-CBC work done with EVP calls on one cipher context per thread, the SSL
// object's AES-CBC call alone, and the object's life cycle alone; at the 1 KiB and
// 200 KiB payload sizes of the ingest benchmarks. Then the public-key operations:
// RSA private-key decryption, SM2 on 1 KiB, P-256 ECDH, and how long a reader of the
// RSA key holder waits while the holder renews its pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/KeyHolders.h"
#include "crypto/SSLTrans.h"
#include "crypto/TarnEncrypt.h"
#include "kavrin/CryptoProvider.h"

namespace {

// Cipher tells the two sizes apart by comparing with kSmall and treats any other size as the large
// one.
const size_t kSmall = 1024;
const size_t kLarge = 204800;
// AES-128 and SM4 both take a 16-byte key and work on 16-byte blocks, so one key and one IV serve
// both.
const BYTE kKey[16] = {0x8f, 0x1d, 0x4a, 0x2c, 0x6b, 0x3e, 0x5f, 0x70, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08};
const BYTE kIV[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};

// The provider's parameters for one payload with the benchmark's key and IV.
CRYPTO_PROVIDER_PARAM Param(BYTE type, BYTE* in, size_t inLen, BYTE* out, size_t outSize, DWORD* pLen)
{
    // Fields not set below stay zero. The structure only points to the caller's buffers, which
    // must live until the call it is used for has returned.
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

// Starts the core once and prepares the ciphertexts that the decryption benchmarks read. ok stays
// false if any step fails, and the benchmarks check it before they use the data.
struct Setup {
    // Per payload size: the plaintext PKCS#7 padded and encrypted.
    std::vector<BYTE> aes[2];
    std::vector<BYTE> sm4[2];
    bool ok = false;

    Setup()
    {
        // Set before CoreBase_Init so that the setting is already in place when the core starts.
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        if (!CoreBase_Init()) return;
        ok = true;
        for (int i = 0; i < 2; ++i) {
            // Index 0 holds the small payload and index 1 the large one, the same order that
            // Cipher uses.
            std::vector<BYTE> plain(i == 0 ? kSmall : kLarge);
            for (size_t j = 0; j < plain.size(); ++j) plain[j] = (BYTE)(j * 7);
            // After a failure the && skips the remaining encryptions, and ok stays false for the
            // later size too.
            ok = ok && Encrypt(CRYPTO_PROVIDER_TYPE_AES, plain, &aes[i]) &&
                 Encrypt(CRYPTO_PROVIDER_TYPE_SM4, plain, &sm4[i]);
        }
    }

    // Returns a reference into the shared Setup, which lives until the program ends, so callers
    // need no copy.
    const std::vector<BYTE>& Cipher(BYTE type, size_t n) const
    {
        const int i = n == kSmall ? 0 : 1;
        return type == CRYPTO_PROVIDER_TYPE_AES ? aes[i] : sm4[i];
    }

    // The input is taken by value because the parameter structure wants a pointer to data that is
    // not const.
    static bool Encrypt(BYTE type, std::vector<BYTE> in, std::vector<BYTE>* out)
    {
        // PKCS#7 adds 1 to 16 bytes, and a full block when the input already fills its blocks:
        // 1024 bytes become 1040. The buffer is then cut to the length reported.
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
    // A local static is initialised by one thread while others wait, so with 64 benchmark threads
    // the core is still started only once.
    static Setup s;
    return s;
}

// Measures the full provider path. Key, IV and ciphertext are the ones Setup encrypted with, so
// each Decrypt has to succeed, and a failure ends the run.
void Provider(benchmark::State& state, BYTE type)
{
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("core or OpenSSL not available");
        return;
    }
    const size_t n = (size_t)state.range(0);
    const std::vector<BYTE>& cipher = s.Cipher(type, n);
    // Each thread has its own input and output buffers. The size of the ciphertext is enough for
    // the output, as the plaintext is shorter.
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
    // Bytes are counted as plaintext: 1024 per payload, not the 1040 that were decrypted.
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
    // EVP_DecryptUpdate may need room for one block more than its input, hence the extra 16 bytes.
    std::vector<BYTE> out(cipher.size() + 16);
    // The context is local to the function, so each benchmark thread has its own and no lock is
    // needed around it.
    EVP_CIPHER_CTX* ctx = a->SSLTrans_EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n1 = 0, n2 = 0;
        // Initialising again for each payload sets the IV back; otherwise CBC would carry on from
        // the last block of the payload before.
        if (a->SSLTrans_EVP_DecryptInit_ex(ctx, pCipher, (ENGINE*)nullptr, kKey, kIV) != 1 ||
            a->SSLTrans_EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(), (int)cipher.size()) != 1 ||
            a->SSLTrans_EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) != 1) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The loop leaves by break after an error, so the context is freed on that path too.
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
    // One object serves all iterations, so the cost of making it stays out of this result;
    // BM_ObjectLifeCycle measures that part.
    Kavrin::CSSLTransInterface* p = CoreBase_CreateSSLTransEx(0);
    if (p == nullptr) {
        state.SkipWithError("CoreBase_CreateSSLTransEx failed");
        return;
    }
    const size_t n = (size_t)state.range(0);
    const std::vector<BYTE>& cipher = s.Cipher(CRYPTO_PROVIDER_TYPE_AES, n);
    // The padding is not removed here, so the output is as long as the ciphertext: 1040 bytes for
    // the small payload.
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
    // Calling Shared also starts the core, which has to be up before an SSL object is made.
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

// The runs with 8 and 64 threads show how the time grows when threads compete for the library
// lock. Real time is used because waiting for a lock takes hardly any CPU time.
BENCHMARK(BM_ObjectLifeCycle)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_SSLTransAesCbcDecrypt)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_ProviderDecryptAes)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ProviderDecryptAes)->Arg(kLarge)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawEvpDecryptAes)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_RawEvpDecryptAes)->Arg(kLarge)->Threads(1)->UseRealTime();
BENCHMARK(BM_ProviderDecryptSm4)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_RawEvpDecryptSm4)->Arg(kSmall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// ---- public keys ------------------------------------------------------------

// A 16-byte session key encrypted by the openssl command to the holder's public key.
bool OpensslEncrypt(const std::vector<BYTE>& pub, std::vector<BYTE>* pCt)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char szDir[] = "/tmp/bench_rsa_XXXXXX";
    if (mkdtemp(szDir) == nullptr) return false;
    const std::string dir = szDir;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the command reads it.
    std::ofstream(dir + "/pub.der", std::ios::binary).write((const char*)pub.data(), (std::streamsize)pub.size());
    std::ofstream(dir + "/k.bin", std::ios::binary).write("0123456789abcdef", 16);
    // The first command turns the bare RSA public key into PEM and the second encrypts with it.
    // They are joined by &&, so the exit status is zero only if both worked.
    const std::string cmd = "openssl rsa -RSAPublicKey_in -inform DER -in " + dir + "/pub.der -pubout -out " + dir +
                            "/pub.pem 2>/dev/null && openssl pkeyutl -encrypt -pubin -inkey " + dir + "/pub.pem -in " +
                            dir + "/k.bin -out " + dir + "/ct.bin 2>/dev/null";
    const bool bOk = system(cmd.c_str()) == 0;
    std::ifstream f(dir + "/ct.bin", std::ios::binary);
    // Read before the directory is removed. If the file does not exist the result is empty, which
    // the last line treats as failure.
    pCt->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (system(("rm -rf " + dir).c_str()) != 0) return false;
    return bOk && !pCt->empty();
}

// RSA private-key decryptions per second with the holder's current pair.
void BM_RsaDecrypt(benchmark::State& state)
{
    // Any argument other than 2048 selects GetRSAKey; the benchmark is registered with 1024 and
    // 2048.
    const bool b2048 = state.range(0) == 2048;
    Kavrin::CRSAKey* pHolder =
        Shared().ok ? Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt() : nullptr;
    if (pHolder == nullptr) {
        state.SkipWithError("no RSA key holder");
        return;
    }
    // The buffers are larger than the keys, and the real lengths come back in dwPub and dwPri. pub
    // is cut to its length because its whole content is written to a file; the private key is
    // passed on with dwPri instead.
    std::vector<BYTE> pub(512), pri(2048), ct;
    DWORD dwPub = 0, dwPri = 0;
    const BOOL bGot = b2048 ? pHolder->GetRSAKey2048(pub.data(), &dwPub, pri.data(), &dwPri)
                            : pHolder->GetRSAKey(pub.data(), &dwPub, pri.data(), &dwPri);
    pub.resize(dwPub);
    if (!bGot || !OpensslEncrypt(pub, &ct)) {
        state.SkipWithError("no ciphertext");
        return;
    }
    BYTE byKey[16];
    for (auto _ : state) {
        // Passed by address, so it is set back to the buffer size of 16 in each pass and does not
        // keep the length from the pass before.
        DWORD dwLen = sizeof(byKey);
        if (!pHolder->DecryptData(pri.data(), dwPri, ct.data(), (DWORD)ct.size(), byKey, &dwLen)) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(byKey);
    }
    state.SetItemsProcessed(state.iterations());
}

// SM2 encryption and decryption of 1 KiB with a fresh pair.
void BM_Sm2(benchmark::State& state)
{
    const bool bEncrypt = state.range(0) != 0;
    Kavrin::CTarnCryptInterface* pTarn = Shared().ok ? Interim_CreateTARNEncrypt() : nullptr;
    if (pTarn == nullptr) {
        state.SkipWithError("no crypto interface");
        return;
    }
    // The public key has room for an uncompressed point, one format byte and two coordinates of 32
    // bytes; the private key is a single 32-byte number.
    BYTE byPub[65], byPri[32];
    DWORD dwPub = 0, dwPri = 0;
    // SM2 adds a point of 65 bytes and a hash of 32 to the text, 97 in all, so 1024 bytes become
    // 1121.
    std::vector<BYTE> plain(kSmall, 0x5A), cipher(kSmall + 97), back(kSmall);
    SM2_PARAM p = {};
    p.pInterface = pTarn;
    p.pInputBuf = plain.data();
    p.iInputBufLen = (int32_t)kSmall;
    p.pOutputBuf = cipher.data();
    p.iOutputBufLen = (int32_t)cipher.size();
    p.pKey = byPub;
    p.iKeyLen = 65;
    // The key pair is made first, into the buffer that p already points to. The encryption then
    // fills cipher, which the decryption runs need as their input.
    if (!Interim_GenerateSM2Key(byPub, &dwPub, byPri, &dwPri) || !Interim_SM2(&p, 1)) {
        Interim_DestroyTARNEncrypt(pTarn);
        state.SkipWithError("SM2 failed");
        return;
    }
    // Starts from the encryption parameters and swaps what differs: the ciphertext goes in, back
    // comes out, and the private key replaces the public one.
    SM2_PARAM d = p;
    d.pInputBuf = cipher.data();
    d.iInputBufLen = (int32_t)cipher.size();
    d.pOutputBuf = back.data();
    d.pKey = byPri;
    d.iKeyLen = 32;
    for (auto _ : state) {
        // Each pass works on a copy with the output size set again, so nothing that a call changes
        // in the structure reaches the next one.
        SM2_PARAM q = bEncrypt ? p : d;
        q.iOutputBufLen = bEncrypt ? (int32_t)cipher.size() : (int32_t)back.size();
        if (!Interim_SM2(&q, bEncrypt ? 1 : 0)) {
            state.SkipWithError("SM2 failed");
            break;
        }
    }
    Interim_DestroyTARNEncrypt(pTarn);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)kSmall);
}

// P-256 shared secrets per second from the ECDH holder's key and a peer point.
void BM_EcdhP256(benchmark::State& state)
{
    Kavrin::CECDHKey* pHolder =
        Shared().ok ? Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetECDHEncrypt() : nullptr;
    Kavrin::CSSLTransInterface* pCrypto = Interim_GetCryptionIns();
    if (pHolder == nullptr || pCrypto == nullptr) {
        state.SkipWithError("no ECDH key holder");
        return;
    }
    BYTE byPub[512], byPri[512], byPeer[512], byPeerPri[512], bySecret[256];
    ECDH_KEY_INFO info = {};
    info.pPriKeyBuf = byPri;
    info.pPubKeyBuf = byPub;
    // The buffer sizes go in with the structure. The length of the private key comes back in
    // dwPriKeyLen, which the loop uses.
    info.dwPriKeyBufSize = sizeof(byPri);
    info.dwPubKeyBufSize = sizeof(byPub);
    DWORD dwPeer = 0, dwPeerPri = 0;
    // Both pairs are made once, before timing. Only the public half of the peer's pair is used
    // afterwards, so the loop measures the shared secret alone.
    if (!pHolder->GetECDHKey(TYPE_SECP_256_R1, &info) ||
        !pCrypto->SSLTrans_GenerateECDHPubPriKey(TYPE_SECP_256_R1, byPeer, &dwPeer, byPeerPri, &dwPeerPri, nullptr,
                                                 nullptr)) {
        state.SkipWithError("no keys");
        return;
    }
    for (auto _ : state) {
        DWORD dwLen = 0;
        if (!CoreBase_ECDHComputeShareKey(TYPE_SECP_256_R1, bySecret, &dwLen, byPri, info.dwPriKeyLen, byPeer,
                                          dwPeer)) {
            state.SkipWithError("ECDH failed");
            break;
        }
        benchmark::DoNotOptimize(bySecret);
    }
    state.SetItemsProcessed(state.iterations());
}

// GetRSAKey while another thread renews the pairs back to back: p50, p99 and the
// worst wait of a reader. A renewal generates outside the lock, so a reader waits
// for a copy only.
void BM_GetRSAKeyDuringRenewal(benchmark::State& state)
{
    // A holder of its own, so the constant renewal does not touch the keys of the core's shared
    // holder that BM_RsaDecrypt uses.
    Kavrin::CRSAKey holder;
    if (!Shared().ok || !holder.Start()) {
        state.SkipWithError("no RSA key holder");
        return;
    }
    std::atomic<bool> bStop{false};
    std::atomic<int> iRenewals{0};
    // Renews without a pause until bStop is set. The thread refers to local variables, so it has
    // to be joined before the function returns.
    std::thread renew([&] {
        while (!bStop) {
            holder.CreateRSAKey();
            ++iRenewals;
        }
    });
    std::vector<BYTE> pub(512), pri(2048);
    std::vector<double> samples;
    double dWorst = 0;
    for (auto _ : state) {
        DWORD a = 0, b = 0;
        const auto t0 = std::chrono::steady_clock::now();
        holder.GetRSAKey2048(pub.data(), &a, pri.data(), &b);
        // Each sample covers one call, including any wait for the lock, in microseconds.
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        samples.push_back(us);
        if (us > dWorst) dWorst = us;
    }
    // The order matters: the flag ends the loop, join waits for a renewal still running, and only
    // then is the holder stopped.
    bStop = true;
    renew.join();
    holder.Stop();
    state.counters["worst_us"] = dWorst;
    state.counters["renewals"] = iRenewals.load();
    // Percentiles are read by position, so the samples must be sorted. Of 1000 samples, p50 is the
    // one at index 500 and p99 the one at index 990.
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
}

BENCHMARK(BM_RsaDecrypt)->Arg(1024)->Arg(2048);
// Argument 1 measures encryption and 0 decryption.
BENCHMARK(BM_Sm2)->Arg(1)->Arg(0);
BENCHMARK(BM_EcdhP256);
// A minimum of three seconds leaves time for renewals to overlap the reads, since making RSA pairs
// is slow.
BENCHMARK(BM_GetRSAKeyDuringRenewal)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
