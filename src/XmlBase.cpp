// XML document wrapper over TinyXML: cursor, prints into callers' buffers and
// typed transfers. Device documents are untrusted: every text is parsed from a
// zero-padded copy whose nesting was bounded first.
#include "XmlBasePrivate.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// ---- nesting pre-scan --------------------------------------------------------
//
// TinyXML parses an element by recursion, one level of the C stack per level of
// the tree, so a device can exhaust an alarm thread's stack with a deeply nested
// document. The scan walks the text the way the parser will, with the parser's
// own lexical routines and leaf-node parsers, but keeps element nesting in a
// counter. Only the element parser and its content loop are rewritten here; the
// scan agrees with the parser wherever the parser succeeds, and past a point
// where the parser fails its answer no longer matters.

namespace {

// The library's protected lexical helpers.
class CXmlLexer : public TiXmlBase {
public:
    using TiXmlBase::IsAlpha;
    using TiXmlBase::IsAlphaNum;
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
};

// What Identify sees at a position. XML_NODE_NONE means that no markup starts there, which ends
// the top-level loop of Run; in element content it cannot come up, because Identify is asked there
// only at a '<'.
enum XML_NODE_KIND {
    XML_NODE_NONE,
    XML_NODE_DECL,
    XML_NODE_COMMENT,
    XML_NODE_CDATA,
    XML_NODE_UNKNOWN,
    XML_NODE_ELEMENT
};

// One object serves one scan: the depth, the maximum and the counts start at zero with the object
// and Run does not reset them, so a second Run would add to the first one's figures.
class CXmlDepthScan {
public:
    // iLimit bounds the nesting; iMaxAttributes and iMaxElements the attributes of one
    // element and the elements of the document, iMaxDocAttributes the attributes of the
    // document. Past any bound the scan stops.
    CXmlDepthScan(int32_t iLimit, int32_t iMaxAttributes, int32_t iMaxElements, int32_t iMaxDocAttributes = INT32_MAX)
        : m_iLimit(iLimit),
          m_iMaxAttributes(iMaxAttributes),
          m_iMaxElements(iMaxElements),
          m_iMaxDocAttributes(iMaxDocAttributes),
          m_text(""),
          m_cdata("")
    {
        // The text parser takes the CDATA syntax when this flag is set. A second text object
        // carries it, so that m_text stays a plain text parser throughout the scan.
        m_cdata.SetCDATA(true);
    }

    // A bound other than the nesting was passed.
    bool CountOver() const { return m_bCountOver; }

    // Returns the deepest nesting reached: "<a><b/></a>" gives 2, and a NULL or empty text gives
    // 0. When the nesting bound stops the scan the result is m_iLimit + 1. Where the text is
    // malformed the result covers the part before that point.
    int32_t Run(const char* p, TiXmlEncoding enc)
    {
        if (p == nullptr || *p == 0) return 0;
        if (enc == TIXML_ENCODING_UNKNOWN) {
            const unsigned char* pU = (const unsigned char*)p;
            // The byte order mark is recognised here but not stepped over; with the encoding set
            // to UTF-8, SkipWhiteSpace below passes over it.
            if (pU[0] == 0xEF && pU[1] == 0xBB && pU[2] == 0xBF) enc = TIXML_ENCODING_UTF8;
        }
        p = CXmlLexer::SkipWhiteSpace(p, enc);
        while (p != nullptr && *p != 0) {
            const XML_NODE_KIND kind = Identify(p, enc);
            if (kind == XML_NODE_NONE) break;
            p = (kind == XML_NODE_ELEMENT) ? Element(p, enc) : Leaf(kind, p, enc);
            // Tested before anything else is parsed, so a text past a bound costs no more work
            // than reaching that bound.
            if (m_iMax > m_iLimit || m_bCountOver) break;
            // The first top-level declaration fixes an undetected encoding.
            if (enc == TIXML_ENCODING_UNKNOWN && kind == XML_NODE_DECL) {
                const char* pszEnc = m_decl.Encoding();
                // The comparison ignores case, so "utf-8" counts as UTF-8. A declaration without
                // an encoding is taken as UTF-8 too, and any other name selects the single-byte
                // rules. The choice must match the parser's, because name characters and white
                // space are judged by it from here on.
                if (*pszEnc == 0 || CXmlLexer::StringEqual(pszEnc, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
                    CXmlLexer::StringEqual(pszEnc, "UTF8", true, TIXML_ENCODING_UNKNOWN)) {
                    enc = TIXML_ENCODING_UTF8;
                } else {
                    enc = TIXML_ENCODING_LEGACY;
                }
            }
            p = CXmlLexer::SkipWhiteSpace(p, enc);
        }
        return m_iMax;
    }

private:
    // The order of the tests matters: "<!--" and "<![CDATA[" both begin with "<!", so the general
    // form has to come after them. A '<' followed by anything that cannot start a name ends up as
    // an unknown node.
    static XML_NODE_KIND Identify(const char* p, TiXmlEncoding enc)
    {
        p = CXmlLexer::SkipWhiteSpace(p, enc);
        if (p == nullptr || *p != '<') return XML_NODE_NONE;
        if (CXmlLexer::StringEqual(p, "<?xml", true, enc)) return XML_NODE_DECL;
        if (CXmlLexer::StringEqual(p, "<!--", false, enc)) return XML_NODE_COMMENT;
        if (CXmlLexer::StringEqual(p, "<![CDATA[", false, enc)) return XML_NODE_CDATA;
        if (CXmlLexer::StringEqual(p, "<!", false, enc)) return XML_NODE_UNKNOWN;
        if (CXmlLexer::IsAlpha((unsigned char)p[1], enc) || p[1] == '_') return XML_NODE_ELEMENT;
        return XML_NODE_UNKNOWN;
    }

    // Steps over one node that holds no child elements and returns the position after it. The
    // library's own parse routine does the work on a member object, so the position agrees with
    // the real parse; elements must not come here, since their parser recurses.
    const char* Leaf(XML_NODE_KIND kind, const char* p, TiXmlEncoding enc)
    {
        switch (kind) {
        case XML_NODE_DECL: return m_decl.Parse(p, nullptr, enc);
        case XML_NODE_COMMENT: return m_comment.Parse(p, nullptr, enc);
        case XML_NODE_CDATA: return m_cdata.Parse(p, nullptr, enc);
        default: return m_unknown.Parse(p, nullptr, enc);
        }
    }

    // The start tag at p; the position after it, NULL where the parser fails.
    const char* StartTag(const char* p, TiXmlEncoding enc, bool* pbEmpty)
    {
        p = CXmlLexer::SkipWhiteSpace(p, enc);
        if (p == nullptr || *p != '<') return nullptr;
        p = CXmlLexer::SkipWhiteSpace(p + 1, enc);
        // The name is needed just to move past it; ReadName gives NULL where no valid name starts.
        p = CXmlLexer::ReadName(p, &m_name, enc);
        if (p == nullptr || *p == 0) return nullptr;
        // The parser looks every new attribute up among the element's earlier ones.
        int32_t iAttributes = 0;
        for (;;) {
            p = CXmlLexer::SkipWhiteSpace(p, enc);
            if (p == nullptr || *p == 0) return nullptr;
            if (*p == '/') {
                if (p[1] != '>') return nullptr;
                *pbEmpty = true;
                return p + 2;
            }
            if (*p == '>') {
                *pbEmpty = false;
                return p + 1;
            }
            // Counted before the attribute is parsed, so with a bound of 2 the third attribute
            // stops the scan. Without a bound the parser's lookups grow with the square of the
            // count: 1000 attributes in one element take 499500 comparisons. The NULL returned
            // looks like a syntax error; m_bCountOver tells the two apart.
            if (++iAttributes > m_iMaxAttributes || ++m_iAttributes > m_iMaxDocAttributes) {
                m_bCountOver = true;
                return nullptr;
            }
            // The same attribute object is overwritten each time. Nothing is collected, so
            // duplicate names are not noticed here.
            p = m_attr.Parse(p, nullptr, enc);
            if (p == nullptr || *p == 0) return nullptr;
        }
    }

    // The element at p with everything inside it, without recursion.
    const char* Element(const char* p, TiXmlEncoding enc)
    {
        // The element is finished when the depth is back at this value. For "<a><b/>x</a>" the
        // depth goes to 1 at a, to 2 at b and back to 1 as b is empty; the text is skipped, and
        // the end tag of a brings it to 0, the base.
        const int32_t iBase = m_iDepth;
        bool bOpen = true;  // p is at a start tag
        for (;;) {
            if (bOpen) {
                // The maximum is raised before the limit is tested, so that Run can return a value
                // above the limit and its caller can see that the limit was passed.
                if (++m_iDepth > m_iMax) m_iMax = m_iDepth;
                if (m_iDepth > m_iLimit) return nullptr;
                if (++m_iElements > m_iMaxElements) {
                    m_bCountOver = true;
                    return nullptr;
                }
                bool bEmpty = false;
                p = StartTag(p, enc, &bEmpty);
                if (p == nullptr) return nullptr;
                bOpen = false;
                if (bEmpty) {
                    // An empty element has no end tag, so it is closed at once. If it was the
                    // outermost one the work is done; otherwise the code below goes on with the
                    // content of its parent.
                    if (--m_iDepth == iBase) return p;
                }
            }
            // Content of the current element, up to its end tag or a child element.
            const char* pWithWhiteSpace = p;
            p = CXmlLexer::SkipWhiteSpace(p, enc);
            while (p != nullptr && *p != 0) {
                if (*p != '<') {
                    // With white space kept, a text node begins at the blanks before its first
                    // visible character, so parsing restarts from there. The switch is the
                    // library's global one, which SetCondenseWhiteSpace changes.
                    p = m_text.Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : pWithWhiteSpace, nullptr, enc);
                } else if (CXmlLexer::StringEqual(p, "</", false, enc)) {
                    break;
                } else {
                    const XML_NODE_KIND kind = Identify(p, enc);
                    // This is where the parser would call itself. Here p stays on the child's '<'
                    // and the outer loop opens the child, with the depth counter standing in for
                    // the call stack.
                    if (kind == XML_NODE_ELEMENT) {
                        bOpen = true;
                        break;
                    }
                    p = Leaf(kind, p, enc);
                }
                pWithWhiteSpace = p;
                p = CXmlLexer::SkipWhiteSpace(p, enc);
            }
            if (bOpen) continue;
            // The text ended inside an open element, which the parser rejects as well.
            if (p == nullptr || *p == 0) return nullptr;
            // End tag: the parser accepts only the element's own name here.
            p += 2;
            // The name is stepped over without comparing it: the names of the open elements are
            // not kept, and a wrong name is a point where the parser fails, after which the scan's
            // answer has no effect.
            while (*p != 0 && (CXmlLexer::IsAlphaNum((unsigned char)*p, enc) || *p == '_' || *p == '-' || *p == '.' ||
                               *p == ':')) {
                ++p;
            }
            p = CXmlLexer::SkipWhiteSpace(p, enc);
            if (p == nullptr || *p != '>') return nullptr;
            ++p;
            // Closing a nested element leaves p in its parent's content, and bOpen is still false,
            // so the next round goes on there without reading a start tag.
            if (--m_iDepth == iBase) return p;
        }
    }

    int32_t m_iLimit;
    int32_t m_iMaxAttributes;
    int32_t m_iMaxElements;
    int32_t m_iMaxDocAttributes;
    int32_t m_iAttributes = 0;  // of the whole document
    // Elements open at the current position. It returns to its starting value after each complete
    // top-level element, but not after a scan that broke off.
    int32_t m_iDepth = 0;
    int32_t m_iMax = 0;
    int32_t m_iElements = 0;
    // Set by the attribute and element bounds, not by the nesting bound, which shows as m_iMax >
    // m_iLimit.
    bool m_bCountOver = false;
    std::string m_name;
    // This and the node objects below are scratch space that each parse overwrites; none is ever
    // linked into a tree. Of their contents, Run reads just the encoding of m_decl.
    TiXmlAttribute m_attr;
    TiXmlComment m_comment;
    TiXmlUnknown m_unknown;
    TiXmlText m_text;
    TiXmlText m_cdata;
    TiXmlDeclaration m_decl;
};

bool IsElement(const TiXmlNode* pNode) { return pNode != nullptr && pNode->ToElement() != nullptr; }

}  // namespace

// With both counts at INT32_MAX only the nesting can stop the scan. The result is exact up to
// iLimit; iLimit + 1 means "deeper than that", so ten levels with a limit of 3 give 4.
int32_t Xml_NestingDepth(const char* pszText, DWORD dwEncoding, int32_t iLimit)
{
    CXmlDepthScan scan(iLimit, INT32_MAX, INT32_MAX);
    return scan.Run(pszText, (TiXmlEncoding)dwEncoding);
}

namespace {
// Atomic because limits may be changed while another thread parses. The two are stored one after
// the other, so a parse running at that moment can see the new value of one with the old value of
// the other.
std::atomic<int32_t> g_iMaxAttributes{XML_MAX_ATTRIBUTES_PER_ELEMENT};
std::atomic<int32_t> g_iMaxElements{XML_MAX_ELEMENTS_PER_DOCUMENT};

// Occurrences of c in the text, at most iLimit + 1.
int32_t CountChar(const char* pszText, char c, int32_t iLimit)
{
    int32_t iCount = 0;
    // Stopping one past the limit keeps the cost low while still letting the caller see that the
    // limit was passed: four matches with a limit of 2 give 3.
    for (const char* p = strchr(pszText, c); p != nullptr && iCount <= iLimit; p = strchr(p + 1, c)) ++iCount;
    return iCount;
}
}  // namespace

// Zero or a negative value puts that limit back to its default; the other limit is handled on its
// own.
void Xml_SetDocumentLimits(int32_t iMaxAttributes, int32_t iMaxElements)
{
    g_iMaxAttributes.store(iMaxAttributes > 0 ? iMaxAttributes : XML_MAX_ATTRIBUTES_PER_ELEMENT);
    g_iMaxElements.store(iMaxElements > 0 ? iMaxElements : XML_MAX_ELEMENTS_PER_DOCUMENT);
}

int32_t Xml_MaxAttributes() { return g_iMaxAttributes.load(); }

int32_t Xml_MaxElements() { return g_iMaxElements.load(); }

// Decides in two stages whether a text may go to the recursive parser: cheap character counts
// first, the full scan when they are not enough. A malformed text can pass, since the scan stops
// at the error without passing a bound; the parser then reports the error.
bool Xml_WithinBounds(const char* pszText, DWORD dwEncoding)
{
    // Read once, so the quick counts and the scan below judge by the same limits even if these are
    // changed meanwhile.
    const int32_t iMaxAttributes = g_iMaxAttributes.load();
    const int32_t iMaxElements = g_iMaxElements.load();
    // Counts of start tags and of '=' bound the nesting, the elements and the
    // attributes of any element from above: a text under all three needs no scan.
    const int32_t iStartLimit = iMaxElements > XML_MAX_NESTING_DEPTH ? iMaxElements : XML_MAX_NESTING_DEPTH;
    // Counting up to the larger of the two limits leaves the count usable for both comparisons
    // below.
    const int32_t iStarts = Xml_ElementStarts(pszText, iStartLimit);
    // One count of '=' stands in for two bounds, per element and per document, so the smaller
    // applies.
    const int32_t iEqualsLimit =
        iMaxAttributes < XML_MAX_ATTRIBUTES_PER_DOCUMENT ? iMaxAttributes : XML_MAX_ATTRIBUTES_PER_DOCUMENT;
    // The counts may come out too high, for instance from "<b" inside a comment or '=' in a text,
    // but not too low. Too high just leads to the scan; too low would let a text through
    // unexamined.
    if (iStarts <= XML_MAX_NESTING_DEPTH && iStarts <= iMaxElements &&
        CountChar(pszText, '=', iEqualsLimit) <= iEqualsLimit) {
        return true;
    }
    CXmlDepthScan scan(XML_MAX_NESTING_DEPTH, iMaxAttributes, iMaxElements, XML_MAX_ATTRIBUTES_PER_DOCUMENT);
    return scan.Run(pszText, (TiXmlEncoding)dwEncoding) <= XML_MAX_NESTING_DEPTH && !scan.CountOver();
}

// Counts each '<' followed by a character that can start a name, up to iLimit + 1. "<a><b/></a>"
// gives 2, because the '/' of an end tag does not qualify.
int32_t Xml_ElementStarts(const char* pszText, int32_t iLimit)
{
    int32_t iCount = 0;
    for (const char* p = strchr(pszText, '<'); p != nullptr; p = strchr(p + 1, '<')) {
        const unsigned char c = (unsigned char)p[1];
        // The document's encoding is not settled at this stage, so a character that starts a name
        // under any of the three readings is counted.
        if (c == '_' || CXmlLexer::IsAlpha(c, TIXML_ENCODING_UNKNOWN) || CXmlLexer::IsAlpha(c, TIXML_ENCODING_UTF8) ||
            CXmlLexer::IsAlpha(c, TIXML_ENCODING_LEGACY)) {
            if (++iCount > iLimit) break;
        }
    }
    return iCount;
}

// ---- private part --------------------------------------------------------------

CXmlBasePrivate::CXmlBasePrivate() : m_pTree(new (std::nothrow) XML_TREE), m_pCurElem(nullptr)
{
    if (m_pTree != nullptr) {
        // No row and column bookkeeping while parsing: nothing reads them.
        m_pTree->doc.SetTabSize(0);
        // The same format is set in ResetPrinter and PrintCurElemToBuffer; the three must stay
        // alike for the prints to match in length and layout.
        m_pTree->printer.SetIndent("    ");
        m_pTree->printer.SetLineBreak("\n");
    }
}

CXmlBasePrivate::~CXmlBasePrivate()
{
    m_pCurElem = nullptr;
    delete m_pTree;
    m_pTree = nullptr;
}

namespace {

// Gives an object that passed its resource check, or NULL. Exceptions go through to the
// constructors, which catch them.
CXmlBasePrivate* NewPrivate()
{
    CXmlBasePrivate* pPrivate = new (CoreBase_GetMemPoolIndex(COREBASE_MEMPOOL_XML)) CXmlBasePrivate();
    if (pPrivate != nullptr && !pPrivate->CheckResource()) {
        delete pPrivate;
        pPrivate = nullptr;
    }
    return pPrivate;
}

// Empties the printer's text before a print that uses it.
void ResetPrinter(TiXmlPrinter& printer)
{
    // Assigning a new printer discards the collected text together with the format, so the format
    // is set again. Any pointer into the earlier text is dead after this.
    printer = TiXmlPrinter();
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
}

// Replaces pDst's document with a copy of pSrc's; the root becomes current.
// A copy that fails halfway leaves an empty document.
void CopyDocument(CXmlBasePrivate* pDst, const CXmlBasePrivate* pSrc)
{
    // The assignment destroys the old nodes, so the cursor is dropped first and cannot point at a
    // freed element, not even when the copy throws.
    pDst->m_pCurElem = nullptr;
    try {
        pDst->m_pTree->doc = pSrc->m_pTree->doc;
    } catch (...) {
        pDst->m_pTree->doc.Clear();
    }
    pDst->m_pCurElem = pDst->m_pTree->doc.RootElement();
}

// A text or attribute value holding a zero byte. The text parsed has none, so one
// came from a reference to character zero, which XML forbids: every C-string
// reader and copy of the document would cut the value there.
bool HoldsZeroCharacter(const TiXmlNode* pRoot)
{
    const TiXmlNode* pNode = pRoot->FirstChild();
    while (pNode != nullptr) {
        if (const TiXmlElement* pElem = pNode->ToElement()) {
            for (const TiXmlAttribute* pAttr = pElem->FirstAttribute(); pAttr != nullptr; pAttr = pAttr->Next()) {
                // The search has to go over the whole string object: for "a&#0;b" the value holds
                // three characters, while a C-string function would see the length 1.
                if (pAttr->ValueStr().find('\0') != std::string::npos) return true;
            }
        } else if (pNode->ToText() != nullptr && pNode->ValueStr().find('\0') != std::string::npos) {
            return true;
        }
        // Depth first, without recursion: the tree may be as deep as the nesting bound.
        if (pNode->FirstChild() != nullptr) {
            pNode = pNode->FirstChild();
            continue;
        }
        while (pNode != pRoot && pNode->NextSibling() == nullptr) pNode = pNode->Parent();
        // Takes the next sibling of the node the climb stopped at. In "<r><a><b/></a><c/></r>" the
        // climb from b stops at a and goes on with c; from c it goes through r to the document
        // itself, which ends the walk.
        pNode = pNode == pRoot ? nullptr : pNode->NextSibling();
    }
    return false;
}

// Parses buf, which ends in XML_TEXT_PADDING zero bytes, into the object's
// emptied document. The position after the parsed text, NULL on failure.
const char* ParseText(CXmlBasePrivate* pPrivate, const char* pBuf, DWORD dwEncoding)
{
    TiXmlDocument& doc = pPrivate->m_pTree->doc;
    try {
        // Has to come before doc.Parse, whose recursion and attribute lookups are what the bounds
        // limit.
        if (!Xml_WithinBounds(pBuf, dwEncoding)) return nullptr;
        const char* pEnd = doc.Parse(pBuf, nullptr, (TiXmlEncoding)dwEncoding);
        // Set before the error test: after a syntax error the caller gets NULL, but whatever was
        // parsed up to there stays in the document, with the cursor on its root if there is one.
        pPrivate->m_pCurElem = doc.RootElement();
        if (doc.Error()) return nullptr;
        if (HoldsZeroCharacter(&doc)) {
            pPrivate->m_pCurElem = nullptr;
            doc.Clear();
            return nullptr;
        }
        // The library answers NULL as well when the document runs to the text's end.
        return pEnd != nullptr ? pEnd : pBuf + strlen(pBuf);
    } catch (...) {
        // An exception can leave a half-built tree, so the object goes back to the empty state.
        pPrivate->m_pCurElem = nullptr;
        doc.Clear();
        return nullptr;
    }
}

}  // namespace

// ---- construction ---------------------------------------------------------------

CXmlBase::CXmlBase() : m_pPrivate(nullptr)
{
    // No exception leaves the constructor. A failure leaves an object without a private part,
    // which is why the methods test m_pPrivate before using it.
    try {
        m_pPrivate = NewPrivate();
    } catch (...) {
        m_pPrivate = nullptr;
    }
    if (m_pPrivate == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CXmlBase::CXmlBase, new CXmlBasePrivate exception!! m_pPrivate[0x%X]",
                        P32(m_pPrivate));
        // A constructor has no result, so the last error tells the caller about the failure.
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
}

CXmlBase::CXmlBase(const CXmlBase& src) : m_pPrivate(nullptr)
{
    try {
        m_pPrivate = NewPrivate();
    } catch (...) {
        m_pPrivate = nullptr;
    }
    // A source without a private part gives an empty copy.
    if (m_pPrivate != nullptr && src.m_pPrivate != nullptr) CopyDocument(m_pPrivate, src.m_pPrivate);
}

CXmlBase& CXmlBase::operator=(const CXmlBase& src)
{
    // Copying a document onto itself would clear the nodes about to be copied. An object without a
    // private part stays as it is, since there is nowhere to put the copy.
    if (this == &src || m_pPrivate == nullptr) return *this;
    if (src.m_pPrivate == nullptr) {
        m_pPrivate->m_pCurElem = nullptr;
        m_pPrivate->m_pTree->doc.Clear();
        return *this;
    }
    CopyDocument(m_pPrivate, src.m_pPrivate);
    return *this;
}

CXmlBase::~CXmlBase()
{
    if (m_pPrivate != nullptr) {
        m_pPrivate->m_pCurElem = nullptr;
        delete m_pPrivate;
        m_pPrivate = nullptr;
    }
}

// ---- parsing and files -------------------------------------------------------------

const char* CXmlBase::Parse(const char* pszXml) { return ParseWithEncoding(pszXml, XML_ENCODING_DETECT); }

// Returns the position in the caller's own text at which parsing stopped, or NULL on failure.
// Pointers obtained earlier from GetData, GetAttrib or GetTagName are invalid after the call,
// whatever its result.
const char* CXmlBase::ParseWithEncoding(const char* pszXml, DWORD dwEncoding)
{
    if (m_pPrivate == nullptr) return nullptr;
    m_pPrivate->m_pCurElem = nullptr;
    // The old document goes before the arguments are checked, so a NULL text or a bad encoding
    // also leaves the object empty.
    m_pPrivate->m_pTree->doc.Clear();
    if (pszXml == nullptr) return nullptr;
    if (dwEncoding > XML_ENCODING_LEGACY) {
        Utils_Assert();
        return nullptr;
    }
    const size_t len = strlen(pszXml);
    // The allocation takes a DWORD; without this test the sum of length and padding could wrap
    // round to a small buffer that the copy below would overrun.
    if (len > 0xFFFFFFFFu - XML_TEXT_PADDING) return nullptr;
    char* pBuf = (char*)CoreBase_NewArray((DWORD)(len + XML_TEXT_PADDING));
    if (pBuf == nullptr) return nullptr;
    memcpy(pBuf, pszXml, len);
    // The library's lexical routines look at the bytes after the current one, for instance for a
    // three-byte mark. The zeros keep such reads inside the buffer at the end of the text.
    memset(pBuf + len, 0, XML_TEXT_PADDING);
    const char* pEnd = ParseText(m_pPrivate, pBuf, dwEncoding);
    const char* pResult = nullptr;
    if (pEnd != nullptr) {
        // The parser may have stepped into the padding; that is the text's end.
        const size_t offset = (size_t)(pEnd - pBuf);
        // Carries the position over from the copy to the caller's text: for "<a/>xyz" parsing
        // stops at offset 4, so the result is pszXml + 4.
        pResult = pszXml + (offset < len ? offset : len);
    }
    // The tree keeps its own strings, so the copy is no longer needed.
    CoreBase_DelArray(pBuf);
    return pResult;
}

bool CXmlBase::LoadFile(const char* pszPath)
{
    if (m_pPrivate == nullptr) return false;
    m_pPrivate->m_pCurElem = nullptr;
    m_pPrivate->m_pTree->doc.Clear();
    if (pszPath == nullptr) return false;
    // Binary mode, so that the size from ftell equals the number of bytes read, which is checked
    // below, and the line ends arrive unchanged.
    FILE* fp = fopen(pszPath, "rb");
    if (fp == nullptr) return false;
    // A failed seek leaves -1, which the size test below turns away along with an empty file.
    long lSize = -1;
    if (fseek(fp, 0, SEEK_END) == 0) lSize = ftell(fp);
    if (lSize <= 0 || (unsigned long)lSize > 0xFFFFFFFFul - XML_TEXT_PADDING || fseek(fp, 0, SEEK_SET) != 0) {
        fclose(fp);
        return false;
    }
    char* pBuf = (char*)CoreBase_NewArray((DWORD)lSize + XML_TEXT_PADDING);
    if (pBuf == nullptr) {
        fclose(fp);
        return false;
    }
    const size_t got = fread(pBuf, 1, (size_t)lSize, fp);
    fclose(fp);
    bool bOk = false;
    if (got == (size_t)lSize) {
        memset(pBuf + got, 0, XML_TEXT_PADDING);
        // Line ends become "\n" (CR LF and a lone CR), as the library's own file
        // reader does; the text ends at its first zero byte.
        char* q = pBuf;
        // Works in place: the write position cannot overtake the read position, as each step
        // writes one byte and reads one or two. "a\r\n\rb" becomes "a\n\nb". The padding set above
        // guarantees the zero that ends the loop.
        for (const char* p = pBuf; *p != 0;) {
            if (*p == '\r') {
                *q++ = '\n';
                if (*++p == '\n') ++p;
            } else {
                *q++ = *p++;
            }
        }
        // Clears what the shortened text left behind: if 10 bytes shrink to 8, the last 2 are
        // zeroed with the padding. Otherwise old bytes would follow the text, and it would not end
        // where it should.
        memset(q, 0, (size_t)(pBuf + got - q) + XML_TEXT_PADDING);
        bOk = ParseText(m_pPrivate, pBuf, XML_ENCODING_DETECT) != nullptr;
    }
    CoreBase_DelArray(pBuf);
    return bOk;
}

bool CXmlBase::SaveFile(const char* pszPath)
{
    if (m_pPrivate == nullptr || pszPath == nullptr) return false;
    try {
        return m_pPrivate->m_pTree->doc.SaveFile(pszPath);
    } catch (...) {
        return false;
    }
}

// ---- building ----------------------------------------------------------------------

void CXmlBase::CreateDeclaration(const char* pszVersion, const char* pszEncoding)
{
    if (m_pPrivate == nullptr) return;
    try {
        TiXmlDeclaration* pDecl =
            new (std::nothrow) TiXmlDeclaration(pszVersion ? pszVersion : "", pszEncoding ? pszEncoding : "", "");
        // Nodes are appended at the end, so this has to be called before CreateRoot for the
        // declaration to stand first. The document owns the node from here on.
        if (pDecl != nullptr) m_pPrivate->m_pTree->doc.LinkEndChild(pDecl);
    } catch (...) {}
}

void CXmlBase::CreateRoot(const char* pszName)
{
    if (m_pPrivate == nullptr || pszName == nullptr) return;
    try {
        TiXmlElement* pElem = new (std::nothrow) TiXmlElement(pszName);
        if (pElem == nullptr) return;
        m_pPrivate->m_pTree->doc.LinkEndChild(pElem);
        // RootElement gives the first top-level element. After a second CreateRoot the new element
        // is in the document, but the cursor is on the first one.
        m_pPrivate->m_pCurElem = m_pPrivate->m_pTree->doc.RootElement();
    } catch (...) {}
}

bool CXmlBase::AddChildElem(const char* pszName)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr || pszName == nullptr) return false;
    try {
        TiXmlElement* pElem = new (std::nothrow) TiXmlElement(pszName);
        if (pElem == nullptr) return false;
        m_pPrivate->m_pCurElem->LinkEndChild(pElem);
        // The new element becomes current, so two calls in a row nest: "a" then "b" puts b inside
        // a. Call OutOfElem in between to make them siblings.
        m_pPrivate->m_pCurElem = pElem;
        return true;
    } catch (...) {
        return false;
    }
}

// The text is stored as given and escaped on printing, so callers pass "a<b" and not "a&lt;b".
bool CXmlBase::AddChildElem(const char* pszName, const char* pszData)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr || pszName == nullptr || pszData == nullptr) {
        return false;
    }
    TiXmlElement* pElem = nullptr;
    try {
        pElem = new (std::nothrow) TiXmlElement(pszName);
        if (pElem == nullptr) return false;
        m_pPrivate->m_pCurElem->LinkEndChild(pElem);
    } catch (...) {
        return false;
    }
    // From here the element stays appended; without its text the cursor stays.
    try {
        TiXmlText* pText = new (std::nothrow) TiXmlText(pszData);
        if (pText == nullptr) return false;
        pElem->LinkEndChild(pText);
    } catch (...) {
        return false;
    }
    m_pPrivate->m_pCurElem = pElem;
    return true;
}

bool CXmlBase::AddChildElem(const CXmlBase& src)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr || src.m_pPrivate == nullptr ||
        src.m_pPrivate->m_pCurElem == nullptr) {
        return false;
    }
    try {
        // The clone is complete before it is linked, so src may be this very object: the current
        // element then gets a copy of itself as its last child.
        TiXmlNode* pCopy = src.m_pPrivate->m_pCurElem->Clone();
        if (pCopy == nullptr) return false;
        m_pPrivate->m_pCurElem->LinkEndChild(pCopy);
        m_pPrivate->m_pCurElem = pCopy->ToElement();
        return true;
    } catch (...) {
        return false;
    }
}

// ---- cursor ----------------------------------------------------------------------

bool CXmlBase::FindElem(const char* pszName)
{
    if (m_pPrivate == nullptr || pszName == nullptr) return false;
    // A cursor that has left the tree, as after OutOfElem on the root, restarts at the root and
    // stays there even if the search fails.
    if (m_pPrivate->m_pCurElem == nullptr) m_pPrivate->m_pCurElem = m_pPrivate->m_pTree->doc.RootElement();
    TiXmlElement* pStart = m_pPrivate->m_pCurElem;
    // Looks at the current element first and then forward among its siblings, without going back
    // or down. With a, b, c and the cursor on b, "c" is found and "a" is not. A repeated call
    // finds the same element again, so step on with NextElem to reach the next match.
    for (TiXmlElement* pElem = pStart; pElem != nullptr; pElem = pElem->NextSiblingElement()) {
        if (strcmp(pElem->Value(), pszName) == 0) {
            m_pPrivate->m_pCurElem = pElem;
            return true;
        }
    }
    m_pPrivate->m_pCurElem = pStart;
    return false;
}

bool CXmlBase::FindElemFromFirst(const char* pszName)
{
    if (m_pPrivate == nullptr || pszName == nullptr) return false;
    if (m_pPrivate->m_pCurElem == nullptr) m_pPrivate->m_pCurElem = m_pPrivate->m_pTree->doc.RootElement();
    TiXmlElement* pCalled = m_pPrivate->m_pCurElem;
    if (pCalled == nullptr) return false;
    // Back over the preceding elements; any other node before them ends the walk
    // and the search starts where the cursor stood.
    TiXmlElement* pStart = pCalled;
    for (TiXmlNode* pNode = pCalled->PreviousSibling(); pNode != nullptr; pNode = pNode->PreviousSibling()) {
        // In "<!--x--><a/><b/>" with the cursor on b, the walk passes a, meets the comment and
        // falls back to b, so a search for "a" fails.
        if (!IsElement(pNode)) {
            pStart = pCalled;
            break;
        }
        pStart = pNode->ToElement();
    }
    // FindElem starts from the cursor, so the cursor is moved for the search. When that fails,
    // FindElem leaves it on pStart and it has to be put back below.
    m_pPrivate->m_pCurElem = pStart;
    if (FindElem(pszName)) return true;
    m_pPrivate->m_pCurElem = pCalled;
    return false;
}

bool CXmlBase::IntoElem()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    // Texts and comments before the first child element are skipped. On failure the cursor does
    // not move, so the caller must not call OutOfElem to match a failed IntoElem.
    TiXmlElement* pChild = m_pPrivate->m_pCurElem->FirstChildElement();
    if (pChild == nullptr) return false;
    m_pPrivate->m_pCurElem = pChild;
    return true;
}

bool CXmlBase::NextElem()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    TiXmlElement* pNext = m_pPrivate->m_pCurElem->NextSiblingElement();
    if (pNext == nullptr) return false;
    m_pPrivate->m_pCurElem = pNext;
    return true;
}

bool CXmlBase::PrevElem()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    TiXmlNode* pPrev = m_pPrivate->m_pCurElem->PreviousSibling();
    if (pPrev == nullptr) return false;
    m_pPrivate->m_pCurElem = pPrev->ToElement();
    return true;
}

bool CXmlBase::OutOfElem()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    TiXmlNode* pParent = m_pPrivate->m_pCurElem->Parent();
    // The root's parent is the document, which is not an element: leaving the root gives false and
    // no current element. FindElem and ResetRoot can set the cursor again.
    m_pPrivate->m_pCurElem = pParent != nullptr ? pParent->ToElement() : nullptr;
    return m_pPrivate->m_pCurElem != nullptr;
}

bool CXmlBase::ResetRoot()
{
    if (m_pPrivate == nullptr) return false;
    m_pPrivate->m_pCurElem = m_pPrivate->m_pTree->doc.RootElement();
    return m_pPrivate->m_pCurElem != nullptr;
}

// ---- reading and changing the current element ----------------------------------------

const char* CXmlBase::GetData()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return nullptr;
    const TiXmlNode* pFirst = m_pPrivate->m_pCurElem->FirstChild();
    // Just the first child is looked at: "<a>t<b/></a>" gives "t", while "<a><b/>t</a>" gives "".
    // NULL is kept for the case without a current element. The text belongs to the document and
    // lasts until that node is changed or removed.
    if (pFirst != nullptr && pFirst->ToText() != nullptr) return pFirst->Value();
    return "";
}

const char* CXmlBase::GetAttrib(const char* pszName)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr || pszName == nullptr) return nullptr;
    return m_pPrivate->m_pCurElem->Attribute(pszName);
}

const char* CXmlBase::GetFirstAttrib()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return nullptr;
    const TiXmlAttribute* pAttr = m_pPrivate->m_pCurElem->FirstAttribute();
    return pAttr != nullptr ? pAttr->Value() : nullptr;
}

const char* CXmlBase::GetTagName()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return nullptr;
    return m_pPrivate->m_pCurElem->Value();
}

bool CXmlBase::SetAttrib(const char* pszName, const char* pszValue)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr || pszName == nullptr || pszValue == nullptr) {
        return false;
    }
    try {
        m_pPrivate->m_pCurElem->SetAttribute(pszName, pszValue);
        // SetAttribute returns nothing, so reading the attribute back shows whether it was stored.
        return m_pPrivate->m_pCurElem->Attribute(pszName) != nullptr;
    } catch (...) {
        return false;
    }
}

bool CXmlBase::ModifyElemData(const char* pszName, const char* pszData)
{
    // FindElem also checks the private part and the name, so the cursor is valid below. It stays
    // on the element found, even when the change then fails.
    if (pszData == nullptr || !FindElem(pszName)) return false;
    TiXmlNode* pChild = m_pPrivate->m_pCurElem->FirstChild();
    // An element without content is refused; no text node is created for it.
    if (pChild == nullptr) return false;
    try {
        pChild->SetValue(pszData);
        return true;
    } catch (...) {
        return false;
    }
}

// ---- printing --------------------------------------------------------------------

const char* CXmlBase::GetCurElemXml()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return nullptr;
    TiXmlPrinter& printer = m_pPrivate->m_pTree->printer;
    try {
        // The result points into the printer shared by the object's prints. It lasts until the
        // next call that resets this printer, which includes GetXmlLen, GetCurElemXmlToBuffer and
        // PrintDocToBuffer.
        ResetPrinter(printer);
        m_pPrivate->m_pCurElem->Accept(&printer);
        return printer.CStr();
    } catch (...) {
        return nullptr;
    }
}

// Prints the current element again to measure it. The length leaves out the terminating zero, so a
// buffer for a C string needs one byte more.
DWORD CXmlBase::GetXmlLen()
{
    if (GetCurElemXml() == nullptr) return 0;
    return (DWORD)m_pPrivate->m_pTree->printer.Size();
}

bool CXmlBase::GetCurElemXmlToBuffer(char* pBuf, DWORD dwBufLen, DWORD* pdwLen)
{
    if (pBuf == nullptr || pdwLen == nullptr) return false;
    if (GetCurElemXml() == nullptr) return false;
    TiXmlPrinter& printer = m_pPrivate->m_pTree->printer;
    const size_t len = printer.Size();
    // A buffer of exactly the text's length is accepted and then holds no terminating zero: a
    // 12-byte text in 12 bytes has none, in 13 bytes it has one from the memset below. On failure
    // *pdwLen keeps its value.
    if (dwBufLen < len) return false;
    memset(pBuf, 0, dwBufLen);
    memcpy(pBuf, printer.CStr(), len);
    *pdwLen = (DWORD)len;
    return true;
}

int32_t CXmlBase::PrintCurElemToBuffer(char* pBuf, DWORD dwBufLen, DWORD* pdwLen)
{
    if (m_pPrivate == nullptr) return XML_PRINT_SUCCESS;
    if (m_pPrivate->m_pCurElem == nullptr) return XML_PRINT_NO_ELEMENT;
    // Missing pointers get the same code as a short buffer, and so does an exception while
    // printing.
    if (pBuf == nullptr || pdwLen == nullptr) return XML_PRINT_BUFFER_SMALL;
    try {
        // A printer of its own leaves the shared one alone, so a pointer from GetCurElemXml stays
        // usable across this call.
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        printer.SetLineBreak("\n");
        m_pPrivate->m_pCurElem->Accept(&printer);
        const size_t len = printer.Size();
        if (len > dwBufLen) return XML_PRINT_BUFFER_SMALL;
        memset(pBuf, 0, dwBufLen);
        memcpy(pBuf, printer.CStr(), len);
        *pdwLen = (DWORD)len;
        return XML_PRINT_SUCCESS;
    } catch (...) {
        return XML_PRINT_BUFFER_SMALL;
    }
}

bool CXmlBase::PrintDocToBuffer(char* pBuf, DWORD dwBufLen, DWORD* pdwLen)
{
    if (m_pPrivate == nullptr || pBuf == nullptr || pdwLen == nullptr) return false;
    TiXmlPrinter& printer = m_pPrivate->m_pTree->printer;
    try {
        ResetPrinter(printer);
        m_pPrivate->m_pTree->doc.Accept(&printer);
    } catch (...) {
        return false;
    }
    const size_t len = printer.Size();
    if (dwBufLen < len) return false;
    // Writes the text's bytes and nothing after them, unlike the two prints of the current
    // element, which zero the buffer first. The caller must go by *pdwLen for the end.
    memcpy(pBuf, printer.CStr(), len);
    *pdwLen = (DWORD)len;
    return true;
}

// ---- removing --------------------------------------------------------------------

bool CXmlBase::RemoveElem()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    TiXmlNode* pParent = m_pPrivate->m_pCurElem->Parent();
    if (pParent == nullptr) return false;
    TiXmlElement* pGone = m_pPrivate->m_pCurElem;
    // Moved to the parent first, because RemoveChild deletes the element the cursor is on.
    m_pPrivate->m_pCurElem = pParent->ToElement();
    pParent->RemoveChild(pGone);
    // Tells whether a current element is left. Removing the root gives false although the root is
    // gone, since its parent is the document.
    return m_pPrivate->m_pCurElem != nullptr;
}

bool CXmlBase::RemoveNextElem()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    TiXmlElement* pNext = m_pPrivate->m_pCurElem->NextSiblingElement();
    TiXmlNode* pParent = m_pPrivate->m_pCurElem->Parent();
    if (pNext == nullptr || pParent == nullptr) return false;
    return pParent->RemoveChild(pNext);
}

bool CXmlBase::RemovePrevNode()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    // Takes the node directly before the cursor, whatever its kind, so a comment or a text can be
    // removed as well as an element.
    TiXmlNode* pPrev = m_pPrivate->m_pCurElem->PreviousSibling();
    TiXmlNode* pParent = m_pPrivate->m_pCurElem->Parent();
    if (pPrev == nullptr || pParent == nullptr) return false;
    return pParent->RemoveChild(pPrev);
}

bool CXmlBase::RemoveChildElem(const char* pszName)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr || pszName == nullptr) return false;
    TiXmlElement* pChild = m_pPrivate->m_pCurElem->FirstChildElement(pszName);
    if (pChild == nullptr) return false;
    return m_pPrivate->m_pCurElem->RemoveChild(pChild);
}

bool CXmlBase::RemoveChildElemByData(const char* pszName, const char* pszData)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr || pszName == nullptr || pszData == nullptr) {
        return false;
    }
    for (TiXmlElement* pChild = m_pPrivate->m_pCurElem->FirstChildElement(pszName); pChild != nullptr;
         pChild = pChild->NextSiblingElement(pszName)) {
        const TiXmlNode* pFirst = pChild->FirstChild();
        // An element matches when its first child is a text equal to pszData; the comparison is
        // exact, with case and blanks.
        if (pFirst != nullptr && pFirst->ToText() != nullptr && strcmp(pFirst->Value(), pszData) == 0) {
            // Leaves right after removing, because pChild is deleted and the loop could not step
            // on from it. Further matches stay in place.
            return m_pPrivate->m_pCurElem->RemoveChild(pChild);
        }
    }
    return false;
}

bool CXmlBase::RemoveChildElemByIndex(uint64_t qwIndex)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCurElem == nullptr) return false;
    // Positions count from 1, and 0 is taken as 1. Just child elements are counted, so texts and
    // comments between them do not shift the index.
    if (qwIndex == 0) qwIndex = 1;
    uint64_t qwPos = 1;
    for (TiXmlElement* pChild = m_pPrivate->m_pCurElem->FirstChildElement(); pChild != nullptr;
         pChild = pChild->NextSiblingElement(), ++qwPos) {
        if (qwPos == qwIndex) return m_pPrivate->m_pCurElem->RemoveChild(pChild);
    }
    return false;
}

void CXmlBase::SetCondenseWhiteSpace(bool bCondense)
{
    if (m_pPrivate == nullptr) return;
    // The switch is static in the library: it affects each later parse in the process, not just
    // this object's.
    TiXmlBase::SetCondenseWhiteSpace(bCondense);
}

// ---- free functions ------------------------------------------------------------------

bool PrintXmlToBuffer(char* pBuf, DWORD* pdwLen, CXmlBase& xml)
{
    if (pdwLen == nullptr) return false;
    // *pdwLen is the buffer size on entry and the text length after success. The size is passed by
    // value, so the result can overwrite it.
    return xml.GetCurElemXmlToBuffer(pBuf, *pdwLen, pdwLen);
}

namespace {

int32_t ReadNode(void* pData, CXmlBase& xml, const char* pszNode, BYTE byType, DWORD dwLen)
{
    // Moves the cursor to the node and leaves it there. As FindElem searches forward, fields have
    // to be read in document order: with "<a/><b/>", asking for b and then a does not find a.
    if (!xml.FindElem(pszNode)) return 0;
    const char* pszText = xml.GetData();
    // An absent or empty value leaves the target untouched, so a default set beforehand by the
    // caller survives.
    if (pszText == nullptr || *pszText == 0 || pData == nullptr) return 0;
    switch (byType) {
    case NODE_STRING_TO_BOOL:
        if (QMT_Strcasecmp(pszText, "true") == 0) {
            *(BYTE*)pData = 1;
        } else if (QMT_Strcasecmp(pszText, "false") == 0) {
            *(BYTE*)pData = 0;
        } else {
            return 0;
        }
        return 1;
    // Read as 64 bits and then cut to 32, so both -1 and 4000000000 keep their bit pattern in the
    // DWORD.
    case NODE_STRING_TO_INT: *(DWORD*)pData = (DWORD)QMT_Atoi64(pszText); return 1;
    case NODE_STRING_TO_ARRAY: {
        // The length is taken as signed: 0xFFFFFFFF turns into -1, and nothing is copied.
        const int32_t iLimit = (int32_t)dwLen;
        size_t count = strlen(pszText);
        if (iLimit <= 0) {
            count = 0;
        } else if (count > (size_t)iLimit) {
            count = (size_t)iLimit;
        }
        // No terminating zero is added and the rest of the field is left as it was, so the caller
        // must clear the field first if it is to be read as a string.
        memcpy(pData, pszText, count);
        return 1;
    }
    // Keeps the low 8 bits of the number: "300" stores 44. The WORD case keeps the low 16 in the
    // same way.
    case NODE_STRING_TO_BYTE: *(BYTE*)pData = (BYTE)QMT_Atoi32(pszText); return 1;
    case NODE_STRING_TO_WORD: *(WORD*)pData = (WORD)QMT_Atoi32(pszText); return 1;
    default: return 0;
    }
}

int32_t WriteNode(const char* pszText, CXmlBase& xml, const char* pszNode)
{
    if (!xml.AddChildElem(pszNode, pszText)) return 0;
    // AddChildElem made the new node current. Going back to its parent lets a series of writes
    // produce siblings.
    xml.OutOfElem();
    return 1;
}

int32_t WriteNumber(int32_t iValue, CXmlBase& xml, const char* pszNode)
{
    // Room enough for the longest value, "-2147483648", which takes 11 characters and a zero.
    char szText[16] = {0};
    QMT_Itoa(szText, iValue, 10);
    return WriteNode(szText, xml, pszNode);
}

}  // namespace

int32_t ConvertSingleNodeData(void* pData, CXmlBase& xml, const char* pszNode, BYTE byType, DWORD dwLen)
{
    // Types below 64 read from the document into pData, the others write pData into it. ReadNode
    // makes its own NULL test, after the cursor has moved to the node.
    if (byType < 64) return ReadNode(pData, xml, pszNode, byType, dwLen);
    if (pData == nullptr) return 0;
    switch (byType) {
    case NODE_BOOL_TO_STRING: {
        const BYTE byFlag = *(const BYTE*)pData;
        // Anything but 0 or 1 is refused, and no node is written.
        if (byFlag > 1) return 0;
        return WriteNode(byFlag ? "true" : "false", xml, pszNode);
    }
    // Written as signed: a field holding 0xFFFFFFFF becomes "-1", which NODE_STRING_TO_INT turns
    // back into the same bits.
    case NODE_INT_TO_STRING: return WriteNumber(*(const int32_t*)pData, xml, pszNode);
    case NODE_ARRAY_TO_STRING: {
        const int32_t iLen = (int32_t)dwLen;
        if (iLen <= 0) return 0;
        const char* pszField = (const char*)pData;
        // A result below the width means that a zero lies inside the field, which can then be used
        // as a C string. With a width of 4, "abc" is written directly, while "abcd" has no room
        // for its zero and goes through a copy of 5 bytes.
        if (strnlen(pszField, (size_t)iLen) < (size_t)iLen) return WriteNode(pszField, xml, pszNode);
        // The field fills its width: write it through a terminated copy.
        char* pCopy = (char*)CoreBase_NewArray((DWORD)iLen + 1);
        if (pCopy == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "ConvertSingleNodeData, NewArray failed, nArrayLen[%d]", iLen);
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return 0;
        }
        memset(pCopy, 0, (size_t)iLen + 1);
        memcpy(pCopy, pszField, (size_t)iLen);
        // The text node takes its own copy of the string, so the buffer can be freed before
        // returning.
        const int32_t iResult = WriteNode(pCopy, xml, pszNode);
        CoreBase_DelArray(pCopy);
        return iResult;
    }
    // Widened from an unsigned type, so 255 is written as "255" and not as a negative number.
    case NODE_BYTE_TO_STRING: return WriteNumber(*(const BYTE*)pData, xml, pszNode);
    case NODE_WORD_TO_STRING: return WriteNumber(*(const WORD*)pData, xml, pszNode);
    default: return 0;
    }
}

}  // namespace Kavrin
