// SM2 key pairs, encryption and decryption from OpenSSL's curve and big-number
// primitives, so that they work with every library that offers the curve.
// Ciphertext parts: C1 = k*G, C3 = SM3(x2 || M || y2), C2 = M xor KDF(x2 || y2).
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "Module/Log/LogModule.h"
#include "crypto/OpenSSLAPI.h"

namespace Kavrin {

namespace {

#define SM2_CURVE_NID 1172
#define SM2_FIELD_LEN 32
// One lead byte, then x and y at the full field width: 1 + 32 + 32 = 65.
#define SM2_POINT_LEN 65
#define SM2_HASH_LEN 32
#define SM2_PAIR_LEN 97

// One entry called, or the missing-entry value when the library lacks it.
template <class R, class... P, class... A>
R Call(R (*fn)(P...), R rMissing, A... a)
{
    // R is deduced from both the entry and rMissing, so callers cast, as in (BIGNUM*)nullptr. The
    // arguments have their own pack and convert to the entry's parameter types here. Choose
    // rMissing so that the caller's test reads it as failure; a missing entry then looks like a
    // failed call.
    return fn != nullptr ? fn(a...) : rMissing;
}

template <class... P, class... A>
void CallVoid(void (*fn)(P...), A... a)
{
    if (fn != nullptr) fn(a...);
}

// The false converts to FALSE in the BOOL methods, so a step can log and leave in one statement,
// while the CSM2Work destructor does the cleanup.
bool Fail(const char* pText)
{
    LogModule_Print(LOG_LEVEL_ERR, "%s", pText);
    return false;
}

// ORs all bytes together and looks at the result once: 00 00 01 leaves acc at 1 and gives false.
// For n == 0 it returns true.
bool AllZero(const BYTE* p, size_t n)
{
    BYTE acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// The same answer whatever bytes differ: no early exit a peer could time.
bool EqualConstTime(const BYTE* a, const BYTE* b, size_t n)
{
    // XOR gives 0 only for equal bytes, and OR keeps every difference: 5A against 5B leaves 01 in
    // acc whatever follows. The volatile keeps the compiler from cutting the loop short once acc
    // is non-zero.
    volatile BYTE acc = 0;
    for (size_t i = 0; i < n; ++i) acc = acc | (BYTE)(a[i] ^ b[i]);
    return acc == 0;
}

// Everything one call creates, released on every way out. Secret buffers are
// wiped first; the big numbers of the context are cleared when it is freed.
class CSM2Work {
public:
    // The API table is borrowed, not owned, and must outlive this object because the destructor
    // still calls through it.
    explicit CSM2Work(const COpenSSLAPI* pAPI) : m_a(pAPI) {}
    ~CSM2Work()
    {
        // EVP_MD_CTX_free accepts a null pointer, so leaving before NewMd needs no test here.
        CallVoid(m_a->m_fnEVP_MD_CTX_free, m_pMd);
        for (EC_POINT* p : m_pPoint) {
            if (p != nullptr) CallVoid(m_a->m_fnEC_POINT_free, p);
        }
        if (m_pGroup != nullptr) CallVoid(m_a->m_fnEC_GROUP_free, m_pGroup);
        if (m_pCtx != nullptr) {
            // BN_CTX_end must pair with a BN_CTX_start that really ran. StartCtx can store a
            // context and still fail before starting it, hence the flag.
            if (m_bStarted) CallVoid(m_a->m_fnBN_CTX_end, m_pCtx);
            CallVoid(m_a->m_fnBN_CTX_free, m_pCtx);
        }
        FreeBuf(m_pT, m_nT);
        FreeBuf(m_pM, m_nM);
        // A plain memset on an object about to die may be optimised away; explicit_bzero is not.
        // These arrays hold the shared point's coordinates and the hash made from them and the
        // message.
        explicit_bzero(m_byXY, sizeof(m_byXY));
        explicit_bzero(m_byHash, sizeof(m_byHash));
    }
    // A copy would release the same handles a second time.
    CSM2Work(const CSM2Work&) = delete;
    CSM2Work& operator=(const CSM2Work&) = delete;

    // Takes ownership of pCtx even when it returns false, because the pointer is stored before the
    // checks. A null pCtx is reported as failure, so the result of a creating call can be passed
    // straight in.
    bool StartCtx(BN_CTX* pCtx)
    {
        m_pCtx = pCtx;
        if (m_pCtx == nullptr) return false;
        if (m_a->m_fnBN_CTX_start == nullptr) return false;
        m_a->m_fnBN_CTX_start(m_pCtx);
        m_bStarted = true;
        return true;
    }
    // The number belongs to the context and lives until the destructor ends it; callers must not
    // free it. StartCtx has to succeed first.
    BIGNUM* Get() { return Call(m_a->m_fnBN_CTX_get, (BIGNUM*)nullptr, m_pCtx); }
    // Must succeed before NewPoint and before the point operations below, which all pass m_pGroup.
    bool NewGroup()
    {
        m_pGroup = Call(m_a->m_fnEC_GROUP_new_by_curve_name, (EC_GROUP*)nullptr, SM2_CURVE_NID);
        return m_pGroup != nullptr;
    }
    // The slot i must be 0 to 3 and used once per object: a second call with the same i would
    // overwrite the pointer and the first point would never be freed.
    EC_POINT* NewPoint(int i)
    {
        m_pPoint[i] = Call(m_a->m_fnEC_POINT_new, (EC_POINT*)nullptr, (const EC_GROUP*)m_pGroup);
        return m_pPoint[i];
    }
    bool NewMd()
    {
        m_pMd = Call(m_a->m_fnEVP_MD_CTX_new, (EVP_MD_CTX*)nullptr);
        return m_pMd != nullptr;
    }
    // The length is recorded only with a real buffer, since the destructor wipes exactly that many
    // bytes. Both callers keep n within INT32_MAX, so the cast to DWORD loses nothing.
    BYTE* NewBuf(BYTE** ppBuf, size_t* pnLen, size_t n)
    {
        *ppBuf = static_cast<BYTE*>(CoreBase_NewArray((DWORD)n));
        if (*ppBuf != nullptr) *pnLen = n;
        return *ppBuf;
    }

    // Scalar multiples: r = n*G + m*q (either term may be absent).
    bool Mul(EC_POINT* r, const BIGNUM* n, const EC_POINT* q, const BIGNUM* m)
    {
        // A null n drops the generator term and a null q with null m drops the other: Mul(P, d,
        // nullptr, nullptr) is d*G, and Mul(E, nullptr, PB, k) is k*PB.
        return Call(m_a->m_fnEC_POINT_mul, 0, (const EC_GROUP*)m_pGroup, r, n, q, m, m_pCtx) == 1;
    }
    bool Affine(const EC_POINT* p, BIGNUM* x, BIGNUM* y)
    {
        // The point at infinity has no affine coordinates, so OpenSSL reports failure for it and
        // the caller stops.
        return Call(m_a->m_fnEC_POINT_get_affine_coordinates_GFp, 0, (const EC_GROUP*)m_pGroup, p, x, y, m_pCtx) == 1;
    }
    bool SetAffine(EC_POINT* p, const BIGNUM* x, const BIGNUM* y)
    {
        return Call(m_a->m_fnEC_POINT_set_affine_coordinates_GFp, 0, (const EC_GROUP*)m_pGroup, p, x, y, m_pCtx) == 1;
    }
    bool OnCurve(const EC_POINT* p)
    {
        // OpenSSL answers 1 for on the curve, 0 for off it and -1 for an error. Only 1 passes, and
        // a missing entry counts as an error.
        return Call(m_a->m_fnEC_POINT_is_on_curve, -1, (const EC_GROUP*)m_pGroup, p, m_pCtx) == 1;
    }
    // At infinity, or the answer is unknown.
    bool AtInfinity(const EC_POINT* p)
    {
        // The missing-entry value is 1 and any non-zero answer counts, so a point that cannot be
        // checked is refused like one at infinity.
        return Call(m_a->m_fnEC_POINT_is_at_infinity, 1, (const EC_GROUP*)m_pGroup, p) != 0;
    }
    bool Pad32(const BIGNUM* n, BYTE* pOut)
    {
        // Fixed width matters because both sides hash these bytes. The value 0x1234 becomes 30
        // zero bytes followed by 12 34; without padding it would be 2 bytes and everything after
        // it would shift. A number too large for 32 bytes gives -1.
        return Call(m_a->m_fnBN_bn2binpad, -1, n, pOut, SM2_FIELD_LEN) == SM2_FIELD_LEN;
    }
    bool Bin(const BYTE* p, BIGNUM* n)
    {
        // Reads exactly 32 big-endian bytes, the inverse of Pad32, into a number the context
        // already owns.
        return Call(m_a->m_fnBN_bin2bn, (BIGNUM*)nullptr, p, SM2_FIELD_LEN, n) != nullptr;
    }
    // A draw from [1, order).
    bool RandNonZero(BIGNUM* n, const BIGNUM* pOrder)
    {
        // BN_rand_range draws from 0 up to order - 1, so only a zero has to be drawn again. If the
        // zero test is missing it yields -1 and the method fails instead of accepting an unchecked
        // number.
        for (;;) {
            if (Call(m_a->m_fnBN_rand_range, 0, n, pOrder) != 1) return false;
            const int iZero = Call(m_a->m_fnBN_is_zero, -1, (const BIGNUM*)n);
            if (iZero < 0) return false;
            if (iZero == 0) return true;
        }
    }
    // t = KDF(x2 || y2) over the stored coordinates.
    bool Kdf(BYTE* pT, size_t nLen, const EVP_MD* pSM3)
    {
        // m_byXY must be filled first. The null and 0 mean no shared info is mixed in. Output
        // comes in SM3-sized blocks with the last one cut: 40 bytes take one block of 32 and 8
        // bytes of a second.
        return Call(m_a->m_fnECDH_KDF_X9_62, 0, pT, nLen, (const unsigned char*)m_byXY, (size_t)sizeof(m_byXY),
                    (const unsigned char*)nullptr, (size_t)0, pSM3) == 1;
    }
    // SM3(x2 || M || y2) into m_byHash.
    bool HashC3(const EVP_MD* pSM3, const BYTE* pMsg, size_t nLen)
    {
        unsigned int uLen = 0;
        // The && chain stops at the first failing step, and the order of the three updates is the
        // hash's definition. Needs NewMd and a filled m_byXY; the result counts only if the digest
        // is 32 bytes long.
        return Call(m_a->m_fnEVP_DigestInit_ex, 0, m_pMd, pSM3, (ENGINE*)nullptr) == 1 &&
               Call(m_a->m_fnEVP_DigestUpdate, 0, m_pMd, (const void*)m_byXY, (size_t)SM2_FIELD_LEN) == 1 &&
               Call(m_a->m_fnEVP_DigestUpdate, 0, m_pMd, (const void*)pMsg, nLen) == 1 &&
               Call(m_a->m_fnEVP_DigestUpdate, 0, m_pMd, (const void*)(m_byXY + SM2_FIELD_LEN),
                    (size_t)SM2_FIELD_LEN) == 1 &&
               Call(m_a->m_fnEVP_DigestFinal_ex, 0, m_pMd, (unsigned char*)m_byHash, &uLen) == 1 &&
               uLen == SM2_HASH_LEN;
    }

    const COpenSSLAPI* m_a;
    BN_CTX* m_pCtx = nullptr;
    bool m_bStarted = false;
    EC_GROUP* m_pGroup = nullptr;
    // Four slots because encryption needs four points: the public key, C1, the cofactor check and
    // the shared point. Unused slots stay null and are skipped on release.
    EC_POINT* m_pPoint[4] = {nullptr, nullptr, nullptr, nullptr};
    EVP_MD_CTX* m_pMd = nullptr;
    // The key stream, as long as the message.
    BYTE* m_pT = nullptr;
    size_t m_nT = 0;
    // The decrypted text, held here until its hash has been checked.
    BYTE* m_pM = nullptr;
    size_t m_nM = 0;
    // x2 in bytes 0 to 31 and y2 in 32 to 63. Kdf reads all 64 in one run, while HashC3 puts the
    // message between the halves.
    BYTE m_byXY[2 * SM2_FIELD_LEN] = {};
    BYTE m_byHash[SM2_HASH_LEN] = {};

private:
    static void FreeBuf(BYTE* p, size_t n)
    {
        if (p == nullptr) return;
        explicit_bzero(p, n);
        CoreBase_DelArray(p);
    }
};

}  // namespace

// Fills 97 bytes: the private scalar d at 0 to 31, the lead byte 04 at 32, x at 33 to 64 and y at
// 65 to 96. The public key for SSLTrans_SM2Encrypt therefore starts at offset 32.
BOOL COpenSSLAPI::SSLTrans_SM2CreateKeyPair(BYTE* pKeyPair) const
{
    if (pKeyPair == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair, pKeyPair is NULL");
    CSM2Work w(this);
    // Only a secure context will do here; unlike SSLTrans_SM2Decrypt, there is no fallback to an
    // ordinary one.
    if (!w.StartCtx(Call(m_fnBN_CTX_secure_new, (BN_CTX*)nullptr))) {
        return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair, m_fnBnCtxSecureNew failed");
    }
    BIGNUM* d = w.Get();
    BIGNUM* x = w.Get();
    BIGNUM* y = w.Get();
    if (d == nullptr || x == nullptr || y == nullptr) {
        return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnBnCtxGet failed");
    }
    if (!w.NewGroup()) return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnEcGroupNewByCurveName failed");
    // A get0 result still belongs to the group: it must not be freed and is valid only while w
    // holds the group.
    const BIGNUM* pOrder = Call(m_fnEC_GROUP_get0_order, (const BIGNUM*)nullptr, (const EC_GROUP*)w.m_pGroup);
    if (pOrder == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnEcGroupGet0Order failed");
    EC_POINT* P = w.NewPoint(0);
    if (P == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnEcPointNew failed");
    if (!w.RandNonZero(d, pOrder)) return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnBnRandRange failed");
    if (!w.Mul(P, d, nullptr, nullptr)) return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnEcPointMul failed");
    if (!w.Affine(P, x, y)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnEcPointGetAffineCoordinatesGfp failed");
    }
    if (!w.Pad32(d, pKeyPair)) return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnBnBn2binpad pBnd failed");
    pKeyPair[SM2_FIELD_LEN] = 0x04;
    if (!w.Pad32(x, pKeyPair + SM2_FIELD_LEN + 1)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnBnBn2binpad pBnX failed");
    }
    if (!w.Pad32(y, pKeyPair + 2 * SM2_FIELD_LEN + 1)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2CreateKeyPair,m_fnBnBn2binpad pBnY failed");
    }
    return TRUE;
}

// pPubKey is 65 bytes, with x read from offset 1 and y from offset 33. The caller provides 65
// bytes for pC1, 32 for pC3 and iLen for pC2. Nothing is written to them until the key stream is
// settled.
BOOL COpenSSLAPI::SSLTrans_SM2Encrypt(const BYTE* pMsg, int32_t iLen, const BYTE* pPubKey, BYTE* pC1, BYTE* pC3,
                                      BYTE* pC2) const
{
    // An empty message has an empty key stream, which is "all zero" for ever.
    if (pMsg == nullptr || iLen <= 0 || pPubKey == nullptr || pC1 == nullptr || pC3 == nullptr || pC2 == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "COpenSSLAPI::SSLTrans_SM2Encrypt, Invalid Param, iLen[%d]", iLen);
        return FALSE;
    }
    const size_t nLen = (size_t)iLen;
    CSM2Work w(this);
    BYTE* t = w.NewBuf(&w.m_pT, &w.m_nT, nLen);
    if (t == nullptr) return FALSE;
    if (!w.StartCtx(Call(m_fnBN_CTX_new, (BN_CTX*)nullptr))) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnCtxNew get pCtx failed");
    }
    BIGNUM* k = w.Get();
    BIGNUM* x1 = w.Get();
    BIGNUM* y1 = w.Get();
    BIGNUM* x2 = w.Get();
    BIGNUM* px = w.Get();
    BIGNUM* py = w.Get();
    BIGNUM* y2 = w.Get();
    if (k == nullptr || x1 == nullptr || y1 == nullptr || x2 == nullptr || px == nullptr || py == nullptr ||
        y2 == nullptr) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnCtxGet pBnY2 failed");
    }
    if (!w.NewGroup()) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcGroupNewByCurveName failed");
    EC_POINT* PB = w.NewPoint(0);
    if (PB == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointNew get pPubKeyPt  failed");
    EC_POINT* C1 = w.NewPoint(1);
    if (C1 == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointNew get pC1Pt failed");
    EC_POINT* S = w.NewPoint(2);
    if (S == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointNew get pSPt failed");
    EC_POINT* E = w.NewPoint(3);
    if (E == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointNew get pEcPt failed");
    if (!w.NewMd()) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEVP_MD_CTX_new failed");

    if (!w.Bin(pPubKey + 1, px)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnBin2bn szPubKeyX failed");
    if (!w.Bin(pPubKey + 1 + SM2_FIELD_LEN, py)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnBin2bn  szPubKeyY failed");
    }
    const EC_GROUP* g = w.m_pGroup;
    const BIGNUM* pOrder = Call(m_fnEC_GROUP_get0_order, (const BIGNUM*)nullptr, g);
    if (pOrder == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcGroupGet0Order failed");
    const BIGNUM* h = Call(m_fnEC_GROUP_get0_cofactor, (const BIGNUM*)nullptr, g);
    if (h == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcGroupGet0Cofactor get pBnCofactor failed");
    // The generator is only tested for presence; Mul uses it implicitly through the group.
    if (Call(m_fnEC_GROUP_get0_generator, (const EC_POINT*)nullptr, g) == nullptr) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcGroupGet0Generator get pGenerator failed");
    }
    if (!w.SetAffine(PB, px, py)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointSetAffineCoordinatesGfp failed");
    }
    // A public key off the curve would leak the shared point's small-order part.
    if (!w.OnCurve(PB)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointIsOnCurve failed");
    // S serves only this check: a public key whose multiple by the cofactor is the point at
    // infinity is refused before any k is drawn.
    if (!w.Mul(S, nullptr, PB, h)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointMul pSPt failed");
    if (w.AtInfinity(S)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointIsAtInfinity failed");
    const EVP_MD* pSM3 = Call(m_fnEVP_sm3, (const EVP_MD*)nullptr);
    if (pSM3 == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEVP_sm3 failed");

    // An all-zero key stream would make C2 equal to M, so a fresh k is drawn until one byte
    // differs from zero. For a one-byte message this happens about once in 256 draws; for long
    // ones practically never.
    for (;;) {
        if (!w.RandNonZero(k, pOrder)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnRandRange failed");
        if (!w.Mul(C1, k, nullptr, nullptr)) {
            return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointMul pC1Pt failed");
        }
        // The receiver reaches the same point from C1 alone: d*C1 = d*k*G = k*PB. C1 and E must
        // therefore come from the same k, so both are recomputed on each pass.
        if (!w.Mul(E, nullptr, PB, k)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointMul pEcPt failed");
        if (!w.Affine(E, x2, y2)) {
            return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointGetAffineCoordinatesGfp pEcPt failed");
        }
        if (!w.Pad32(x2, w.m_byXY)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnBn2binpad pBnX2 failed");
        if (!w.Pad32(y2, w.m_byXY + SM2_FIELD_LEN)) {
            return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnBn2binpad pBnY2 failed");
        }
        if (!w.Kdf(t, nLen, pSM3)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcdhKdfX962 failed");
        if (!AllZero(t, nLen)) break;
    }

    if (!w.Affine(C1, x1, y1)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEcPointGetAffineCoordinatesGfp pC1Pt failed");
    }
    // Built locally so that pC1 is touched only once both coordinates have been converted.
    BYTE byC1[SM2_POINT_LEN];
    byC1[0] = 0x04;
    if (!w.Pad32(x1, byC1 + 1)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnBn2binpad pBnC1X failed");
    if (!w.Pad32(y1, byC1 + 1 + SM2_FIELD_LEN)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnBnBn2binpad pBnC1Y failed");
    }
    memcpy(pC1, byC1, SM2_POINT_LEN);
    // The hash covers the plaintext and is taken before the XOR, so pC2 may be the same buffer as
    // pMsg.
    if (!w.HashC3(pSM3, pMsg, nLen)) return Fail("COpenSSLAPI::SSLTrans_SM2Encrypt,m_fnEVP_Digest failed");
    memcpy(pC3, w.m_byHash, SM2_HASH_LEN);
    for (size_t i = 0; i < nLen; ++i) pC2[i] = (BYTE)(pMsg[i] ^ t[i]);
    return TRUE;
}

// Recomputes the shared point from C1 and the private key, derives the key stream, and compares
// the hash of the result with pC3. pOut receives dwLen bytes only when they match; on every
// failure it is left untouched.
BOOL COpenSSLAPI::SSLTrans_SM2Decrypt(const BYTE* pC1, const BYTE* pC3, const BYTE* pC2, DWORD dwLen,
                                      const BYTE* pPriKey, BYTE* pOut) const
{
    // The upper limit matches SSLTrans_SM2Encrypt, whose length is a positive int32_t.
    if (pC1 == nullptr || pC3 == nullptr || pC2 == nullptr || dwLen == 0 || dwLen > (DWORD)INT32_MAX ||
        pPriKey == nullptr || pOut == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "COpenSSLAPI::SSLTrans_SM2Decrypt, Invalid Param, dwLen[%u]", dwLen);
        return FALSE;
    }
    const size_t nLen = dwLen;
    CSM2Work w(this);
    // The private scalar lives in secure memory where the library has it.
    BN_CTX* pCtx = Call(m_fnBN_CTX_secure_new, (BN_CTX*)nullptr);
    if (pCtx == nullptr) pCtx = Call(m_fnBN_CTX_new, (BN_CTX*)nullptr);
    if (!w.StartCtx(pCtx)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnBnCtxNew get pCtx failed");
    BIGNUM* d = w.Get();
    BIGNUM* x1 = w.Get();
    BIGNUM* y1 = w.Get();
    BIGNUM* x2 = w.Get();
    BIGNUM* y2 = w.Get();
    if (d == nullptr || x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnBnCtxGet get pBnY2 failed");
    }
    if (!w.NewGroup()) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcGroupNewByCurveName failed");
    EC_POINT* C1 = w.NewPoint(0);
    if (C1 == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointNew get pC1Pt failed");
    EC_POINT* S = w.NewPoint(1);
    if (S == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointNew get pSPt failed");
    EC_POINT* E = w.NewPoint(2);
    if (E == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointNew get pEcPt failed");
    if (!w.NewMd()) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEVP_MD_CTX_new failed");

    if (!w.Bin(pPriKey, d)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnBnBin2bn szPriKey failed");
    if (!w.Bin(pC1 + 1, x1)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnBnBin2bn szC1X failed");
    if (!w.Bin(pC1 + 1 + SM2_FIELD_LEN, y1)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnBnBin2bn szC1Y failed");
    if (!w.SetAffine(C1, x1, y1)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointSetAffineCoordinatesGfp failed");
    }
    // C1 comes with the ciphertext, so it has to pass this test and the cofactor test below before
    // the private scalar multiplies it.
    if (!w.OnCurve(C1)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointIsOnCurve failed");
    const BIGNUM* h = Call(m_fnEC_GROUP_get0_cofactor, (const BIGNUM*)nullptr, (const EC_GROUP*)w.m_pGroup);
    if (h == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcGroupGet0Cofactor failed");
    if (!w.Mul(S, nullptr, C1, h)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointMul pSPt failed");
    if (w.AtInfinity(S)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointIsAtInfinity failed");
    if (!w.Mul(E, nullptr, C1, d)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointMul pEcPt failed");
    if (!w.Affine(E, x2, y2)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointGetAffineCoordinatesGfp failed");
    }
    if (!w.Pad32(x2, w.m_byXY)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnBnBn2binpad pBnX2 failed");
    if (!w.Pad32(y2, w.m_byXY + SM2_FIELD_LEN)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnBnBn2binpad pBnY2 failed");
    }
    BYTE* t = w.NewBuf(&w.m_pT, &w.m_nT, nLen);
    if (t == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,CoreBase_NewArray t failed");
    const EVP_MD* pSM3 = Call(m_fnEVP_sm3, (const EVP_MD*)nullptr);
    if (pSM3 == nullptr || !w.Kdf(t, nLen, pSM3)) {
        return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcdhKdfX962 failed");
    }
    // SSLTrans_SM2Encrypt draws again rather than use such a key stream, so this cannot be its
    // output.
    if (AllZero(t, nLen)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,flag is wrong");
    BYTE* M = w.NewBuf(&w.m_pM, &w.m_nM, nLen);
    if (M == nullptr) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,CoreBase_NewArray M failed");
    // XOR with the same key stream undoes encryption: 41 ^ 5A = 1B, and 1B ^ 5A = 41.
    for (size_t i = 0; i < nLen; ++i) M[i] = (BYTE)(pC2[i] ^ t[i]);
    if (!w.HashC3(pSM3, M, nLen)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEVP_Digest failed");
    // A wrong key or a change in any ciphertext part shows up here. M is then wiped and released
    // by the destructor without reaching the caller.
    if (!EqualConstTime(w.m_byHash, pC3, SM2_HASH_LEN)) return Fail("COpenSSLAPI::SSLTrans_SM2Decrypt,memcmp failed");
    memcpy(pOut, M, nLen);
    return TRUE;
}

}  // namespace Kavrin
