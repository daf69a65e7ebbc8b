// JSON document wrapper over rapidjson. Device payloads are untrusted: nesting
// is bounded before parsing and the parser runs iteratively. The allocator
// throws when the heap refuses; every operation catches it.
#include "JsonParser.h"

#include <stdlib.h>
#include <string.h>

#include <rapidjson/error/en.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace rapidjson {

// Holds one JSON document that is parsed, queried and edited, and beside it a writer that builds
// JSON text piece by piece. Queries are chains of steps linked by pNext, followed from the root of
// m_doc; a step picks an object member by name or an array item by index. Getters that hand out
// whole values move them out of the document. The writer refuses output until ResetWriter has
// bound it to m_buffer, which GetJsonText also appends to. Document and writer share one allocator
// that throws on failure, and results are 1 for success and 0 for failure.
throw_what::~throw_what() = default;

// A constant text, so reporting a refused allocation needs no further memory.
const char* throw_what::what() const noexcept { return "RapidJson Alloc Failed!"; }

}  // namespace rapidjson

namespace Kavrin {

using rapidjson::SizeType;

// ---- allocator ---------------------------------------------------------------------

namespace {

// Number of allocations on this thread that still succeed before one is made to fail; -1 switches
// this off.
thread_local int64_t t_iFailAfter = -1;

bool InjectedFailure()
{
    if (t_iFailAfter < 0) return false;
    // With 2 set, the next two requests pass and the third fails. That step also takes the counter
    // from 0 to -1, so exactly one failure is produced and later requests go to the heap again.
    return t_iFailAfter-- == 0;
}

}  // namespace

// The counter belongs to the thread, not to an allocator object, so it counts requests from every
// CJsonAllocator used on this thread.
void CJsonAllocator::SetFailAfter(int64_t n) { t_iFailAfter = n < 0 ? -1 : n; }

void* CJsonAllocator::Malloc(size_t size)
{
    // Null is the regular answer to a request for 0 bytes, not a failure, and it does not use up a
    // count of the failure counter.
    if (size == 0) return nullptr;
    void* p = InjectedFailure() ? nullptr : malloc(size);
    // Throwing keeps the library code from going on with a null block.
    if (p == nullptr) throw rapidjson::throw_what();
    return p;
}

void* CJsonAllocator::Realloc(void* pOriginal, size_t originalSize, size_t newSize)
{
    (void)originalSize;
    // Shrinking to nothing frees the block here; the caller must not use or free it again.
    if (newSize == 0) {
        free(pOriginal);
        return nullptr;
    }
    // On failure the original block stays with its owner.
    void* p = InjectedFailure() ? nullptr : realloc(pOriginal, newSize);
    if (p == nullptr) throw rapidjson::throw_what();
    return p;
}

void CJsonAllocator::Free(void* ptr) { free(ptr); }

// ---- writer state ------------------------------------------------------------------

bool CJsonWriter::CanWriteKey() const
{
    // A writer that has not been reset has no stream, and without an open level there is no object
    // to hold a name. The library itself guards these rules only with assertions.
    if (os_ == nullptr || level_stack_.Empty()) return false;
    const Level* pLevel = level_stack_.template Top<Level>();
    // The library counts names and values alike within a level. In an object an even count
    // therefore means a name is due: 0 at the start, 1 after the name "a", 2 after its value.
    return !pLevel->inArray && pLevel->valueCount % 2 == 0;
}

bool CJsonWriter::CanWriteValue() const
{
    if (os_ == nullptr) return false;
    // At the top level exactly one value may be written; hasRoot_ refuses a second.
    if (level_stack_.Empty()) return !hasRoot_;
    const Level* pLevel = level_stack_.template Top<Level>();
    // An array takes a value at any time, an object only after a name, when its count is odd.
    return pLevel->inArray || pLevel->valueCount % 2 == 1;
}

bool CJsonWriter::CanEnd(bool bArray) const
{
    if (os_ == nullptr || level_stack_.Empty()) return false;
    const Level* pLevel = level_stack_.template Top<Level>();
    // The closing call has to fit the innermost open level, and an object may not close while a
    // name still waits for its value.
    if (pLevel->inArray != bArray) return false;
    return bArray || pLevel->valueCount % 2 == 0;
}

// ---- helpers -------------------------------------------------------------------------

namespace {

// Goes directly behind a try block in a function that returns int32_t. Any exception ends there as
// a log entry and a result of 0; no error code is set by the macro itself.
#define JSON_CATCH_AND_LOG()                                                            \
    catch (const rapidjson::throw_what& e)                                              \
    {                                                                                   \
        LogModule_Print(LOG_LEVEL_ERR, "CJsonParser, Exception, pError[%s]", e.what()); \
        return 0;                                                                       \
    }                                                                                   \
    catch (...)                                                                         \
    {                                                                                   \
        LogModule_Print(LOG_LEVEL_ERR, "CJsonParser, Other Exception");                 \
        return 0;                                                                       \
    }

// Lets a refusal be written as a single return statement. Places that return a plain 0 instead
// leave the last error as it was.
int32_t Fail17()
{
    CoreBase_SetLastError(CORE_ERR_PARAM);
    return 0;
}

// Whether the value passes the kind test of a record type 1 to 7.
bool KindMatches(const JSON_VALUE& value, DWORD dwType)
{
    // The integer kinds overlap. 5 passes as INT, UINT, INT64 and UINT64 but not as DOUBLE, 5.0
    // passes as DOUBLE alone, and 3000000000 fails as INT but passes as the other three. Types
    // outside 1 to 7 match nothing.
    switch (dwType) {
    case JSON_TYPE_BOOL: return value.IsBool();
    case JSON_TYPE_STRING: return value.IsString();
    case JSON_TYPE_INT: return value.IsInt();
    case JSON_TYPE_UINT: return value.IsUint();
    case JSON_TYPE_DOUBLE: return value.IsDouble();
    case JSON_TYPE_INT64: return value.IsInt64();
    case JSON_TYPE_UINT64: return value.IsUint64();
    default: return false;
    }
}

// Fills the record's field from a value that passed the kind test.
void ReadField(const JSON_VALUE& value, JSON_VALUE_INFO* pInfo)
{
    switch (pInfo->dwType) {
    case JSON_TYPE_BOOL: pInfo->bValue = value.GetBool() ? 1 : 0; break;
    case JSON_TYPE_STRING:
        // The text is lent, not copied: the pointer is good only until that value is changed,
        // moved or freed.
        pInfo->pString = value.GetString();
        pInfo->dwStringLen = value.GetStringLength();
        break;
    case JSON_TYPE_INT: pInfo->iValue = value.GetInt(); break;
    case JSON_TYPE_UINT: pInfo->dwValue = value.GetUint(); break;
    case JSON_TYPE_DOUBLE: pInfo->dValue = value.GetDouble(); break;
    case JSON_TYPE_INT64: pInfo->i64Value = value.GetInt64(); break;
    case JSON_TYPE_UINT64: pInfo->u64Value = value.GetUint64(); break;
    default: break;
    }
}

// Builds a value of record type 1 to 7 into out; false for another type. A text
// is copied. Throws when the copy cannot be allocated, leaving out untouched.
bool BuildScalar(const JSON_VALUE_INFO* pInfo, JSON_VALUE& out, CJsonAllocator& allocator)
{
    switch (pInfo->dwType) {
    case JSON_TYPE_BOOL: out.SetBool(pInfo->bValue != 0); return true;
    case JSON_TYPE_STRING: {
        // A null text with length 0 counts as the empty string; with any other length there would
        // be nothing to copy from.
        if (pInfo->pString == nullptr && pInfo->dwStringLen != 0) return false;
        // The copy is made in a local value and then moved into out, so an exception comes before
        // out has been changed.
        JSON_VALUE text(pInfo->pString != nullptr ? pInfo->pString : "", (SizeType)pInfo->dwStringLen, allocator);
        out = text;
        return true;
    }
    case JSON_TYPE_INT: out.SetInt(pInfo->iValue); return true;
    case JSON_TYPE_UINT: out.SetUint(pInfo->dwValue); return true;
    case JSON_TYPE_DOUBLE: out.SetDouble(pInfo->dValue); return true;
    case JSON_TYPE_INT64: out.SetInt64(pInfo->i64Value); return true;
    case JSON_TYPE_UINT64: out.SetUint64(pInfo->u64Value); return true;
    default: return false;
    }
}

// An empty object whose member block holds exactly nCapacity members. The
// library's own member growth raises an object's capacity before it allocates,
// so a failed allocation there would leave the object claiming memory it does
// not have; members are therefore only ever added into room made here, which
// the document builds in one allocation and leaves untouched when it fails.
struct CMemberRoom {
    SizeType nCount;
    template <typename Handler>
    bool operator()(Handler& handler) const
    {
        if (!handler.StartObject()) return false;
        // The placeholder names refer to a constant instead of being copied, so they need no text
        // memory of their own.
        for (SizeType i = 0; i < nCount; ++i) {
            if (!handler.Key("", 0, false) || !handler.Null()) return false;
        }
        return handler.EndObject(nCount);
    }
};

void MakeObject(JSON_VALUE& out, SizeType nCapacity, CJsonAllocator* pAllocator)
{
    // The temporary document takes its memory from pAllocator, so the member block stays valid
    // after room is gone.
    JSON_DOCUMENT room(pAllocator, 256, pAllocator);
    CMemberRoom fill = {nCapacity};
    room.Populate(fill);
    // A failed build leaves the document at its initial null, which is turned into the same
    // exception as a refused allocation.
    if (!room.IsObject()) throw rapidjson::throw_what();
    // Removes the placeholders but keeps the member block, so AddMember can fill nCapacity places
    // without allocating.
    room.RemoveAllMembers();
    out = static_cast<JSON_VALUE&>(room);
}

// The writer counts a number it refuses (NaN, infinity) as written, which would
// leave a name without a value in the output; such numbers are refused first.
bool IsFinite(double d) { return d - d == 0; }

bool AllFinite(const JSON_VALUE& value)
{
    // Only doubles can be infinite or NaN; other scalars fall through to true. Objects and arrays
    // are searched recursively, one call per level.
    if (value.IsDouble()) return IsFinite(value.GetDouble());
    if (value.IsObject()) {
        for (JSON_VALUE::ConstMemberIterator it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            if (!AllFinite(it->value)) return false;
        }
    } else if (value.IsArray()) {
        for (JSON_VALUE::ConstValueIterator it = value.Begin(); it != value.End(); ++it) {
            if (!AllFinite(*it)) return false;
        }
    }
    return true;
}

// Whether a JSON text nests no deeper than the limit, read as the parser reads
// it: brackets inside strings do not count. *pOffset: where it first went deeper.
bool JsonNestingWithin(const char* pText, size_t len, int32_t iLimit, size_t* pOffset)
{
    // Counts open brackets. With a limit of 2, "[[1]]" passes, while "[[[1]]]" stops at offset 2,
    // where the third bracket opens.
    int32_t iDepth = 0;
    bool bInString = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = pText[i];
        if (bInString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                bInString = false;
            }
            continue;
        }
        switch (c) {
        case '"': bInString = true; break;
        case '[':
        case '{':
            if (++iDepth > iLimit) {
                *pOffset = i;
                return false;
            }
            break;
        case ']':
        case '}':
            // A stray closing bracket must not lower the depth below 0, or the text could open
            // that many more levels than the limit allows. Mismatched brackets are left for the
            // parser to reject.
            if (iDepth > 0) --iDepth;
            break;
        default: break;
        }
    }
    return true;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

CJsonParser::CJsonParser()
    : m_doc(&m_allocator, 1024, &m_allocator),  // the library's default parse stack
      m_buffer(&m_allocator, 256),
      m_writer(&m_allocator),
      m_pUser(nullptr)
{
    memset(m_szConvertBuf, 0, sizeof(m_szConvertBuf));
}

// The document, the buffer and the writer hold the address of m_allocator, so it has to outlive
// them.
CJsonParser::~CJsonParser() = default;

// ---- parsing ----------------------------------------------------------------------------

int32_t CJsonParser::Parse(const char* pText, DWORD dwLen)
{
    if (pText == nullptr) {
        Utils_Assert();
        return Fail17();
    }
    size_t offset = 0;
    // Runs before the parser sees the text. The limit also bounds later recursion over a parsed
    // document, which ConvertValue, WriteWhole and the library's Accept perform once per level.
    if (!JsonNestingWithin(pText, dwLen, JSON_MAX_NESTING_DEPTH, &offset)) {
        LogModule_Print(LOG_LEVEL_ERR, "CJsonParser::Parse, Nesting Too Deep, dwOffset[%u], dwMaxDepth[%d]",
                        (DWORD)offset, JSON_MAX_NESTING_DEPTH);
        return Fail17();
    }
    try {
        // On a parse error the document keeps the value it had.
        m_doc.Parse<rapidjson::kParseIterativeFlag>(pText, dwLen);
        // An empty text, or anything but white space behind the root value, counts as a parse
        // error too.
        if (m_doc.HasParseError()) {
            const rapidjson::ParseErrorCode code = m_doc.GetParseError();
            LogModule_Print(LOG_LEVEL_ERR, "CJsonParser::Parse, error[%d:%d][%s]", (int)code,
                            (int)m_doc.GetErrorOffset(), rapidjson::GetParseError_En(code));
            return Fail17();
        }
        return 1;
    }
    JSON_CATCH_AND_LOG()
}

// ---- members of the root ------------------------------------------------------------

int32_t CJsonParser::HasMember(const char* pszKey)
{
    // A null or empty name, or a root that is not an object, simply gives 0 and leaves the last
    // error alone. The library's FindMember may be called on objects only.
    if (pszKey == nullptr || *pszKey == 0 || !m_doc.IsObject()) return 0;
    return m_doc.FindMember(pszKey) != m_doc.MemberEnd() ? 1 : 0;
}

int32_t CJsonParser::RemoveMember(const char* pszKey)
{
    if (pszKey == nullptr || !m_doc.IsObject()) return Fail17();
    JSON_VALUE::MemberIterator it = m_doc.FindMember(pszKey);
    if (it == m_doc.MemberEnd()) return Fail17();
    // Keeps the order of the remaining members, at the cost of shifting those behind it; Delete
    // uses the reordering removal instead.
    m_doc.EraseMember(it);
    return 1;
}

// ---- the query walk ------------------------------------------------------------------

namespace {

// Where a walk ended: the scalar reached, the object or array holding it and
// the step that took it.
struct JSON_WALK_END {
    JSON_VALUE* pValue = nullptr;
    JSON_VALUE* pHolder = nullptr;
    const JSON_QUERY_INFO* pStep = nullptr;
};

// Why a walk stopped short of a scalar.
enum JSON_WALK_FAULT { JSON_WALK_OK, JSON_WALK_NO_MEMBER, JSON_WALK_NO_ITEM, JSON_WALK_WRONG_KIND, JSON_WALK_SHORT };

// Follows the chain from root until it meets a scalar. In {"a":[{"b":5}]} the steps name "a",
// index 0 and name "b" end at 5. A dwType of 0 selects by name, any other value by index. pEnd is
// filled only for JSON_WALK_OK.
JSON_WALK_FAULT Walk(JSON_VALUE& root, const JSON_QUERY_INFO* pStep, JSON_WALK_END* pEnd)
{
    JSON_VALUE* pCur = &root;
    for (;;) {
        JSON_VALUE* pNext = nullptr;
        if (pStep->dwType == 0) {
            // The kind is checked before the access because the library's member and item
            // functions require it.
            if (!pCur->IsObject()) return JSON_WALK_WRONG_KIND;
            if (pStep->pKeyName == nullptr || *pStep->pKeyName == 0) return JSON_WALK_NO_MEMBER;
            JSON_VALUE::MemberIterator it = pCur->FindMember(pStep->pKeyName);
            if (it == pCur->MemberEnd()) return JSON_WALK_NO_MEMBER;
            pNext = &it->value;
        } else {
            if (!pCur->IsArray()) return JSON_WALK_WRONG_KIND;
            if (pStep->dwIndex >= pCur->Size()) return JSON_WALK_NO_ITEM;
            pNext = &(*pCur)[pStep->dwIndex];
        }
        if (pNext->IsObject() || pNext->IsArray()) {
            // The chain ran out on an object or array, so there is no scalar to deliver.
            if (pStep->pNext == nullptr) return JSON_WALK_SHORT;
            pCur = pNext;
            pStep = pStep->pNext;
            continue;
        }
        // A scalar ends the walk even if the chain has further steps; these are ignored.
        pEnd->pValue = pNext;
        pEnd->pHolder = pCur;
        pEnd->pStep = pStep;
        return JSON_WALK_OK;
    }
}

}  // namespace

// The caller sets pValueInfo->dwType to the kind expected, and the value is not converted to it:
// asking for DOUBLE where 5 is stored fails. The different reasons for a failed walk all give the
// same error code.
int32_t CJsonParser::GetValue(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo)
{
    if (pQueryInfo == nullptr || pValueInfo == nullptr) return Fail17();
    JSON_WALK_END end;
    if (Walk(m_doc, pQueryInfo, &end) != JSON_WALK_OK) return Fail17();
    if (!KindMatches(*end.pValue, pValueInfo->dwType)) return Fail17();
    ReadField(*end.pValue, pValueInfo);
    return 1;
}

int32_t CJsonParser::SetValue(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo)
{
    if (pQueryInfo == nullptr || pValueInfo == nullptr) return Fail17();
    try {
        JSON_WALK_END end;
        if (Walk(m_doc, pQueryInfo, &end) != JSON_WALK_OK) return Fail17();
        // The new value must have a kind the old one already passes for, so a text cannot be
        // replaced by a number. Since integer kinds overlap, a stored 5 may be set as UINT to
        // 3000000000, after which it no longer reads as INT.
        if (!KindMatches(*end.pValue, pValueInfo->dwType)) return Fail17();
        if (!BuildScalar(pValueInfo, *end.pValue, m_allocator)) return Fail17();
        return 1;
    }
    JSON_CATCH_AND_LOG()
}

// Removes the first scalar the chain reaches. Whole objects and arrays cannot be removed this way,
// and steps behind the scalar are ignored, as in Walk.
int32_t CJsonParser::Delete(const JSON_QUERY_INFO* pQueryInfo)
{
    if (pQueryInfo == nullptr) return Fail17();
    // The walk again, step by step, to name what is missing.
    JSON_VALUE* pCur = &m_doc;
    for (const JSON_QUERY_INFO* pStep = pQueryInfo; pStep != nullptr; pStep = pStep->pNext) {
        JSON_VALUE* pNext = nullptr;
        JSON_VALUE::MemberIterator member;
        if (pStep->dwType == 0 && pCur->IsObject()) {
            if (pStep->pKeyName != nullptr && *pStep->pKeyName != 0) member = pCur->FindMember(pStep->pKeyName);
            // The tests for a missing name come first, so member is compared only after FindMember
            // has set it.
            if (pStep->pKeyName == nullptr || *pStep->pKeyName == 0 || member == pCur->MemberEnd()) {
                LogModule_Print(LOG_LEVEL_ERR, "CJsonParser::Delete  Can't find pQueryInfo->pKeyName[%s] in member.",
                                pStep->pKeyName != nullptr ? pStep->pKeyName : "");
                return Fail17();
            }
            pNext = &member->value;
        } else if (pStep->dwType != 0 && pCur->IsArray()) {
            if (pStep->dwIndex >= pCur->Size()) {
                LogModule_Print(LOG_LEVEL_ERR, "CJsonParser::Delete  Can't find pQueryInfo->dwIndex[%d] in arrayItem.",
                                (int)pStep->dwIndex);
                return Fail17();
            }
            pNext = &(*pCur)[pStep->dwIndex];
        } else {
            LogModule_Print(LOG_LEVEL_ERR, "CJsonParser::Delete  arrayItem neither Object nor Array.");
            return Fail17();
        }
        if (pNext->IsObject() || pNext->IsArray()) {
            pCur = pNext;
            continue;
        }
        if (pStep->dwType == 0) {
            pCur->RemoveMember(member);  // the last member takes its place
        } else {
            // Later items move down by one: removing index 1 of [7,8,9] leaves [7,9], and the old
            // index 2 is out of range.
            pCur->Erase(pCur->Begin() + pStep->dwIndex);
        }
        return 1;
    }
    return Fail17();  // the chain ended at an object or an array
}

// Needs one step more than the path to the array. For {"a":[1,2,3]} the first step names "a" and a
// second one, whose content is not read, ends the chain and yields 3; a root array takes a single
// step. Whether a step is used as name or index depends on the value met, not on its dwType.
int32_t CJsonParser::GetArraySize(const JSON_QUERY_INFO* pQueryInfo, DWORD* pdwSize)
{
    if (pQueryInfo == nullptr || pdwSize == nullptr) return Fail17();
    const JSON_VALUE* pCur = &m_doc;
    const JSON_QUERY_INFO* pStep = pQueryInfo;
    for (;;) {
        if (pCur->IsArray()) {
            if (pStep->pNext == nullptr) {
                *pdwSize = pCur->Size();
                return 1;
            }
            if (pStep->dwIndex >= pCur->Size()) return Fail17();
            pCur = &(*pCur)[pStep->dwIndex];
        } else if (pCur->IsObject()) {
            // Refusing the last step here also keeps pStep from becoming null at the end of the
            // loop.
            if (pStep->pKeyName == nullptr || *pStep->pKeyName == 0 || pStep->pNext == nullptr) return Fail17();
            JSON_VALUE::ConstMemberIterator it = pCur->FindMember(pStep->pKeyName);
            if (it == pCur->MemberEnd()) return Fail17();
            pCur = &it->value;
        } else {
            return Fail17();
        }
        pStep = pStep->pNext;
    }
}

int32_t CJsonParser::GetArrayItem(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE* pValue)
{
    if (pQueryInfo == nullptr || pValue == nullptr) return Fail17();
    JSON_VALUE* pCur = &m_doc;
    const JSON_QUERY_INFO* pStep = pQueryInfo;
    if (pStep->pNext == nullptr) {
        // A lone step addresses an item of the root array and must have dwType 1 exactly; at the
        // end of a longer chain any type but 0 will do.
        if (pStep->dwType != 1) return Fail17();
    } else {
        // Members by name down to the array; the last step names its item.
        for (; pStep->pNext != nullptr; pStep = pStep->pNext) {
            if (!pCur->IsObject() || pStep->pKeyName == nullptr || *pStep->pKeyName == 0) return Fail17();
            JSON_VALUE::MemberIterator it = pCur->FindMember(pStep->pKeyName);
            if (it == pCur->MemberEnd()) return Fail17();
            pCur = &it->value;
        }
        if (pStep->dwType == 0) return Fail17();
    }
    // The array keeps its length when the item is moved out, so the other indexes stay valid, and
    // a second call for the same item hands out the null.
    if (!pCur->IsArray() || pStep->dwIndex >= pCur->Size()) return Fail17();
    *pValue = (*pCur)[pStep->dwIndex];  // moves; the document keeps a null
    return 1;
}

// Treats every step as a member name, without reading dwType or dwIndex, and follows the chain to
// its end. Only an object is handed out. A missing member or a wrong kind gives 0 without an error
// code; null arguments do set one.
int32_t CJsonParser::GetObject(const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo)
{
    if (pQueryInfo == nullptr || pValueInfo == nullptr) return Fail17();
    JSON_VALUE* pCur = &m_doc;
    for (const JSON_QUERY_INFO* pStep = pQueryInfo; pStep != nullptr; pStep = pStep->pNext) {
        if (!pCur->IsObject() || pStep->pKeyName == nullptr || *pStep->pKeyName == 0) return 0;
        JSON_VALUE::MemberIterator it = pCur->FindMember(pStep->pKeyName);
        if (it == pCur->MemberEnd()) return 0;
        pCur = &it->value;
    }
    if (!pCur->IsObject()) return 0;
    pValueInfo->Value = *pCur;  // moves; the document keeps a null
    return 1;
}

// Looks exactly two levels deep: pszKey names an object in the root, pKeyName a scalar in it. For
// {"net":{"port":80}} these are "net" and "port". The type, index and next step of the query are
// not read, and no failure here sets an error code.
int32_t CJsonParser::GetChildValue(const char* pszKey, const JSON_QUERY_INFO* pQueryInfo, JSON_VALUE_INFO* pValueInfo)
{
    if (pszKey == nullptr || pQueryInfo == nullptr || pValueInfo == nullptr || pQueryInfo->pKeyName == nullptr)
        return 0;
    if (!m_doc.IsObject()) return 0;
    JSON_VALUE::MemberIterator outer = m_doc.FindMember(pszKey);
    if (outer == m_doc.MemberEnd() || !outer->value.IsObject()) return 0;
    JSON_VALUE::MemberIterator inner = outer->value.FindMember(pQueryInfo->pKeyName);
    if (inner == outer->value.MemberEnd() || !KindMatches(inner->value, pValueInfo->dwType)) return 0;
    ReadField(inner->value, pValueInfo);
    return 1;
}

// The member must be a real one, not the end position, as it is dereferenced unchecked. Moving its
// value out leaves the member in place, so a caller's loop over the members can go on.
int32_t CJsonParser::GetMemberValue(JSON_VALUE_INFO* pValueInfo, JSON_VALUE::MemberIterator member)
{
    if (pValueInfo == nullptr) return 0;
    if (pValueInfo->dwType == JSON_TYPE_VALUE) {
        pValueInfo->Value = member->value;  // moves; the document keeps a null
        return 1;
    }
    if (!KindMatches(member->value, pValueInfo->dwType)) return 0;
    ReadField(member->value, pValueInfo);
    return 1;
}

// Adds a new name only; an existing one is refused, not overwritten. The members are rebuilt into
// a second list: adding "b" before "c" to {"a":1,"c":3} gives a, b, c.
int32_t CJsonParser::AddMember(const char* pszKey, JSON_VALUE_INFO* pValueInfo, const char* pszBeforeKey)
{
    if (pszKey == nullptr || pValueInfo == nullptr || !m_doc.IsObject()) return Fail17();
    if (m_doc.FindMember(pszKey) != m_doc.MemberEnd()) return Fail17();
    const DWORD dwType = pValueInfo->dwType;
    if (dwType < JSON_TYPE_BOOL || dwType > JSON_TYPE_VALUE) return Fail17();
    try {
        JSON_VALUE name(pszKey, (SizeType)strlen(pszKey), m_allocator);
        JSON_VALUE value;
        if (dwType != JSON_TYPE_VALUE && !BuildScalar(pValueInfo, value, m_allocator)) return Fail17();
        JSON_VALUE::MemberIterator before = m_doc.MemberEnd();
        // A name that is not found gives the end position, so the new member is appended.
        if (pszBeforeKey != nullptr) before = m_doc.FindMember(pszBeforeKey);

        // The new member list in its final order, in room made for all of it.
        JSON_VALUE ordered;
        // The last allocation in this method. Everything that can throw comes before the first
        // move, so a failure leaves both the document and the caller's record complete.
        MakeObject(ordered, m_doc.MemberCount() + 1, &m_allocator);
        if (dwType == JSON_TYPE_VALUE) value = pValueInfo->Value;  // the record keeps a null
        for (JSON_VALUE::MemberIterator it = m_doc.MemberBegin(); it != m_doc.MemberEnd(); ++it) {
            if (it == before) ordered.AddMember(name, value, m_allocator);
            // Moves name and value, which leaves nulls behind in m_doc until the new list replaces
            // it below.
            ordered.AddMember(it->name, it->value, m_allocator);
        }
        if (before == m_doc.MemberEnd()) ordered.AddMember(name, value, m_allocator);
        // Only the value part of the document is replaced; its allocator and parse state stay.
        static_cast<JSON_VALUE&>(m_doc) = ordered;
        return 1;
    }
    JSON_CATCH_AND_LOG()
}

// ---- text conversion ------------------------------------------------------------------

int32_t CJsonParser::ReplaceText(JSON_VALUE& value, const char* pszName, DWORD dwParam, JSON_CONVERT_FUNC fnConvert)
{
    // A result of 0 from the callback means that the text stays as it is. With any other result
    // the callback must have written the buffer, which is not cleared between calls and could
    // still hold the text of an earlier one.
    if (fnConvert(pszName, value.GetString(), m_szConvertBuf, JSON_CONVERT_BUF_LEN, m_pUser, dwParam) == 0) return 1;
    // The length is bounded by the buffer, so a result that fills it without a terminating zero is
    // still taken.
    const size_t len = strnlen(m_szConvertBuf, JSON_CONVERT_BUF_LEN);
    JSON_VALUE text(m_szConvertBuf, (SizeType)len, m_allocator);
    value = text;
    return 1;
}

// Converts the string values below an object or array, depth first. Member names are passed to the
// callback but not changed, and numbers, booleans and nulls are passed over. The 0 at the end is
// for a scalar, which the callers handle before coming here.
int32_t CJsonParser::ConvertValue(JSON_VALUE& value, DWORD dwParam, JSON_CONVERT_FUNC fnConvert)
{
    if (value.IsObject()) {
        for (JSON_VALUE::MemberIterator it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            if (it->value.IsString()) {
                ReplaceText(it->value, it->name.GetString(), dwParam, fnConvert);
            } else if (it->value.IsObject() || it->value.IsArray()) {
                if (!ConvertValue(it->value, dwParam, fnConvert)) return 0;
            }
        }
        return 1;
    }
    if (value.IsArray()) {
        for (JSON_VALUE::ValueIterator it = value.Begin(); it != value.End(); ++it) {
            if (it->IsString()) {
                // An item has no name: its own text stands in for one.
                ReplaceText(*it, it->GetString(), dwParam, fnConvert);
            } else if (it->IsObject() || it->IsArray()) {
                if (!ConvertValue(*it, dwParam, fnConvert)) return 0;
            }
        }
        return 1;
    }
    return 0;
}

// An exception on the way ends the run with 0, and strings converted before it keep their new
// text.
int32_t CJsonParser::ConvertStrings(DWORD dwParam, JSON_CONVERT_FUNC fnConvert, void* pUser)
{
    // Kept in a member because ReplaceText hands it to the callback from any depth of the
    // recursion.
    m_pUser = pUser;
    if (fnConvert == nullptr) return 1;
    try {
        // A root string has no name, so its own text is passed as one, as for array items.
        if (m_doc.IsString()) return ReplaceText(m_doc, m_doc.GetString(), dwParam, fnConvert);
        if (!m_doc.IsObject() && !m_doc.IsArray()) return Fail17();
        return ConvertValue(m_doc, dwParam, fnConvert);
    }
    JSON_CATCH_AND_LOG()
}

// ---- writer ----------------------------------------------------------------------------

void CJsonParser::ResetWriter()
{
    // Must come before the first writer call and before each new text. It drops the old output and
    // its memory, which ends the life of pointers from GetBuffer and GetJsonText, and resets the
    // writer's nesting so that a root value is accepted again.
    m_buffer.Clear();
    m_buffer.ShrinkToFit();
    m_writer.Reset(m_buffer);
}

int32_t CJsonParser::StartObject()
{
    // Checked here because the library only asserts the order of calls. An object may start as the
    // root, as an array item or after a name.
    if (!m_writer.CanWriteValue()) return 0;
    try {
        return m_writer.StartObject() ? 1 : 0;
    }
    JSON_CATCH_AND_LOG()
}

int32_t CJsonParser::EndObject()
{
    // Refused when the innermost open level is an array or when a name has no value yet.
    if (!m_writer.CanEnd(false)) return 0;
    try {
        return m_writer.EndObject() ? 1 : 0;
    }
    JSON_CATCH_AND_LOG()
}

int32_t CJsonParser::StartArray()
{
    if (!m_writer.CanWriteValue()) return 0;
    try {
        return m_writer.StartArray() ? 1 : 0;
    }
    JSON_CATCH_AND_LOG()
}

int32_t CJsonParser::EndArray()
{
    // Refused unless the innermost open level is an array.
    if (!m_writer.CanEnd(true)) return 0;
    try {
        return m_writer.EndArray() ? 1 : 0;
    }
    JSON_CATCH_AND_LOG()
}

// One value of record type 1 to 7 where the writer accepts a value.
int32_t CJsonParser::WriteScalar(const JSON_VALUE_INFO* pValueInfo)
{
    switch (pValueInfo->dwType) {
    case JSON_TYPE_BOOL: return m_writer.Bool(pValueInfo->bValue != 0) ? 1 : 0;
    case JSON_TYPE_STRING:
        if (pValueInfo->pString == nullptr) return 0;
        // The length comes from the terminating zero, and dwStringLen is not read, unlike in
        // BuildScalar. A text with an embedded zero is therefore written up to that zero.
        return m_writer.String(pValueInfo->pString, (SizeType)strlen(pValueInfo->pString)) ? 1 : 0;
    case JSON_TYPE_INT: return m_writer.Int(pValueInfo->iValue) ? 1 : 0;
    case JSON_TYPE_UINT: return m_writer.Uint(pValueInfo->dwValue) ? 1 : 0;
    case JSON_TYPE_DOUBLE: return m_writer.Double(pValueInfo->dValue) ? 1 : 0;
    case JSON_TYPE_INT64: return m_writer.Int64(pValueInfo->i64Value) ? 1 : 0;
    case JSON_TYPE_UINT64: return m_writer.Uint64(pValueInfo->u64Value) ? 1 : 0;
    default: return 0;
    }
}

// An object or array written member by member; null members and items are left out.
int32_t CJsonParser::WriteWhole(const JSON_VALUE& value)
{
    // Writes one member value or item. Both loops below leave out nulls first, so what reaches the
    // last line is a number and GetDouble may be called on it.
    auto writeItem = [this](const JSON_VALUE& item) -> bool {
        if (item.IsObject() || item.IsArray()) return WriteWhole(item) != 0;
        if (item.IsBool()) return m_writer.Bool(item.GetBool());
        if (item.IsString()) return m_writer.String(item.GetString(), item.GetStringLength());
        // Covers the smaller integer kinds too, as whatever fits INT or UINT also fits a signed
        // 64-bit integer.
        if (item.IsInt64()) return m_writer.Int64(item.GetInt64());
        // Numbers a signed 64-bit integer cannot hold keep their own form.
        if (item.IsUint64()) return m_writer.Uint64(item.GetUint64());
        return m_writer.Double(item.GetDouble());
    };
    if (value.IsObject()) {
        if (!m_writer.StartObject()) return 0;
        for (JSON_VALUE::ConstMemberIterator it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            // Skipped before the name is written, or the name would stand without a value:
            // {"a":null,"b":1} becomes {"b":1}.
            if (it->value.IsNull()) continue;
            if (!m_writer.Key(it->name.GetString(), it->name.GetStringLength()) || !writeItem(it->value)) return 0;
        }
        return m_writer.EndObject() ? 1 : 0;
    }
    if (value.IsArray()) {
        if (!m_writer.StartArray()) return 0;
        for (JSON_VALUE::ConstValueIterator it = value.Begin(); it != value.End(); ++it) {
            // Leaving out an item shifts the later ones: [1,null,2] is written as [1,2].
            if (it->IsNull()) continue;
            if (!writeItem(*it)) return 0;
        }
        return m_writer.EndArray() ? 1 : 0;
    }
    return 0;
}

// Writes a name and its value into the open object. The value is only read, so a record of type
// JSON_TYPE_VALUE keeps its object or array.
int32_t CJsonParser::WriteMember(const char* pszKey, JSON_VALUE_INFO* pValueInfo)
{
    if (pszKey == nullptr || pValueInfo == nullptr) return 0;
    const DWORD dwType = pValueInfo->dwType;
    if (dwType > JSON_TYPE_VALUE) return Fail17();
    // Refused before the name is written, so the output never ends in a lone name.
    if (!m_writer.CanWriteKey()) return Fail17();
    if (dwType == JSON_TYPE_STRING && pValueInfo->pString == nullptr) return Fail17();
    // Only objects and arrays are taken as whole values; scalars have record types of their own.
    if (dwType == JSON_TYPE_VALUE && !pValueInfo->Value.IsObject() && !pValueInfo->Value.IsArray()) return Fail17();
    if (dwType == JSON_TYPE_DOUBLE && !IsFinite(pValueInfo->dValue)) return Fail17();
    if (dwType == JSON_TYPE_VALUE && !AllFinite(pValueInfo->Value)) return Fail17();
    try {
        if (!m_writer.Key(pszKey, (SizeType)strlen(pszKey))) return Fail17();
        // With this type just the name is written, and the next call has to supply the value, for
        // instance StartObject, StartArray or WriteValue.
        if (dwType == JSON_TYPE_NONE) return 1;
        const int32_t iResult = dwType == JSON_TYPE_VALUE ? WriteWhole(pValueInfo->Value) : WriteScalar(pValueInfo);
        return iResult ? 1 : Fail17();
    }
    JSON_CATCH_AND_LOG()
}

// Writes a lone scalar as the root, as an array item or as the value of a name already written.
// JSON_TYPE_NONE writes nothing and succeeds; whole objects and arrays are refused here.
int32_t CJsonParser::WriteValue(JSON_VALUE_INFO* pValueInfo)
{
    if (pValueInfo == nullptr) return 0;
    const DWORD dwType = pValueInfo->dwType;
    if (dwType == JSON_TYPE_NONE) return 1;
    if (dwType > JSON_TYPE_UINT64) return Fail17();
    if (!m_writer.CanWriteValue()) return Fail17();
    if (dwType == JSON_TYPE_DOUBLE && !IsFinite(pValueInfo->dValue)) return Fail17();
    try {
        return WriteScalar(pValueInfo) ? 1 : Fail17();
    }
    JSON_CATCH_AND_LOG()
}

// The text belongs to m_buffer, so the pointer must not be freed and is lost with further output
// or a reset. Open objects or arrays are not checked for, so the text may still be unfinished.
int32_t CJsonParser::GetBuffer(const char** ppText, DWORD* pdwLen)
{
    if (ppText == nullptr || pdwLen == nullptr) return Fail17();
    try {
        *ppText = m_buffer.GetString();  // may grow by the terminating zero
        *pdwLen = (DWORD)m_buffer.GetSize();
        return 1;
    }
    JSON_CATCH_AND_LOG()
}

// Counts the bytes written so far, without the terminating zero.
int32_t CJsonParser::GetBufferSize(DWORD* pdwLen)
{
    if (pdwLen == nullptr) return Fail17();
    *pdwLen = (DWORD)m_buffer.GetSize();
    return 1;
}

// Appends the document to m_buffer and returns the whole buffer from its start: with 10 bytes
// already there and a document of 20, the length is 30. Call ResetWriter first to get the document
// alone.
int32_t CJsonParser::GetJsonText(const char** ppText, DWORD* pdwLen)
{
    if (ppText == nullptr || pdwLen == nullptr) return Fail17();
    const size_t before = m_buffer.GetSize();
    try {
        // A writer of its own leaves the nesting state of m_writer untouched.
        CJsonWriter writer(m_buffer, &m_allocator);
        // Accept stops with false when the writer refuses a value, such as a double that is NaN or
        // infinite.
        if (!m_doc.Accept(writer)) {
            m_buffer.Pop(m_buffer.GetSize() - before);  // no half document in the output
            return 0;
        }
        *ppText = m_buffer.GetString();
        *pdwLen = (DWORD)m_buffer.GetSize();
        return 1;
    }
    JSON_CATCH_AND_LOG()
}

}  // namespace Kavrin
