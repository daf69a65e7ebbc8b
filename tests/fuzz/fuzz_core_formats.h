// One input of the fuzz targets of the MQTT stream parser, the log-switch file reader
// and the XML and JSON document wrappers, and of the corpus replay. A reading that
// breaks its contract aborts.
#ifndef FUZZ_CORE_FORMATS_H
#define FUZZ_CORE_FORMATS_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "JsonParser.h"
#include "alarm/LogSwitchFile.h"
#include "kavrin/XmlBase.h"
#include "link/mqtt/MqttParser.h"

namespace fuzz_core {

using Kavrin::CJsonParser;
using Kavrin::CMqttParser;
using Kavrin::CXmlBase;
using Kavrin::MqttFrameNode;

using fuzz_support::Require;

// ---- MQTT byte stream -----------------------------------------------------------

// The largest frame once connected is kept small here: a frame buffer is as large
// as the frame, and a fuzz run makes millions of them.
constexpr DWORD kFuzzMaxFrameLen = 256u * 1024u;

// What one frame looked like to the session: its type, size and located fields.
struct FrameSeen {
    BYTE byType;
    DWORD dwLen;
    DWORD dwFields[6];
    bool operator==(const FrameSeen& o) const
    {
        return byType == o.byType && dwLen == o.dwLen && memcmp(dwFields, o.dwFields, sizeof(dwFields)) == 0;
    }
};

inline void CheckField(const MqttFrameNode& node, DWORD dwOffset, DWORD dwLen)
{
    if (dwLen == 0) return;
    Require((uint64_t)dwOffset + dwLen <= node.pBuffer->GetDataLen(), "field inside its frame");
}

// The stream as a session takes it: until a CONNECT is accepted frames are small and
// taken one at a time, then every frame is parsed by its type. The frames seen, up
// to the first the session would refuse. *pbCutShort tells that the parser refused a
// header: the session then drops the frames completed in the same read.
inline std::vector<FrameSeen> RunSession(const uint8_t* pData, size_t nSize, const std::vector<size_t>& cuts,
                                         bool* pbCutShort)
{
    *pbCutShort = false;
    CMqttParser parser;
    std::vector<FrameSeen> seen;
    bool bConnected = false;
    size_t nPos = 0;
    for (size_t k = 0; k <= cuts.size(); k++) {
        const size_t nEnd = k < cuts.size() ? cuts[k] : nSize;
        while (nPos < nEnd) {
            parser.SetMaxFrameLen(bConnected ? kFuzzMaxFrameLen : MQTT_MAX_FRAME_BEFORE_CONNECT);
            DWORD dwUsed = 0;
            if (!parser.ParseByteStreamEx(pData + nPos, (DWORD)(nEnd - nPos), &dwUsed, bConnected ? FALSE : TRUE)) {
                *pbCutShort = true;
                return seen;
            }
            Require(dwUsed <= nEnd - nPos, "bytes consumed");
            nPos += dwUsed;
            while (parser.GetFrameCount() > 0) {
                MqttFrameNode node;
                memset(&node, 0, sizeof(node));
                parser.GetFrame(&node);
                if (node.pBuffer == nullptr) continue;
                bool bOk;
                if (!bConnected) {
                    bOk = node.GetMsgType() == MQTT_MSG_CONNECT && parser.CheckProtocolName(&node) == 1 &&
                          parser.ParserConnectData(&node) == 0;
                    if (bOk) {
                        char szId[MQTT_MAX_ID_LEN + 1];
                        parser.GetClientId(&node, szId, MQTT_MAX_ID_LEN);
                        parser.GetUserName(&node, szId, MQTT_MAX_ID_LEN);
                    }
                } else {
                    bOk = parser.ParsePackage(&node) != FALSE;
                }
                if (bOk) {
                    CheckField(node, node.dwFirstOffset, node.dwFirstLen);
                    CheckField(node, node.dwSecondOffset, node.dwSecondLen);
                    CheckField(node, node.dwThirdOffset, node.dwThirdLen);
                    seen.push_back({node.GetMsgType(),
                                    node.pBuffer->GetDataLen(),
                                    {node.dwFirstOffset, node.dwFirstLen, node.dwSecondOffset, node.dwSecondLen,
                                     node.dwThirdOffset, node.dwThirdLen}});
                }
                delete node.pBuffer;
                if (!bOk) return seen;
                bConnected = true;
            }
        }
    }
    return seen;
}

// The first byte chooses where the rest is cut; the frames must not depend on it,
// except that a refused header also drops what was completed in the same read.
inline void MqttStreamOnce(const uint8_t* pData, size_t nSize)
{
    if (nSize == 0) return;
    uint32_t uSeed = pData[0] * 2654435761u + 1;
    const uint8_t* pStream = pData + 1;
    const size_t nStream = nSize - 1;
    std::vector<size_t> cuts;
    for (size_t nAt = 0; nAt < nStream;) {
        uSeed = uSeed * 1103515245u + 12345u;
        nAt += 1 + (uSeed >> 16) % 64;
        if (nAt < nStream) cuts.push_back(nAt);
    }
    bool bWholeShort = false, bSplitShort = false;
    const std::vector<FrameSeen> whole = RunSession(pStream, nStream, {}, &bWholeShort);
    const std::vector<FrameSeen> split = RunSession(pStream, nStream, cuts, &bSplitShort);
    if (!bWholeShort && !bSplitShort) {
        Require(whole == split, "the frames do not depend on how the stream was cut");
    } else {
        const std::vector<FrameSeen>& shorter = whole.size() <= split.size() ? whole : split;
        const std::vector<FrameSeen>& longer = whole.size() <= split.size() ? split : whole;
        Require(std::equal(shorter.begin(), shorter.end(), longer.begin()), "the same frames, up to the refusal");
    }
}

// ---- log-switch file ------------------------------------------------------------

inline void LogSwitchOnce(const uint8_t* pData, size_t nSize)
{
    static const std::string strPath = "/tmp/fuzz-log-switch-" + std::to_string(getpid()) + ".xml";
    FILE* pFile = fopen(strPath.c_str(), "wb");
    Require(pFile != nullptr, "temporary file");
    if (nSize != 0) fwrite(pData, 1, nSize, pFile);
    fclose(pFile);
    LOG_SWITCH_CFG struCfg;
    memset(&struCfg, 0xA5, sizeof(struCfg));
    const BOOL bRead = PUB_CheckLogSwitchFile("AMSLog", "AMSPerfmMonitor", strPath.c_str(), &struCfg);
    if (bRead)
        Require(memchr(struCfg.szLogDirectory, 0, sizeof(struCfg.szLogDirectory)) != nullptr, "directory terminated");
    Require(struCfg.bMonitorSection == 0 || struCfg.bMonitorSection == 1, "monitor flag");
    unlink(strPath.c_str());
}

// ---- XML document ----------------------------------------------------------------

// Visits every element below the cursor's level (iteratively, in document order),
// reading what a reader reads; the number of elements seen.
inline size_t WalkXml(CXmlBase& xml)
{
    size_t nSeen = 0;
    int32_t iDepth = 0;
    bool bHere = xml.ResetRoot();
    while (bHere) {
        ++nSeen;
        Require(xml.GetTagName() != nullptr, "tag name");
        (void)xml.GetData();
        (void)xml.GetFirstAttrib();
        (void)xml.GetAttrib("a");
        if (xml.IntoElem()) {
            ++iDepth;
            continue;
        }
        while (!xml.NextElem()) {
            if (iDepth == 0 || !xml.OutOfElem()) return nSeen;
            --iDepth;
        }
    }
    return nSeen;
}

inline void XmlOnce(const uint8_t* pData, size_t nSize)
{
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    for (DWORD dwEncoding = XML_ENCODING_DETECT; dwEncoding <= XML_ENCODING_LEGACY; dwEncoding++) {
        CXmlBase xml;
        if (xml.ParseWithEncoding(strText.c_str(), dwEncoding) == nullptr) continue;
        const size_t nElements = WalkXml(xml);
        // A copy holds the same tree, and prints the same text.
        CXmlBase copy(xml);
        Require(WalkXml(copy) == nElements, "a copy has the same elements");
        std::vector<char> one(strText.size() * 8 + 4096), two(one.size());
        DWORD dwOne = (DWORD)one.size(), dwTwo = (DWORD)two.size();
        const bool bOne = xml.PrintDocToBuffer(one.data(), dwOne, &dwOne);
        const bool bTwo = copy.PrintDocToBuffer(two.data(), dwTwo, &dwTwo);
        Require(bOne == bTwo && (!bOne || (dwOne == dwTwo && memcmp(one.data(), two.data(), dwOne) == 0)),
                "a copy prints the same");
    }
}

// ---- JSON document ---------------------------------------------------------------

inline DWORD SameString(const char*, const char*, char*, DWORD, void*, DWORD) { return 0; }

// Doubles are read by the fast, not always correctly rounded path: their text may
// move in the last digit from one reading to the next.
inline bool HasDouble(const Kavrin::JSON_VALUE& v)
{
    if (v.IsDouble()) return true;
    if (v.IsArray()) {
        for (const auto& item : v.GetArray()) {
            if (HasDouble(item)) return true;
        }
    }
    if (v.IsObject()) {
        for (const auto& member : v.GetObject()) {
            if (HasDouble(member.value)) return true;
        }
    }
    return false;
}

inline void JsonOnce(const uint8_t* pData, size_t nSize)
{
    CJsonParser first;
    if (first.Parse(reinterpret_cast<const char*>(pData), (DWORD)nSize) != 1) return;
    (void)first.ConvertStrings(0, &SameString, nullptr);
    const char* pText = nullptr;
    DWORD dwLen = 0;
    if (first.GetJsonText(&pText, &dwLen) != 1) return;
    const std::string strOnce(pText, dwLen);
    // What the wrapper writes it reads again, and writes the same.
    CJsonParser second;
    Require(second.Parse(strOnce.data(), (DWORD)strOnce.size()) == 1, "written text parses");
    Require(second.GetJsonText(&pText, &dwLen) == 1, "written again");
    if (!HasDouble(second.GetDocument())) Require(std::string(pText, dwLen) == strOnce, "written alike");
}

}  // namespace fuzz_core

#endif
