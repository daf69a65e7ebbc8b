// Private part of CXmlBase and the nesting pre-scan of the XML parser.
#ifndef XML_BASE_PRIVATE_H
#define XML_BASE_PRIVATE_H

#include <tinyxml.h>

#include "QMT.h"
#include "kavrin/ObjectBase.h"
#include "kavrin/XmlBase.h"

namespace Kavrin {

// The document and the printer live in one heap block of their own: with the
// library's string members they are far larger than a unit of the XML pool,
// which then only holds this small part.
struct XML_TREE {
    TiXmlDocument doc;
    TiXmlPrinter printer;  // four spaces per level, "\n"; text of the last print
};

class CXmlBasePrivate : public CObjectBasePrivate {
public:
    CXmlBasePrivate();
    ~CXmlBasePrivate() override;
    CXmlBasePrivate(const CXmlBasePrivate&) = delete;
    CXmlBasePrivate& operator=(const CXmlBasePrivate&) = delete;

    bool CheckResource() const { return m_pTree != nullptr; }

    XML_TREE* m_pTree;
    TiXmlElement* m_pCurElem;  // never outside m_pTree->doc
};

// Unit size of the XML wrapper's pool (kind 3) by default.
static_assert(sizeof(CXmlBasePrivate) <= 176, "the private part fits a unit of the XML pool");

// The deepest element nesting the parser enters for this zero-terminated text
// when parsing it with the encoding given (0 detect, 1 UTF-8, 2 legacy). The
// scan stops as soon as the depth passes iLimit and then answers iLimit + 1.
// The text must be followed by at least XML_TEXT_PADDING zero bytes: the
// library's UTF-8 reader steps over the terminator when a text ends inside a
// multi-byte sequence, and so does the scan, which reads the text as it does.
#define XML_TEXT_PADDING 8
int32_t Xml_NestingDepth(const char* pszText, DWORD dwEncoding, int32_t iLimit);

// The number of element start tags the parser could see in the text ('<' and a
// name's first character), at most iLimit + 1. No document nests deeper than
// this, so a small count spares the full scan.
int32_t Xml_ElementStarts(const char* pszText, int32_t iLimit);

// Whether a padded text (as for Xml_NestingDepth) stays within the nesting bound, the
// current bounds on attributes per element and elements per document, and the bound on
// attributes per document. The parser's cost grows with the square of an element's
// attributes; a text past a bound is refused before it runs.
bool Xml_WithinBounds(const char* pszText, DWORD dwEncoding);

// The bounds on attributes per element and elements per document (0 or less: the
// default, XML_MAX_ATTRIBUTES_PER_ELEMENT and XML_MAX_ELEMENTS_PER_DOCUMENT).
void Xml_SetDocumentLimits(int32_t iMaxAttributes, int32_t iMaxElements);
int32_t Xml_MaxAttributes();
int32_t Xml_MaxElements();

}  // namespace Kavrin

#endif
