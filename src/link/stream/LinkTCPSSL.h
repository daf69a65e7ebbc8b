// TCP links that carry TLS: CLinkTCPSSL handshakes right after its connect (or, in server
// mode 1, accepts TLS on an accepted socket); CLinkTCPTLS starts plain and switches to TLS
// when asked, for protocols that upgrade an open connection.
#ifndef LINK_TCP_SSL_H
#define LINK_TCP_SSL_H

#include "QMT.h"
#include "link/stream/LinkTCP.h"

// GetLinkParam command of TLS links: the ALPN flag (u32).
#define LINK_PARAM_SSL_ALPN_FLAG 1
// How long a server-side handshake may take.
#define LINK_SSL_ACCEPT_TIMEOUT 5000
// Smallest ciphertext buffer of one asynchronous send.
#define LINK_SSL_MIN_CIPHER_BUF 256
#define LINK_SSL_ALPN_LEN 256

// Last-error codes of TLS links.
#define LINK_ERR_SSL_CERT 147
#define LINK_ERR_SSL_HANDSHAKE 159

struct ssl_st;

namespace Kavrin {

class CSSLTrans;
class CSSLTransInterface;

class CLinkTCPSSL : public CLinkTCP {
public:
    CLinkTCPSSL();
    explicit CLinkTCPSSL(DWORD bGMServer);
    ~CLinkTCPSSL() override;

    BOOL Start(const LINK_CONNECT_COND* pCond) override;
    int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout) override;
    BOOL RecvData(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce) override;
    BOOL CloseLink() override;
    DWORD GetLinkParam(DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen) override;
    BOOL OpenLink() override;
    BOOL ChangeBIOMode() override;
    int32_t ReadThroughTLS(BYTE* pBuf, DWORD dwLen, DWORD* pDrained) override;

    CSSLTransInterface* GetSSLTrans() const;
    // Server-side ALPN choice; the link comes from the connection's data slot.
    static int AlpnSelectCallback(::ssl_st* pSSL, const unsigned char** ppOut, unsigned char* pOutLen,
                                  const unsigned char* pIn, unsigned int dwInLen, void* pArg);

protected:
    // A client object for the block's version in place of one still held.
    BOOL CreateSSL();
    BOOL DoSSLConnect();
    BOOL DoSSLAccept();
    int32_t SendTLS(const BYTE* pData, DWORD dwLen, DWORD dwTimeout);
    BOOL RecvTLS(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce);

private:
    // Releases the TLS object, closes the link: FALSE, with the code given.
    BOOL GiveUpConnect(DWORD dwError);
    void ReleaseSSL();
    int32_t SendThroughBIO(const BYTE* pData, DWORD dwLen);

    DWORD m_bSelect;
    DWORD m_bProtocolFlag;
    CSSLTrans* m_pSSLTrans;
    // LINK_SSL_ALPN_LEN bytes once a protocol was chosen (the pool's unit is the largest
    // link's size, so this is kept apart).
    BYTE* m_pSelectedProto;
    // Seals and posts records in one order (a block of its own: the pool's unit is the
    // largest link's size, and only TLS links need it).
    qmt::qmt_mutex* m_pWrite;
    DWORD m_bGMServer;
};

class CLinkTCPTLS : public CLinkTCPSSL {
public:
    CLinkTCPTLS();
    ~CLinkTCPTLS() override;

    // A type-20 link accepted in server mode 1 speaks TLS at once: it counts as switched.
    BOOL Start(const LINK_CONNECT_COND* pCond) override;
    int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout) override;
    BOOL RecvData(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce) override;
    BOOL OpenLink() override;
    BOOL ChangeConnectType();
    DWORD IsSwitched() const { return m_bSwitched; }

private:
    DWORD m_bSwitched;
};

}  // namespace Kavrin

#endif
