/* One XML document with a cursor, the current element.
 *
 * Lookups search the current element and the siblings that follow it, never
 * earlier siblings, children or other levels: readers take the fields of an
 * element in document order, or step out and back in between. Texts handed
 * out (GetData, GetAttrib, GetTagName, GetCurElemXml...) point into the object
 * and stay valid while it lives and its tree is unchanged; GetCurElemXml's text
 * only until the next print. An object is used by one thread at a time.
 */
#ifndef KAVRIN_XML_BASE_H
#define KAVRIN_XML_BASE_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin/KavrinExport.h"

/* Encodings of CXmlBase::ParseWithEncoding. */
#define XML_ENCODING_DETECT 0 /* byte-order mark and declaration */
#define XML_ENCODING_UTF8 1
#define XML_ENCODING_LEGACY 2 /* single-byte text, bytes taken as they stand */

/* Results of CXmlBase::PrintCurElemToBuffer. */
#define XML_PRINT_SUCCESS 0
#define XML_PRINT_BUFFER_SMALL 1001
#define XML_PRINT_NO_ELEMENT 1006

/* Documents nested deeper than this are refused before they are parsed. */
#define XML_MAX_NESTING_DEPTH 256
/* Defaults of the bounds on attributes of one element and elements of one document
 * (settings of the core), checked as the nesting is. */
#define XML_MAX_ATTRIBUTES_PER_ELEMENT 1024
#define XML_MAX_ELEMENTS_PER_DOCUMENT 100000
/* Attributes of one document: with the bound per element, it keeps the parser's cost
 * (the square of each element's attributes) linear in the document's size. */
#define XML_MAX_ATTRIBUTES_PER_DOCUMENT 16384

#ifdef __cplusplus

namespace Kavrin {

class CXmlBasePrivate;

class KAVRIN_EXPORT CXmlBase {
public:
    CXmlBase();
    /* Copies the whole document; the copy's root element is current. */
    CXmlBase(const CXmlBase& src);
    CXmlBase& operator=(const CXmlBase& src);
    virtual ~CXmlBase();

    /* Empty the document, parse, make the root element current. The result is
     * the position just after the parsed text, NULL on failure. */
    const char* Parse(const char* pszXml);
    const char* ParseWithEncoding(const char* pszXml, DWORD dwEncoding);
    bool LoadFile(const char* pszPath);
    bool SaveFile(const char* pszPath);

    void CreateDeclaration(const char* pszVersion, const char* pszEncoding);
    void CreateRoot(const char* pszName);
    bool AddChildElem(const char* pszName);
    bool AddChildElem(const char* pszName, const char* pszData);
    /* Appends a deep copy of the source's current element. */
    bool AddChildElem(const CXmlBase& src);

    bool FindElem(const char* pszName);
    bool FindElemFromFirst(const char* pszName);
    bool IntoElem();
    bool NextElem();
    bool PrevElem();
    bool OutOfElem();
    bool ResetRoot();

    const char* GetData();
    const char* GetAttrib(const char* pszName);
    const char* GetFirstAttrib();
    const char* GetTagName();
    bool SetAttrib(const char* pszName, const char* pszValue);
    bool ModifyElemData(const char* pszName, const char* pszData);

    const char* GetCurElemXml();
    DWORD GetXmlLen();
    /* Zero-fills dwBufLen bytes and copies the current element's text; a text
     * exactly dwBufLen bytes long is accepted and has no terminator then. */
    bool GetCurElemXmlToBuffer(char* pBuf, DWORD dwBufLen, DWORD* pdwLen);
    int32_t PrintCurElemToBuffer(char* pBuf, DWORD dwBufLen, DWORD* pdwLen);
    /* The whole document; the rest of the buffer is left as it was. */
    bool PrintDocToBuffer(char* pBuf, DWORD dwBufLen, DWORD* pdwLen);

    bool RemoveElem();
    bool RemoveNextElem();
    bool RemovePrevNode();
    bool RemoveChildElem(const char* pszName);
    bool RemoveChildElemByData(const char* pszName, const char* pszData);
    /* Child elements count from 1; 0 names the first one too. */
    bool RemoveChildElemByIndex(uint64_t qwIndex);

    /* Process-wide: applies to every document parsed afterwards. */
    void SetCondenseWhiteSpace(bool bCondense);

private:
    CXmlBasePrivate* m_pPrivate;
};

#ifdef DERED_BUILDING_LIBRARY
/* Typed transfers between a field and a child element of the cursor. Types
 * below 64 read (the element found stays current), types above 64 append a
 * child with the field's text and leave the cursor where it was. */
enum {
    NODE_STRING_TO_BOOL = 0,  /* "true"/"false" in any case -> u8 */
    NODE_STRING_TO_INT = 1,   /* decimal -> u32 (low 32 bits) */
    NODE_STRING_TO_ARRAY = 2, /* at most dwLen bytes, no terminator added */
    NODE_STRING_TO_BYTE = 3,  /* decimal -> u8 */
    NODE_STRING_TO_WORD = 4,  /* decimal -> u16 */
    NODE_BOOL_TO_STRING = 'A',
    NODE_INT_TO_STRING = 'B',
    NODE_ARRAY_TO_STRING = 'C', /* text field of dwLen bytes */
    NODE_BYTE_TO_STRING = 'D',
    NODE_WORD_TO_STRING = 'E'
};

/* *pdwLen holds the buffer's size on entry and the text's length on success. */
bool PrintXmlToBuffer(char* pBuf, DWORD* pdwLen, CXmlBase& xml);
/* 1 done, 0 failed. */
int32_t ConvertSingleNodeData(void* pData, CXmlBase& xml, const char* pszNode, BYTE byType, DWORD dwLen);
#endif

}  // namespace Kavrin

#endif /* __cplusplus */

#endif /* KAVRIN_XML_BASE_H */
