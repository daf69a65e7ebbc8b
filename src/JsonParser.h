// One JSON document with typed access by query chains, and a compact writer.
// Not exported. Include rapidjson only through this header, so that every
// translation unit sees the same allocator and settings.
#ifndef JSON_PARSER_H
#define JSON_PARSER_H

#include <exception>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "QMT.h"

namespace rapidjson {

// Thrown by the wrapper's allocator when the heap refuses; caught inside the
// wrapper's operations.
class throw_what : public std::exception {
public:
    ~throw_what() override;
    const char* what() const noexcept override;  // "RapidJson Alloc Failed!"
};

}  // namespace rapidjson

namespace Kavrin {

// Heap allocator of the document, its parse stack and the output text. Every
// block is freed on its own, so values can be moved between documents.
class CJsonAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size);
    void* Realloc(void* pOriginal, size_t originalSize, size_t newSize);
    static void Free(void* ptr);

    // Fault injection for tests: the n-th following allocation of the calling
    // thread fails (0 the next one); a negative value switches it off.
    static void SetFailAfter(int64_t n);
};

typedef rapidjson::GenericDocument<rapidjson::UTF8<>, CJsonAllocator, CJsonAllocator> JSON_DOCUMENT;
typedef rapidjson::GenericValue<rapidjson::UTF8<>, CJsonAllocator> JSON_VALUE;
typedef rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CJsonAllocator> JSON_STRING_BUFFER;

// Documents nested deeper than this are refused before they are parsed.
#define JSON_MAX_NESTING_DEPTH 256
#define JSON_CONVERT_BUF_LEN 512

// Value types of JSON_VALUE_INFO.
#define JSON_TYPE_NONE 0
#define JSON_TYPE_BOOL 1
#define JSON_TYPE_STRING 2
#define JSON_TYPE_INT 3
#define JSON_TYPE_UINT 4
#define JSON_TYPE_DOUBLE 5
#define JSON_TYPE_INT64 6
#define JSON_TYPE_UINT64 7
#define JSON_TYPE_VALUE 8  // a whole object or array

// One step of a query chain: dwType 0 names a member by pKeyName, any other
// value an array item by dwIndex (from 0).
struct JSON_QUERY_INFO {
    DWORD dwType = 0;
    const char* pKeyName = nullptr;
    DWORD dwIndex = 0;
    JSON_QUERY_INFO* pNext = nullptr;
};

// One typed value exchanged with the caller; dwType selects the field. A text
// read out of the document points into it.
struct JSON_VALUE_INFO {
    DWORD dwType = 0;
    int32_t iValue = 0;
    DWORD dwValue = 0;
    BYTE bValue = 0;
    const char* pString = nullptr;
    DWORD dwStringLen = 0;
    double dValue = 0;
    int64_t i64Value = 0;
    uint64_t u64Value = 0;
    JSON_VALUE Value;
};

// Writes a replacement for pszValue (zero-terminated) into pOutBuf and answers
// non-zero, or answers 0 to keep the value.
typedef DWORD (*JSON_CONVERT_FUNC)(const char* pszName, const char* pszValue, char* pOutBuf, DWORD dwOutBufLen,
                                   void* pUser, DWORD dwParam);

// The compact writer, which also tells whether a value may stand where it would go.
class CJsonWriter : public rapidjson::Writer<JSON_STRING_BUFFER, rapidjson::UTF8<>, rapidjson::UTF8<>, CJsonAllocator> {
public:
    typedef rapidjson::Writer<JSON_STRING_BUFFER, rapidjson::UTF8<>, rapidjson::UTF8<>, CJsonAllocator> Base;
    explicit CJsonWriter(CJsonAllocator* pAllocator) : Base(pAllocator) {}
    CJsonWriter(JSON_STRING_BUFFER& out, CJsonAllocator* pAllocator) : Base(out, pAllocator) {}

    bool IsAttached() const { return os_ != nullptr; }
    bool CanWriteKey() const;
    bool CanWriteValue() const;
    bool CanEnd(bool bArray) const;
};

// One thread at a time; separate objects share nothing.
class CJsonParser {
public:
    CJsonParser();
    virtual ~CJsonParser();
    CJsonParser(const CJsonParser&) = delete;
    CJsonParser& operator=(const CJsonParser&) = delete;

    int32_t Parse(const char* pText, DWORD dwLen);
    JSON_DOCUMENT& GetDocument() { return m_doc; }

    int32_t HasMember(const char* pszKey);
    int32_t RemoveMember(const char* pszKey);
    int32_t GetValue(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo);
    int32_t SetValue(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo);
    int32_t Delete(const JSON_QUERY_INFO* pQueryInfo);
    int32_t GetArraySize(const JSON_QUERY_INFO* pQueryInfo, DWORD* pdwSize);
    int32_t GetArrayItem(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE* pValue);
    int32_t GetObject(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo);
    int32_t GetChildValue(const char* pszKey, const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo);
    int32_t GetMemberValue(JSON_VALUE_INFO* pValueInfo, JSON_VALUE::MemberIterator member);
    int32_t AddMember(const char* pszKey, JSON_VALUE_INFO* pValueInfo, const char* pszBeforeKey);
    int32_t ConvertStrings(DWORD dwParam, JSON_CONVERT_FUNC fnConvert, void* pUser);

    void ResetWriter();
    int32_t StartObject();
    int32_t EndObject();
    int32_t StartArray();
    int32_t EndArray();
    int32_t WriteMember(const char* pszKey, JSON_VALUE_INFO* pValueInfo);
    int32_t WriteValue(JSON_VALUE_INFO* pValueInfo);
    int32_t GetBuffer(const char** ppText, DWORD* pdwLen);
    int32_t GetBufferSize(DWORD* pdwLen);
    int32_t GetJsonText(const char** ppText, DWORD* pdwLen);

private:
    int32_t WriteScalar(const JSON_VALUE_INFO* pValueInfo);
    int32_t WriteWhole(const JSON_VALUE& value);
    int32_t ConvertValue(JSON_VALUE& value, DWORD dwParam, JSON_CONVERT_FUNC fnConvert);
    int32_t ReplaceText(JSON_VALUE& value, const char* pszName, DWORD dwParam, JSON_CONVERT_FUNC fnConvert);

    CJsonAllocator m_allocator;  // stateless; lets the document allocate nothing on construction
    JSON_DOCUMENT m_doc;
    JSON_STRING_BUFFER m_buffer;
    CJsonWriter m_writer;
    void* m_pUser;
    char m_szConvertBuf[JSON_CONVERT_BUF_LEN];
};

}  // namespace Kavrin

#endif
