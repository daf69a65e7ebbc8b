// The two SOCKS5 link kinds (RFC 1928). Both negotiate inside the factory call and are
// plain TCP links afterwards.
//
// The client reaches its peer through a proxy of the core's proxy table: it connects to
// the proxy, offers method 0x80 (ours, no sub-negotiation) and 0x00 (no authentication),
// and asks for a CONNECT to the server address and port of its condition.
//
// The server side runs on a socket a listener accepted: it reads the client's greeting and
// request, answers them and keeps the destination asked for. It authenticates no one and
// answers success at once, before anything is connected onward: its owner decides what to
// do with the destination (see the README's trust model).
#ifndef LINK_SOCKS5_H
#define LINK_SOCKS5_H

#include "CoreConfig.h"
#include "link/stream/LinkTCP.h"

#define SOCKS5_VERSION 0x05
#define SOCKS5_METHOD_NONE 0x00
#define SOCKS5_METHOD_PRIVATE 0x80
#define SOCKS5_METHOD_REFUSED 0xFF
#define SOCKS5_CMD_CONNECT 0x01
#define SOCKS5_ATYP_IPV4 0x01
#define SOCKS5_ATYP_DOMAIN 0x03
#define SOCKS5_ATYP_IPV6 0x04
#define SOCKS5_REP_SUCCEEDED 0x00
#define SOCKS5_REP_FAILURE 0x01
#define SOCKS5_REP_CMD_UNSUPPORTED 0x07
#define SOCKS5_REP_ATYP_UNSUPPORTED 0x08

// The destination a server link keeps: 4 or 16 address bytes, or a name of at most 128
// bytes, zero-filled.
#define SOCKS5_DST_ADDR_LEN 129
#define SOCKS5_MAX_NAME_LEN 128
#define SOCKS5_REQUEST_BUF_LEN 133
#define SOCKS5_REQUEST_MIN_LEN 22
#define SOCKS5_REPLY_LEN 10
// The proxy's reply may take this many receive time-outs (it connects onward first).
#define SOCKS5_REPLY_WAIT_FACTOR 10
// m_dwCommand of a server link.
#define SOCKS5_SERVER_COMMAND 0xFFFFFFFE

namespace Kavrin {

class CLinkTCPSocks5 : public CLinkTCP {
public:
    // The proxy entry of that identifier is copied now (0..31; another leaves it empty).
    explicit CLinkTCPSocks5(BYTE byProxyID);
    ~CLinkTCPSocks5() override;

    BOOL DoConnect() override;
    // The greeting into pBuf (at least 4 bytes); its length.
    virtual DWORD BuildGreeting(BYTE* pBuf);
    // The CONNECT request into pBuf; FALSE for a buffer below 22 bytes or an address
    // that cannot be converted.
    virtual BOOL BuildRequest(BYTE* pBuf, DWORD dwSize, DWORD* pLen);

    BYTE GetSelectedMethod() const { return m_bySelectedMethod; }

private:
    BOOL ConnectProxy();
    BOOL SendGreeting();
    BOOL SendRequest();
    BOOL ReadReply();

    BYTE m_bySelectedMethod;
    BYTE m_byOfferedMethod;
    // The proxy entry, copied at construction; kept apart so that every link of the
    // pool is not as large as this one (NULL when no block was had).
    CORE_PROXY_PARAM* m_pProxy;
};

class CLinkTCPSocks5Server : public CLinkTCP {
public:
    CLinkTCPSocks5Server();
    ~CLinkTCPSocks5Server() override;

    // Server mode 1 only; negotiates before it returns. A failed start leaves the socket
    // open, with its owner.
    BOOL Start(const LINK_CONNECT_COND* pCond) override;
    BOOL OpenLink() override;
    BOOL DoConnect() override;
    BOOL GetProxyLinkDstAddr(BYTE* pAddr, WORD* pPort) override;

    BYTE GetSelectedMethod() const { return m_bySelectedMethod; }

private:
    BOOL ReadGreeting();
    BOOL SelectMethod(const BYTE* pMethods, DWORD dwCount);
    BOOL SendMethod(BYTE byMethod);
    BOOL Authenticate();
    BOOL ReadRequest();
    BOOL SendReply(BYTE byRep);

    // SOCKS5_DST_ADDR_LEN bytes once a request was read, NULL before.
    BYTE* m_pDstAddr;
    WORD m_wDstPort;  // network order, as received
    BYTE m_bySelectedMethod;
};

}  // namespace Kavrin

#endif
