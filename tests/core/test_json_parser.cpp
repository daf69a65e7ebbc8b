// The JSON wrapper: parse reports, query chains, member placement, the compact
// writer (checked by python3's json module), text conversion, the nesting
// bound and allocation failures.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "JsonParser.h"
#include "Module/Log/LogService.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

using namespace Kavrin;

namespace {

// Runs the JSON wrapper against literal texts and checks its return values, last-error codes, log
// lines and output text. Each test gets a freshly started core from this fixture and a sink that
// collects log lines. Queries are chains of steps built by the small helpers below, and results
// are read back through the writer, the document itself or an independent reading by python. The
// allocator's failure setting and the last error are shared state: tests clear the error just
// before a call whose code they check, and disarm the allocator before they read results back.
class JsonFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &m_sink));
        // Cleared as the last step of the setup, so that a code left by starting the core or
        // registering the sink is not taken for the result of a test.
        CoreBase_SetLastError(0);
    }
    void TearDown() override
    {
        // The failure setting is static and outlives a parser. A test that stops at a failed
        // ASSERT may leave it armed, so it is disarmed here before the next test can meet it. The
        // log callback is withdrawn next, while m_sink still exists, and the core is shut down
        // last.
        CJsonAllocator::SetFailAfter(-1);
        CoreBase_SetLogCallBack(LOG_LEVEL_INF, nullptr, nullptr);
        CoreBase_Fini();
    }
    // The log line arrives on the writer thread.
    bool Logged(const std::string& needle) { return m_sink.Wait(needle); }
    // Passes the length explicitly, so the text is bounded by its size and not by a terminator.
    static int32_t Parse(CJsonParser& json, const std::string& text)
    {
        return json.Parse(text.data(), (DWORD)text.size());
    }
    // Resets the writer first because GetJsonText appends: without that, a second call on the same
    // parser would return two documents in one string. The result is copied into a std::string, so
    // it stays valid when the writer is used again.
    static std::string Text(CJsonParser& json)
    {
        json.ResetWriter();
        const char* p = nullptr;
        DWORD len = 0;
        if (!json.GetJsonText(&p, &len)) return "<failed>";
        return std::string(p, len);
    }
    // python3's reading of a JSON text, re-written canonically.
    static std::string PythonCanonical(const std::string& text)
    {
        const std::string dir = dtest::TempDir("json_python");
        const std::string path = dir + "/t.json";
        // The stream is a temporary that is destroyed at the end of this statement, which closes
        // and flushes the file before python opens it.
        std::ofstream(path, std::ios::binary) << text;
        std::string out;
        const int rc =
            dtest::RunCommand(dtest::Python3() +
                                  " -c \"import json,sys; d=json.load(open(sys.argv[1],'rb')); "
                                  "sys.stdout.write(json.dumps(d, sort_keys=True, separators=(',',':')))\" '" +
                                  path + "'",
                              &out);
        // A refusal comes back as a marked string and not as a test failure, so an equality check
        // fails with python's message in view, and a caller can also search for the marker.
        return rc == 0 ? out : "<python refused: " + out + ">";
    }

    dtest::LogSink m_sink;
};

// Makes a step of type 0, which selects a member by name. The step borrows both the name and the
// next step, so chains are built from the end to the front and every part must live as long as the
// chain is used.
JSON_QUERY_INFO Member(const char* name, JSON_QUERY_INFO* next = nullptr)
{
    JSON_QUERY_INFO q;
    q.dwType = 0;
    q.pKeyName = name;
    q.pNext = next;
    return q;
}

// Makes a step of type 1, which selects an array item by its zero-based index. Member("a", &item)
// with an Item(1) behind it therefore means root["a"][1].
JSON_QUERY_INFO Item(DWORD index, JSON_QUERY_INFO* next = nullptr)
{
    JSON_QUERY_INFO q;
    q.dwType = 1;
    q.dwIndex = index;
    q.pNext = next;
    return q;
}

// Gives an array nested to exactly the depth asked for: 3 yields "[[[]]]".
std::string Brackets(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// ---- parse ------------------------------------------------------------------------

TEST_F(JsonFixture, ParseValidArrayRootAndTruncated)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{\"a\":1,\"b\":[true,null,\"x\"]}"), 1);
    EXPECT_TRUE(json.GetDocument().IsObject());
    ASSERT_EQ(Parse(json, "[1,2,3]"), 1);
    EXPECT_TRUE(json.GetDocument().IsArray());

    // Cut after the first member's value: the library's code 6 at offset 6.
    CoreBase_SetLastError(0);
    // The text has six characters, so offset 6 is its end: the parser wanted a comma or brace
    // there and found nothing. The array from the parse before must survive, which the size of 3
    // confirms.
    EXPECT_EQ(Parse(json, "{\"a\":1"), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_TRUE(Logged("CJsonParser::Parse, error[6:6][Missing a comma or '}' after an object member.]"));
    EXPECT_TRUE(json.GetDocument().IsArray()) << "the document keeps its value";
    EXPECT_EQ(json.GetDocument().Size(), 3u);

    // Exactly the length given is parsed.
    const std::string longer = "[4]garbage";
    // Three bytes cover just "[4]", so the rest of the string must not be looked at. With the full
    // length the same text fails, because something follows the root.
    EXPECT_EQ(json.Parse(longer.data(), 3), 1);
    EXPECT_EQ(json.GetDocument()[0].GetInt(), 4);
    EXPECT_EQ(json.Parse(longer.data(), (DWORD)longer.size()), 0);
    EXPECT_TRUE(Logged("[The document root must not be followed by other values.]"));
    EXPECT_EQ(json.Parse("", 0), 0);
    EXPECT_TRUE(Logged("CJsonParser::Parse, error[1:0][The document is empty.]"));
    EXPECT_EQ(json.Parse(nullptr, 5), 0);
}

TEST_F(JsonFixture, NestingIsBoundedBeforeParsing)
{
    CJsonParser json;
    EXPECT_EQ(Parse(json, Brackets(256)), 1) << "depth 256 is accepted";
    CoreBase_SetLastError(0);
    EXPECT_EQ(Parse(json, Brackets(257)), 0) << "depth 257 is refused";
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    // Offsets count from zero, so the bracket that opens level 257 stands at offset 256, equal to
    // the limit in the same message.
    EXPECT_TRUE(Logged("CJsonParser::Parse, Nesting Too Deep, dwOffset[256], dwMaxDepth[256]"));

    std::string objects;
    // Builds 256 nested objects around the number 1, which is the deepest text accepted. Wrapping
    // it in one array makes level 257 and is refused, so objects and arrays count towards the same
    // bound.
    for (int i = 0; i < 256; ++i) objects += "{\"k\":";
    objects += "1" + std::string(256, '}');
    EXPECT_EQ(Parse(json, objects), 1);
    EXPECT_EQ(Parse(json, "[" + objects + "]"), 0);

    // Neither text may reach a recursive descent, where 100000 levels could exhaust the stack. The
    // first never closes its brackets and the second is well formed; both must be refused for
    // their depth.
    EXPECT_EQ(Parse(json, std::string(100000, '[')), 0);
    EXPECT_EQ(Parse(json, Brackets(100000)), 0);
    EXPECT_TRUE(json.GetDocument().IsObject()) << "refused texts leave the document as it was";

    // Brackets inside texts, escaped quotes included, are no nesting.
    const std::string inText = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\\\\\"]";
    EXPECT_EQ(Parse(json, inText), 1);
    // The text holds 1000 square brackets, one escaped quote, 1000 braces and one escaped
    // backslash: 1000 + 1 + 1000 + 1 = 2002 characters after unescaping. If the depth scan took
    // the escaped quote for the end of the text, the braces after it would count as nesting.
    EXPECT_EQ(json.GetDocument()[0].GetStringLength(), 2002u);
}

// ---- query chains -------------------------------------------------------------------

TEST_F(JsonFixture, TypedReadsByChain)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json,
                    "{\"a\":[5,7],\"s\":\"text\",\"d\":1.5,\"big\":18446744073709551615,\"n\":-3,"
                    "\"t\":true,\"o\":{},\"e\":[]}"),
              1);
    JSON_QUERY_INFO item1 = Item(1);
    JSON_QUERY_INFO a = Member("a", &item1);
    // Each case reads the same item, root["a"][1], which is 7, as another type. A small positive
    // integer satisfies the four integer types but is not converted to a double, a text or a bool.
    struct Case {
        JSON_QUERY_INFO* chain;
        DWORD type;
        int32_t result;
    } cases[] = {
        {&a, JSON_TYPE_INT, 1},   {&a, JSON_TYPE_UINT, 1},   {&a, JSON_TYPE_DOUBLE, 0},
        {&a, JSON_TYPE_INT64, 1}, {&a, JSON_TYPE_UINT64, 1}, {&a, JSON_TYPE_STRING, 0},
        {&a, JSON_TYPE_BOOL, 0},  {&a, JSON_TYPE_NONE, 0},   {&a, JSON_TYPE_VALUE, 0},
    };
    for (const Case& c : cases) {
        JSON_VALUE_INFO v;
        v.dwType = c.type;
        CoreBase_SetLastError(0);
        EXPECT_EQ(json.GetValue(c.chain, &v), c.result) << "type " << c.type;
        EXPECT_EQ(CoreBase_GetLastError(), c.result ? 0u : 17u) << "type " << c.type;
        if (c.result) {
            // The case decides which field is filled, so one integer field holding 7 is enough.
            EXPECT_TRUE(v.iValue == 7 || v.dwValue == 7 || v.i64Value == 7 || v.u64Value == 7);
        }
    }

    JSON_VALUE_INFO v;
    JSON_QUERY_INFO s = Member("s");
    v.dwType = JSON_TYPE_STRING;
    ASSERT_EQ(json.GetValue(&s, &v), 1);
    EXPECT_EQ(std::string(v.pString, v.dwStringLen), "text");
    JSON_QUERY_INFO d = Member("d");
    v.dwType = JSON_TYPE_DOUBLE;
    ASSERT_EQ(json.GetValue(&d, &v), 1);
    EXPECT_EQ(v.dValue, 1.5);
    JSON_QUERY_INFO big = Member("big");
    // The value is 2^64 - 1, beyond the signed 64-bit range, so the signed read must fail where
    // the unsigned one succeeds. The -3 below is the opposite case: a negative number has no
    // unsigned reading.
    v.dwType = JSON_TYPE_INT64;
    EXPECT_EQ(json.GetValue(&big, &v), 0);
    v.dwType = JSON_TYPE_UINT64;
    ASSERT_EQ(json.GetValue(&big, &v), 1);
    EXPECT_EQ(v.u64Value, 18446744073709551615ull);
    JSON_QUERY_INFO n = Member("n");
    v.dwType = JSON_TYPE_UINT;
    EXPECT_EQ(json.GetValue(&n, &v), 0);
    JSON_QUERY_INFO t = Member("t");
    v.dwType = JSON_TYPE_BOOL;
    ASSERT_EQ(json.GetValue(&t, &v), 1);
    EXPECT_EQ(v.bValue, 1);

    // Walk failures: missing member, item out of range, empty name, wrong kind.
    JSON_QUERY_INFO item9 = Item(9);
    JSON_QUERY_INFO a9 = Member("a", &item9);
    JSON_QUERY_INFO missing = Member("zz");
    JSON_QUERY_INFO empty = Member("");
    JSON_QUERY_INFO root0 = Item(0);
    // The array "a" has two items, so index 9 is out of range, and the last chain asks an object
    // root for an item by index. The error is cleared in each round, so each failure must set 17
    // itself.
    for (JSON_QUERY_INFO* chain : {&a9, &missing, &empty, &root0}) {
        v.dwType = JSON_TYPE_INT;
        CoreBase_SetLastError(0);
        EXPECT_EQ(json.GetValue(chain, &v), 0);
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
    }
    EXPECT_EQ(json.GetValue(nullptr, &v), 0);
    EXPECT_EQ(json.GetValue(&s, nullptr), 0);
    EXPECT_EQ(json.HasMember("s"), 1);
    EXPECT_EQ(json.HasMember("zz"), 0);
    EXPECT_EQ(json.HasMember(""), 0);
}

TEST_F(JsonFixture, ChainEndingAtObjectOrArrayFails)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{\"o\":{},\"e\":[]}"), 1);
    // Reading, setting and deleting must all refuse a chain whose last step lands on a container,
    // even an empty one. The text compared after the loop shows that none of the refused calls
    // changed the document.
    for (const char* name : {"o", "e"}) {
        JSON_QUERY_INFO q = Member(name);
        JSON_VALUE_INFO v;
        v.dwType = JSON_TYPE_INT;
        CoreBase_SetLastError(0);
        EXPECT_EQ(json.GetValue(&q, &v), 0);
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
        CoreBase_SetLastError(0);
        EXPECT_EQ(json.SetValue(&q, &v), 0);
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
        CoreBase_SetLastError(0);
        EXPECT_EQ(json.Delete(&q), 0);
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
    }
    EXPECT_EQ(Text(json), "{\"o\":{},\"e\":[]}");
}

TEST_F(JsonFixture, SetValueOverwritesOnlyTheSameKind)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{\"n\":5,\"s\":\"old\",\"a\":[1,2.5]}"), 1);
    JSON_QUERY_INFO n = Member("n");
    JSON_VALUE_INFO v;
    v.dwType = JSON_TYPE_STRING;
    v.pString = "new";
    v.dwStringLen = 3;
    CoreBase_SetLastError(0);
    // The member holds a number, so a text is refused and the kind stays as it was. The same
    // record is then used on "s", where a text already stands.
    EXPECT_EQ(json.SetValue(&n, &v), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    JSON_QUERY_INFO s = Member("s");
    const std::string longText(100, 'L');
    v.pString = longText.c_str();
    // The given length decides, not the terminator: 40 of the 100 characters are stored, as the
    // final text shows.
    v.dwStringLen = 40;  // a prefix
    ASSERT_EQ(json.SetValue(&s, &v), 1);
    v.dwType = JSON_TYPE_INT;
    v.iValue = -9;
    ASSERT_EQ(json.SetValue(&n, &v), 1);
    JSON_QUERY_INFO item1 = Item(1);
    JSON_QUERY_INFO a1 = Member("a", &item1);
    v.dwType = JSON_TYPE_DOUBLE;
    v.dValue = 0.25;
    ASSERT_EQ(json.SetValue(&a1, &v), 1);
    EXPECT_EQ(Text(json), "{\"n\":-9,\"s\":\"" + std::string(40, 'L') + "\",\"a\":[1,0.25]}");
}

TEST_F(JsonFixture, DeleteAndRemoveMember)
{
    CJsonParser json;
    std::string big = "{\"arr\":[";
    // Each item equals its own index, so a shift shows in the value: after item 300 is deleted,
    // index 300 holds 301. The remaining 399 items have indexes 0 to 398, which puts 400 out of
    // range.
    for (int i = 0; i < 400; ++i) big += (i ? "," : "") + std::to_string(i);
    big += "]}";
    ASSERT_EQ(Parse(json, big), 1);
    JSON_QUERY_INFO i300 = Item(300);
    JSON_QUERY_INFO d300 = Member("arr", &i300);
    ASSERT_EQ(json.Delete(&d300), 1);
    EXPECT_EQ(json.GetDocument()["arr"].Size(), 399u);
    EXPECT_EQ(json.GetDocument()["arr"][300].GetInt(), 301) << "later items move up";
    JSON_QUERY_INFO i400 = Item(400);
    JSON_QUERY_INFO d400 = Member("arr", &i400);
    CoreBase_SetLastError(0);
    EXPECT_EQ(json.Delete(&d400), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_TRUE(Logged("CJsonParser::Delete  Can't find pQueryInfo->dwIndex[400] in arrayItem."));
    JSON_QUERY_INFO nokey = Member("nokey");
    EXPECT_EQ(json.Delete(&nokey), 0);
    EXPECT_TRUE(Logged("CJsonParser::Delete  Can't find pQueryInfo->pKeyName[nokey] in member."));
    JSON_QUERY_INFO wrong = Item(0);
    EXPECT_EQ(json.Delete(&wrong), 0);
    EXPECT_TRUE(Logged("CJsonParser::Delete  arrayItem neither Object nor Array."));

    ASSERT_EQ(Parse(json, "{\"a\":1,\"b\":2,\"c\":3}"), 1);
    ASSERT_EQ(json.RemoveMember("a"), 1);
    EXPECT_EQ(Text(json), "{\"b\":2,\"c\":3}") << "the others keep their order";
    CoreBase_SetLastError(0);
    EXPECT_EQ(json.RemoveMember("a"), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);

    // The document is parsed again because Delete is compared with RemoveMember on the same input.
    // Delete fills the gap with the last member, so "c" moves to the front, while RemoveMember
    // above kept the order. Code that depends on member order must choose between them.
    ASSERT_EQ(Parse(json, "{\"a\":1,\"b\":2,\"c\":3}"), 1);
    JSON_QUERY_INFO a = Member("a");
    ASSERT_EQ(json.Delete(&a), 1);
    EXPECT_EQ(Text(json), "{\"c\":3,\"b\":2}") << "the last member takes its place";
}

TEST_F(JsonFixture, ArraySizeItemsAndObjectsMovedOut)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{\"a\":[1,[2,3,4],{\"x\":1}],\"o\":{\"p\":{\"q\":5}}}"), 1);
    DWORD size = 0;
    // GetArraySize measures the array reached by the step before the last, so the chain needs one
    // more step behind the array. That step's index plays no part in the size: here 0 is used and
    // the answer is still 3.
    JSON_QUERY_INFO end = Item(0);
    JSON_QUERY_INFO a = Member("a", &end);
    ASSERT_EQ(json.GetArraySize(&a, &size), 1);
    EXPECT_EQ(size, 3u);
    JSON_QUERY_INFO aAlone = Member("a");
    CoreBase_SetLastError(0);
    EXPECT_EQ(json.GetArraySize(&aAlone, &size), 0) << "the chain names the array with its second-to-last step";
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    JSON_QUERY_INFO stop = Item(0);
    // Index 1 selects [2,3,4] within "a", and the extra step behind it makes this inner array the
    // one that is measured.
    JSON_QUERY_INFO inner = Item(1, &stop);
    JSON_QUERY_INFO aInner = Member("a", &inner);
    ASSERT_EQ(json.GetArraySize(&aInner, &size), 1);
    EXPECT_EQ(size, 3u);

    JSON_QUERY_INFO item2 = Item(2);
    JSON_QUERY_INFO a2 = Member("a", &item2);
    JSON_VALUE out;
    // The item is moved out and not copied, so a second read of the same place would find a null.
    // Callers that need the value again must keep the one they received.
    ASSERT_EQ(json.GetArrayItem(&a2, &out), 1);
    EXPECT_TRUE(out.IsObject());
    EXPECT_TRUE(json.GetDocument()["a"][2].IsNull()) << "the document keeps a null";
    JSON_QUERY_INFO zeroType = Member("a", &item2);
    // Redirects the copied step, so the chain now asks for member "a" inside the array "a".
    // GetArrayItem needs an index as its last step and refuses a name there.
    zeroType.pNext = &aAlone;  // last step with dwType 0
    EXPECT_EQ(json.GetArrayItem(&zeroType, &out), 0);

    JSON_QUERY_INFO p = Member("p");
    JSON_QUERY_INFO op = Member("o", &p);
    JSON_VALUE_INFO v;
    ASSERT_EQ(json.GetObject(&op, &v), 1);
    EXPECT_EQ(v.Value["q"].GetInt(), 5);
    EXPECT_TRUE(json.GetDocument()["o"]["p"].IsNull());
    // This refusal differs from the failing calls above, which set 17: the caller learns of it
    // from the return value alone.
    CoreBase_SetLastError(0);
    EXPECT_EQ(json.GetObject(&op, &v), 0) << "now a null";
    EXPECT_EQ(CoreBase_GetLastError(), 0u) << "without last error";

    ASSERT_EQ(Parse(json, "[10,20]"), 1);
    // With a root array a single step is enough. For the size it only stands behind the root, and
    // for GetArrayItem its index 1 selects 20.
    JSON_QUERY_INFO rootItem = Item(1);
    ASSERT_EQ(json.GetArraySize(&rootItem, &size), 1);
    EXPECT_EQ(size, 2u);
    ASSERT_EQ(json.GetArrayItem(&rootItem, &out), 1);
    EXPECT_EQ(out.GetInt(), 20);
    rootItem.dwType = 2;
    EXPECT_EQ(json.GetArrayItem(&rootItem, &out), 0) << "a one-step chain needs type 1";
}

TEST_F(JsonFixture, ChildAndMemberValues)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{\"Event\":{\"id\":42,\"name\":\"n\"},\"list\":[1]}"), 1);
    JSON_QUERY_INFO id = Member("id");
    JSON_VALUE_INFO v;
    v.dwType = JSON_TYPE_UINT;
    // The chain starts inside the named child, so it holds just "id" and not "Event". A wrong
    // type, and a child that is an array, both return 0 without touching the last error.
    ASSERT_EQ(json.GetChildValue("Event", &id, &v), 1);
    EXPECT_EQ(v.dwValue, 42u);
    v.dwType = JSON_TYPE_STRING;
    CoreBase_SetLastError(0);
    EXPECT_EQ(json.GetChildValue("Event", &id, &v), 0);
    EXPECT_EQ(json.GetChildValue("list", &id, &v), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 0u);

    // The iterator names the member directly, so no chain is walked. With the whole-value type the
    // array is moved out and a null stays behind in the document.
    JSON_VALUE::MemberIterator list = json.GetDocument().FindMember("list");
    v.dwType = JSON_TYPE_VALUE;
    EXPECT_EQ(json.GetMemberValue(&v, list), 1) << "a value moved out is reported as done";
    EXPECT_TRUE(v.Value.IsArray());
    EXPECT_TRUE(json.GetDocument()["list"].IsNull());
    JSON_VALUE::MemberIterator event = json.GetDocument().FindMember("Event");
    v.dwType = JSON_TYPE_INT;
    EXPECT_EQ(json.GetMemberValue(&v, event), 0);
}

// ---- adding members ---------------------------------------------------------------------

TEST_F(JsonFixture, AddMemberPlacement)
{
    // The third argument names the member to insert before. A name that is not found is no error:
    // the new member goes to the end, just as with a null.
    struct Case {
        const char* before;
        const char* result;
    } cases[] = {
        {"b", "{\"a\":1,\"x\":9,\"b\":2,\"c\":3}"},
        {"a", "{\"x\":9,\"a\":1,\"b\":2,\"c\":3}"},
        {"nope", "{\"a\":1,\"b\":2,\"c\":3,\"x\":9}"},
        {nullptr, "{\"a\":1,\"b\":2,\"c\":3,\"x\":9}"},
    };
    for (const Case& c : cases) {
        CJsonParser json;
        ASSERT_EQ(Parse(json, "{\"a\":1,\"b\":2,\"c\":3}"), 1);
        JSON_VALUE_INFO v;
        v.dwType = JSON_TYPE_INT;
        v.iValue = 9;
        ASSERT_EQ(json.AddMember("x", &v, c.before), 1);
        EXPECT_EQ(Text(json), c.result) << (c.before ? c.before : "(null)");
        CoreBase_SetLastError(0);
        // The name already exists, so the addition is refused wherever it would be placed. This
        // keeps member names unique for the calls that look them up.
        EXPECT_EQ(json.AddMember("a", &v, nullptr), 0) << "a second member a";
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
    }

    CJsonParser json;
    ASSERT_EQ(Parse(json, "{}"), 1);
    JSON_VALUE_INFO text;
    text.dwType = JSON_TYPE_STRING;
    text.pString = "abcdefgh";
    text.dwStringLen = 3;
    ASSERT_EQ(json.AddMember("s", &text, nullptr), 1);
    JSON_VALUE_INFO whole;
    whole.dwType = JSON_TYPE_VALUE;
    ASSERT_EQ(Parse(json, "{\"keep\":0}"), 1);
    CJsonParser source;
    ASSERT_EQ(Parse(source, "{\"sub\":{\"k\":[1,2]}}"), 1);
    JSON_QUERY_INFO sub = Member("sub");
    // Moves the subtree out of one parser and then into another. After each move the giver holds a
    // null, so the record cannot be added a second time with the same content.
    ASSERT_EQ(source.GetObject(&sub, &whole), 1);
    ASSERT_EQ(json.AddMember("moved", &whole, "keep"), 1);
    EXPECT_TRUE(whole.Value.IsNull()) << "the record keeps a null";
    EXPECT_EQ(Text(json), "{\"moved\":{\"k\":[1,2]},\"keep\":0}");
    JSON_VALUE_INFO other;
    other.dwType = 9;
    EXPECT_EQ(json.AddMember("z", &other, nullptr), 0);
    ASSERT_EQ(Parse(json, "[1]"), 1);
    EXPECT_EQ(json.AddMember("z", &text, nullptr), 0) << "the root is no object";
}

// ---- writer -----------------------------------------------------------------------------

TEST_F(JsonFixture, WriterBuildsCompactTextPythonAccepts)
{
    CJsonParser json;
    json.ResetWriter();
    ASSERT_EQ(json.StartObject(), 1);
    JSON_VALUE_INFO v;
    v.dwType = JSON_TYPE_STRING;
    v.pString = "quote\" slash\\ tab\t \xE4\xB8\xAD";
    v.dwStringLen = 1;  // ignored: the text runs to its terminator
    ASSERT_EQ(json.WriteMember("s", &v), 1);
    v.dwType = JSON_TYPE_INT64;
    // This is -(2^53 + 1), the first integer in that direction that a double cannot hold, so a
    // writer that went through a double would print another number.
    v.i64Value = -9007199254740993LL;
    ASSERT_EQ(json.WriteMember("i", &v), 1);
    v.dwType = JSON_TYPE_BOOL;
    v.bValue = 1;
    ASSERT_EQ(json.WriteMember("b", &v), 1);
    v.dwType = JSON_TYPE_NONE;
    ASSERT_EQ(json.WriteMember("list", &v), 1) << "a name for the array that follows";
    ASSERT_EQ(json.StartArray(), 1);
    v.dwType = JSON_TYPE_DOUBLE;
    v.dValue = 0.5;
    ASSERT_EQ(json.WriteValue(&v), 1);
    v.dwType = JSON_TYPE_UINT64;
    v.u64Value = 18446744073709551615ull;
    ASSERT_EQ(json.WriteValue(&v), 1);
    v.dwType = JSON_TYPE_NONE;
    EXPECT_EQ(json.WriteValue(&v), 1) << "type 0 writes nothing";
    // The refused call must leave the writer's nesting as it was, since the array and then the
    // object still have to close correctly.
    EXPECT_EQ(json.EndObject(), 0) << "an array is open";
    ASSERT_EQ(json.EndArray(), 1);
    ASSERT_EQ(json.EndObject(), 1);

    const char* text = nullptr;
    DWORD len = 0;
    ASSERT_EQ(json.GetBuffer(&text, &len), 1);
    const std::string written(text, len);
    EXPECT_EQ(written,
              "{\"s\":\"quote\\\" slash\\\\ tab\\t \xE4\xB8\xAD\",\"i\":-9007199254740993,\"b\":true,"
              "\"list\":[0.5,18446744073709551615]}");
    EXPECT_EQ(PythonCanonical(written),
              "{\"b\":true,\"i\":-9007199254740993,\"list\":[0.5,18446744073709551615],"
              "\"s\":\"quote\\\" slash\\\\ tab\\t \\u4e2d\"}");
    DWORD size = 0;
    ASSERT_EQ(json.GetBufferSize(&size), 1);
    EXPECT_EQ(size, len);
    EXPECT_EQ(json.StartObject(), 0) << "the root is complete";
}

TEST_F(JsonFixture, WriterRefusesValuesWhereNoneMayStand)
{
    CJsonParser json;
    JSON_VALUE_INFO v;
    v.dwType = JSON_TYPE_INT;
    CoreBase_SetLastError(0);
    // A new parser's writer has no output until ResetWriter is called, so that call must come
    // before any writing.
    EXPECT_EQ(json.WriteValue(&v), 0) << "not attached yet";
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_EQ(json.StartObject(), 0);

    json.ResetWriter();
    CoreBase_SetLastError(0);
    EXPECT_EQ(json.WriteMember("k", &v), 0) << "a name at the root";
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    // From here on the refused calls run inside an open object. Each of them must write nothing,
    // not even a name or a comma, because the object is closed at the end and must read "{}".
    ASSERT_EQ(json.StartObject(), 1);
    CoreBase_SetLastError(0);
    EXPECT_EQ(json.WriteValue(&v), 0) << "a value without a name in an object";
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_EQ(json.StartArray(), 0);
    EXPECT_EQ(json.EndArray(), 0);
    JSON_VALUE_INFO notWhole;
    notWhole.dwType = JSON_TYPE_VALUE;  // its Value is null
    EXPECT_EQ(json.WriteMember("w", &notWhole), 0);
    v.dwType = 12;
    EXPECT_EQ(json.WriteMember("k", &v), 0);
    EXPECT_EQ(json.WriteMember(nullptr, &v), 0);
    v.dwType = JSON_TYPE_DOUBLE;
    v.dValue = std::numeric_limits<double>::quiet_NaN();
    CoreBase_SetLastError(0);
    // A name written before the value was checked would leave the object half filled, so the value
    // has to be refused before its name goes out.
    EXPECT_EQ(json.WriteMember("nan", &v), 0) << "the library writes no NaN";
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    ASSERT_EQ(json.EndObject(), 1) << "and nothing of it was written";
    const char* text = nullptr;
    // Preset to a value that is not the expected one, so the check below shows that GetBuffer
    // really sets the length.
    DWORD len = 7;
    ASSERT_EQ(json.GetBuffer(&text, &len), 1);
    EXPECT_EQ(std::string(text, len), "{}");

    // A NaN set into the document is refused by GetJsonText without leaving half a text.
    CJsonParser doc;
    ASSERT_EQ(doc.Parse("{\"d\":1.5}", 9), 1);
    JSON_QUERY_INFO d = Member("d");
    // The record still holds the NaN from above. SetValue takes it, since both old and new value
    // are doubles; the refusal comes when the document is written.
    ASSERT_EQ(doc.SetValue(&d, &v), 1);
    doc.ResetWriter();
    EXPECT_EQ(doc.GetJsonText(&text, &len), 0);
    ASSERT_EQ(doc.GetBuffer(&text, &len), 1);
    // Writing had to pass the brace and the name before it met the NaN, so a length of 0 shows
    // that this beginning was taken back.
    EXPECT_EQ(len, 0u);
    json.ResetWriter();
    len = 7;
    ASSERT_EQ(json.GetBuffer(&text, &len), 1);
    EXPECT_EQ(len, 0u) << "reset empties the text";
    EXPECT_EQ(json.GetBuffer(nullptr, &len), 0);
    EXPECT_EQ(json.GetBufferSize(nullptr), 0);
}

TEST_F(JsonFixture, WholeValuesAndDocumentText)
{
    CJsonParser source;
    ASSERT_EQ(Parse(source,
                    "{\"v\":{\"a\":null,\"b\":[1,null,{\"c\":\"t\"},[]],\"d\":2.5,\"e\":18446744073709551615,"
                    "\"f\":false,\"g\":-4}}"),
              1);
    JSON_QUERY_INFO q = Member("v");
    JSON_VALUE_INFO whole;
    whole.dwType = JSON_TYPE_VALUE;
    ASSERT_EQ(source.GetObject(&q, &whole), 1);

    CJsonParser json;
    json.ResetWriter();
    ASSERT_EQ(json.StartObject(), 1);
    ASSERT_EQ(json.WriteMember("w", &whole), 1);
    ASSERT_EQ(json.EndObject(), 1);
    const char* text = nullptr;
    DWORD len = 0;
    ASSERT_EQ(json.GetBuffer(&text, &len), 1);
    const std::string written(text, len);
    // Nulls are dropped from arrays as well as objects: [1,null,{...},[]] becomes three items, so
    // later items move to a lower index. Empty arrays are kept.
    EXPECT_EQ(written, "{\"w\":{\"b\":[1,{\"c\":\"t\"},[]],\"d\":2.5,\"e\":18446744073709551615,\"f\":false,\"g\":-4}}")
        << "nulls left out, numbers in their own form";
    // Works as an equality because the members already stand in sorted order.
    EXPECT_EQ(PythonCanonical(written), written);

    // GetJsonText appends the document to the output text.
    ASSERT_EQ(Parse(json, " { \"k\" : [ 1 , 2 ] } "), 1);
    json.ResetWriter();
    ASSERT_EQ(json.GetJsonText(&text, &len), 1);
    EXPECT_EQ(std::string(text, len), "{\"k\":[1,2]}");
    // Without a reset in between, the second text follows the first directly. The result is two
    // roots and no longer one JSON text, so callers wanting a single document reset the writer
    // first.
    ASSERT_EQ(json.GetJsonText(&text, &len), 1);
    EXPECT_EQ(std::string(text, len), "{\"k\":[1,2]}{\"k\":[1,2]}");
    EXPECT_EQ(json.GetJsonText(nullptr, &len), 0);
}

// ---- text conversion ----------------------------------------------------------------------

namespace {

// Passed as the user pointer and filled by Upper, so a test can check which texts were visited and
// in which order.
struct ConvertLog {
    std::vector<std::string> calls;
};

// Returns 1 when a replacement stands in out and 0 to leave the text alone. Each call is logged
// before that choice, so a kept text still shows up in the list.
DWORD Upper(const char* name, const char* value, char* out, DWORD outLen, void* user, DWORD param)
{
    static_cast<ConvertLog*>(user)->calls.push_back(std::string(name) + "=" + value + "/" + std::to_string(param));
    if (strcmp(value, "keep") == 0) return 0;
    std::string s = value;
    for (char& c : s) c = (char)toupper((unsigned char)c);
    snprintf(out, outLen, "%s", s.c_str());
    return 1;
}

DWORD Unterminated(const char*, const char*, char* out, DWORD outLen, void*, DWORD)
{
    memset(out, 'Q', outLen);  // no terminator at all
    return 1;
}

}  // namespace

TEST_F(JsonFixture, ConvertStringsVisitsEveryText)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{\"a\":\"x\",\"n\":1,\"o\":{\"b\":\"keep\",\"l\":[\"y\",2,{\"c\":\"z\"}]}}"), 1);
    ConvertLog log;
    ASSERT_EQ(json.ConvertStrings(7, &Upper, &log), 1);
    EXPECT_EQ(Text(json), "{\"a\":\"X\",\"n\":1,\"o\":{\"b\":\"keep\",\"l\":[\"Y\",2,{\"c\":\"Z\"}]}}");
    // The visit goes depth first in document order. Member names and numbers are not offered to
    // the function, and the 7 given to ConvertStrings arrives unchanged in each call.
    const std::vector<std::string> expected = {"a=x/7", "b=keep/7", "y=y/7", "c=z/7"};
    EXPECT_EQ(log.calls, expected);

    ASSERT_EQ(Parse(json, "\"root\""), 1);
    log.calls.clear();
    ASSERT_EQ(json.ConvertStrings(1, &Upper, &log), 1);
    EXPECT_EQ(Text(json), "\"ROOT\"");
    EXPECT_EQ(log.calls, std::vector<std::string>{"root=root/1"});

    ASSERT_EQ(Parse(json, "[\"a\"]"), 1);
    // The reply fills the whole area without a terminator, so its length has to come from the
    // buffer's bound and not from a search for the end.
    ASSERT_EQ(json.ConvertStrings(0, &Unterminated, nullptr), 1);
    EXPECT_EQ(json.GetDocument()[0].GetStringLength(), (unsigned)JSON_CONVERT_BUF_LEN)
        << "a reply without terminator is cut at the buffer's end";

    ASSERT_EQ(Parse(json, "5"), 1);
    CoreBase_SetLastError(0);
    // A root that is neither a text nor a container has nothing to convert and counts as an error.
    // Without a function the call succeeds, even on this root.
    EXPECT_EQ(json.ConvertStrings(0, &Upper, &log), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_EQ(json.ConvertStrings(0, nullptr, nullptr), 1) << "no function converts nothing";
}

// ---- allocation failures ------------------------------------------------------------------

TEST_F(JsonFixture, AllocationFailuresEndTheOperationAndLeaveTheObjectUsable)
{
    const std::string message = "CJsonParser, Exception, pError[RapidJson Alloc Failed!]";
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{\"a\":1,\"b\":\"" + std::string(64, 'b') + "\"}"), 1);

    // Zero makes the next allocation fail. It is set again before each operation below, so each
    // one meets its own failure.
    CJsonAllocator::SetFailAfter(0);
    EXPECT_EQ(Parse(json, "[1,2,3]"), 0);
    EXPECT_TRUE(Logged(message));
    EXPECT_TRUE(json.GetDocument().IsObject()) << "the old document stays";

    // At 100 characters the text is too long for RapidJson to keep inside the value itself, so
    // storing it needs an allocation that can fail.
    const std::string longText(100, 's');
    JSON_VALUE_INFO v;
    v.dwType = JSON_TYPE_STRING;
    v.pString = longText.c_str();
    v.dwStringLen = (DWORD)longText.size();
    JSON_QUERY_INFO b = Member("b");
    CJsonAllocator::SetFailAfter(0);
    EXPECT_EQ(json.SetValue(&b, &v), 0);
    ConvertLog log;
    CJsonAllocator::SetFailAfter(0);
    EXPECT_EQ(json.ConvertStrings(0, &Upper, &log), 0) << "the replacement text cannot be stored";
    // The function was called, so the failure came after it, when the reply was being stored, and
    // not before the walk began.
    EXPECT_FALSE(log.calls.empty());
    // Disarmed before the text is read back, because the writer allocates too, as the refused
    // StartObject below shows.
    CJsonAllocator::SetFailAfter(-1);
    EXPECT_EQ(Text(json), "{\"a\":1,\"b\":\"" + std::string(64, 'b') + "\"}") << "nothing half-changed";

    json.ResetWriter();
    CJsonAllocator::SetFailAfter(0);
    EXPECT_EQ(json.StartObject(), 0);
    CJsonAllocator::SetFailAfter(-1);
}

// Members are added only into room made beforehand: a failure at any point
// leaves the document as it was, and the next additions still fit.
TEST_F(JsonFixture, AddMemberSurvivesAFailureAtEveryAllocation)
{
    CJsonParser json;
    ASSERT_EQ(Parse(json, "{}"), 1);
    int added = 0;
    for (int round = 0; round < 60; ++round) {
        const std::string key = "member_with_a_long_name_" + std::to_string(round);
        JSON_VALUE_INFO v;
        v.dwType = JSON_TYPE_STRING;
        const std::string value = "value_long_enough_to_be_allocated_" + std::to_string(round);
        v.pString = value.c_str();
        v.dwStringLen = (DWORD)value.size();
        // The countdown runs from 0 to 4 over the rounds, so the failure meets an addition at
        // different stages or comes too late to meet it. Even rounds ask for a place before the
        // first key and odd ones for the end, so both ways of placing are tried.
        CJsonAllocator::SetFailAfter(round % 5);
        const int32_t r = json.AddMember(key.c_str(), &v, round % 2 ? nullptr : "member_with_a_long_name_0");
        // Disarmed at once, so the failure stays within this one addition.
        CJsonAllocator::SetFailAfter(-1);
        if (r != 0) ++added;
    }
    // Both bounds are needed: with no success or no failure the loop would pass without having
    // tested one of the two outcomes.
    EXPECT_GT(added, 0);
    EXPECT_LT(added, 60) << "some additions must have met a failure";
    // Every member that was added is intact and readable.
    const char* text = nullptr;
    DWORD len = 0;
    json.ResetWriter();
    ASSERT_EQ(json.GetJsonText(&text, &len), 1);
    const std::string canonical = PythonCanonical(std::string(text, len));
    EXPECT_EQ(canonical.find("python refused"), std::string::npos) << canonical;
    // Equal counts show that an addition reported as failed left no member behind, and that none
    // reported as done was lost.
    EXPECT_EQ(json.GetDocument().MemberCount(), (unsigned)added);
    for (JSON_VALUE::ConstMemberIterator it = json.GetDocument().MemberBegin(); it != json.GetDocument().MemberEnd();
         ++it) {
        const std::string name = it->name.GetString();
        const std::string round = name.substr(strlen("member_with_a_long_name_"));
        // Name and value carry the same round number. A member joined from parts of two rounds, or
        // with damaged text, would not match.
        EXPECT_EQ(std::string(it->value.GetString()), "value_long_enough_to_be_allocated_" + round);
    }
}
