// The XML wrapper: cursor rules, prints into buffers (checked by xmllint),
// encodings, files and typed transfers.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "MemoryMgr.h"
#include "Module/Log/LogService.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"
#include "kavrin/XmlBase.h"

using namespace Kavrin;

namespace {

// Exercises the XML wrapper from parsing to pool allocation. An object holds a document and a
// cursor, the current element; parsing, searching, stepping and building move it, while reads,
// element prints and typed transfers start from it, so the order of calls within a test matters. A
// failed search keeps the cursor, whereas stepping out of the root clears it. Whole documents are
// printed to a string and compared with literals, and some also go through xmllint by way of a
// temporary file. The allocation tests start and stop the core, so their objects must be gone
// before CoreBase_Fini.
std::string DocText(CXmlBase& xml)
{
    char buf[8192];
    DWORD len = 0;
    // A document that does not fit gives a text no print can equal, so the caller's comparison
    // fails with a readable message.
    if (!xml.PrintDocToBuffer(buf, sizeof(buf), &len)) return "<print failed>";
    // The print adds no terminator, so the string is built from the reported length.
    return std::string(buf, len);
}

// xmllint's verdict on a printed text.
bool WellFormed(const std::string& text, const std::string& name)
{
    // The name gives each caller a directory of its own, so one test's file does not replace
    // another's.
    const std::string dir = dtest::TempDir("xmllint_" + name);
    const std::string path = dir + "/doc.xml";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // xmllint opens it.
    std::ofstream(path, std::ios::binary) << text;
    return dtest::RunCommand("xmllint --noout '" + path + "' 2>&1") == 0;
}

// The comments are placed on purpose: one before the root and one between B and C, where they stop
// a walk back over siblings. Trailer is a second top-level element, which the wrapper accepts but
// standard XML does not allow.
const char* const kAlarm =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- device -->\n"
    "<DURNOMessage version=\"2\" kind=\"alarm\">\n"
    "  <Version>4.0</Version>\n"
    "  <Command>ALARM</Command>\n"
    "  <Params>\n"
    "    <A>1</A><B>two</B><!-- between --><C/><D><E>deep</E></D>\n"
    "  </Params>\n"
    "</DURNOMessage>\n"
    "<Trailer>t</Trailer>\n";

}  // namespace

// ---- reading order ---------------------------------------------------------------

TEST(XmlCursor, LookupSearchesCurrentAndFollowingSiblingsOnly)
{
    // FindElem looks at the current element and the siblings after it. FindElemFromFirst first
    // walks back over preceding siblings as long as they are elements and then searches forward,
    // so a comment limits what it can reach.
    CXmlBase xml;
    ASSERT_NE(xml.Parse(kAlarm), nullptr);
    EXPECT_STREQ(xml.GetTagName(), "DURNOMessage") << "the root is current after a parse";

    EXPECT_FALSE(xml.FindElem("Version")) << "a child of the root is not found from the root";
    EXPECT_STREQ(xml.GetTagName(), "DURNOMessage") << "a failed search leaves the cursor";
    EXPECT_TRUE(xml.FindElem("Trailer")) << "a following top-level sibling is";
    EXPECT_FALSE(xml.FindElem("DURNOMessage")) << "an earlier sibling is not";
    EXPECT_STREQ(xml.GetTagName(), "Trailer");
    EXPECT_FALSE(xml.FindElemFromFirst("DURNOMessage")) << "the comment before the root ends the walk back";
    EXPECT_STREQ(xml.GetTagName(), "Trailer");
    // The cursor stands on Trailer, which holds only text, so IntoElem could not reach Version
    // from there.
    ASSERT_TRUE(xml.ResetRoot());

    ASSERT_TRUE(xml.IntoElem());
    EXPECT_STREQ(xml.GetTagName(), "Version");
    ASSERT_TRUE(xml.FindElem("Params"));
    EXPECT_FALSE(xml.FindElem("Command")) << "Command stands before Params";
    EXPECT_STREQ(xml.GetTagName(), "Params");
    EXPECT_TRUE(xml.FindElemFromFirst("Command")) << "only elements precede it";
    EXPECT_STREQ(xml.GetData(), "ALARM");

    ASSERT_TRUE(xml.FindElem("Params"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("D"));
    EXPECT_FALSE(xml.FindElem("E")) << "never a child";
    // The children of Params are A, B, a comment, C and D. From D the walk back gets to C and ends
    // at the comment, so only C and D are searched and B is missed.
    EXPECT_FALSE(xml.FindElemFromFirst("B")) << "a comment before C and D stops the walk back";
    EXPECT_STREQ(xml.GetTagName(), "D") << "and a failed search leaves the cursor where it was";
    ASSERT_TRUE(xml.IntoElem());
    EXPECT_STREQ(xml.GetData(), "deep");
}

TEST(XmlCursor, StepsAlongIntoAndOutOf)
{
    CXmlBase xml;
    ASSERT_NE(xml.Parse(kAlarm), nullptr);
    ASSERT_TRUE(xml.IntoElem());
    // A failed step keeps the cursor, which is why Version is still current below and the walk can
    // go on from it.
    EXPECT_FALSE(xml.PrevElem()) << "Version is the first node of its parent";
    EXPECT_STREQ(xml.GetTagName(), "Version");
    ASSERT_TRUE(xml.NextElem());
    ASSERT_TRUE(xml.NextElem());
    EXPECT_STREQ(xml.GetTagName(), "Params");
    EXPECT_FALSE(xml.NextElem()) << "the last child";
    EXPECT_STREQ(xml.GetTagName(), "Params");
    ASSERT_TRUE(xml.PrevElem());
    EXPECT_STREQ(xml.GetTagName(), "Command");

    ASSERT_TRUE(xml.FindElem("Params"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("C"));
    // PrevElem steps to the previous node of whatever sort. TRUE therefore does not promise a
    // current element: here the cursor is empty afterwards, and GetTagName has to be checked.
    EXPECT_TRUE(xml.PrevElem()) << "a node stands before C...";
    EXPECT_EQ(xml.GetTagName(), nullptr) << "...but it is a comment, so nothing is current";
    EXPECT_TRUE(xml.FindElem("DURNOMessage")) << "a search without a current element starts at the root";

    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_STREQ(xml.GetTagName(), "DURNOMessage");
    // Unlike a failed NextElem or PrevElem, this failure does move: the cursor is cleared, and
    // reads answer NULL until a search or ResetRoot sets it again.
    EXPECT_FALSE(xml.OutOfElem()) << "the root's parent is the document";
    EXPECT_EQ(xml.GetTagName(), nullptr);
    EXPECT_FALSE(xml.IntoElem());
    EXPECT_TRUE(xml.FindElem("Trailer")) << "starts again at the root";
    EXPECT_TRUE(xml.ResetRoot());
    EXPECT_STREQ(xml.GetTagName(), "DURNOMessage");
}

TEST(XmlCursor, ReadsTextAndAttributes)
{
    CXmlBase xml;
    ASSERT_NE(xml.Parse(kAlarm), nullptr);
    EXPECT_STREQ(xml.GetAttrib("kind"), "alarm");
    EXPECT_EQ(xml.GetAttrib("missing"), nullptr);
    // The value of the first attribute is answered, not its name: version="2" gives "2".
    EXPECT_STREQ(xml.GetFirstAttrib(), "2");
    EXPECT_STREQ(xml.GetData(), "") << "first child is an element: empty text, not NULL";
    // SetAttrib replaces the value of an attribute that exists and adds one that does not.
    ASSERT_TRUE(xml.SetAttrib("kind", "other"));
    ASSERT_TRUE(xml.SetAttrib("new", "n"));
    EXPECT_STREQ(xml.GetAttrib("kind"), "other");
    EXPECT_STREQ(xml.GetAttrib("new"), "n");

    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("Params"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("C"));
    EXPECT_STREQ(xml.GetData(), "") << "an empty element";
    EXPECT_EQ(xml.GetFirstAttrib(), nullptr);

    // An object that was never parsed has no cursor: reads give NULL and changes give FALSE. NULL
    // thus means no element, while an element without text gives an empty string.
    CXmlBase empty;
    EXPECT_EQ(empty.GetData(), nullptr) << "no current element";
    EXPECT_EQ(empty.GetTagName(), nullptr);
    EXPECT_FALSE(empty.SetAttrib("a", "b"));
    EXPECT_FALSE(empty.FindElem("x"));
    EXPECT_FALSE(empty.AddChildElem("x"));
}

TEST(XmlCursor, ParseReportsWhereTheDocumentEndsAndResets)
{
    // A multipart body: the XML part is followed by the next delimiter.
    const std::string body = "<EventNotificationAlert><a>1</a></EventNotificationAlert>\r\n--boundary\r\n";
    CXmlBase xml;
    // The answer points into the caller's own text, so that text must stay alive as long as the
    // pointer is used.
    const char* end = xml.Parse(body.c_str());
    ASSERT_NE(end, nullptr);
    // The line break after the root is skipped too, so the pointer stands directly on the
    // delimiter. Text after the document is no error; the caller continues from there.
    EXPECT_EQ(end - body.c_str(), (long)body.find("--boundary"));

    const char* whole = "<r/>";
    end = xml.Parse(whole);
    ASSERT_NE(end, nullptr) << "a document that runs to the end of its text";
    // "<r/>" has four characters, so the pointer stands on the terminator. It must not be NULL,
    // since NULL is the failure answer.
    EXPECT_EQ(end, whole + 4);
    EXPECT_STREQ(xml.GetTagName(), "r") << "the second parse replaced the first document";

    // The rows cover text without an element, crossed and unclosed tags, a repeated attribute
    // without quotes, and a value whose quote never closes.
    const char* broken[] = {"", "   ", "<a><b></a>", "<a>", "<a x=1 x=2/>", "<a x=\"1/>", "just text"};
    for (const char* text : broken) {
        EXPECT_EQ(xml.Parse(text), nullptr) << "[" << text << "]";
    }
    EXPECT_EQ(xml.Parse(nullptr), nullptr);
    EXPECT_EQ(xml.ParseWithEncoding("<a/>", 3), nullptr) << "no such encoding";
}

TEST(XmlCursor, AReferenceToCharacterZeroIsRefusedLikeAMalformedDocument)
{
    // The character would cut the text short in every copy and reader of the document.
    struct Case {
        // The rows put the reference in text, in attribute values under either quote and in a
        // nested element, written in decimal, in hexadecimal, with padding and without digits.
        // 0x100 is 256, whose low byte is 0, and the legacy encoding keeps only that byte.
        const char* text;
        DWORD encoding;
    } refused[] = {
        {"<a>x&#;y</a>", XML_ENCODING_DETECT},
        {"<a>x&#0;y</a>", XML_ENCODING_DETECT},
        {"<a>x&#x0;y</a>", XML_ENCODING_DETECT},
        {"<a>x&#x0000;y</a>", XML_ENCODING_UTF8},
        {"<a><b n=\"x&#;y\"/></a>", XML_ENCODING_DETECT},
        {"<a n=\"&#0;\">t</a>", XML_ENCODING_UTF8},
        {"<a n='&#x0;'/>", XML_ENCODING_LEGACY},
        {"<a><b/><c>&#00;</c></a>", XML_ENCODING_DETECT},
        {"<a>&#x100;</a>", XML_ENCODING_LEGACY},  // its low byte is zero
    };
    CXmlBase xml;
    for (const Case& c : refused) {
        // A good document is loaded first, so the missing tag name below proves that the failed
        // parse threw it away.
        ASSERT_NE(xml.Parse("<r>1</r>"), nullptr);
        EXPECT_EQ(xml.ParseWithEncoding(c.text, c.encoding), nullptr) << c.text;
        EXPECT_EQ(xml.GetTagName(), nullptr) << c.text << ": nothing of the document stays";
        // Copying an object whose parse failed must work and must not bring back part of the
        // refused text.
        CXmlBase copy(xml);
        EXPECT_EQ(copy.GetTagName(), nullptr) << c.text;
    }
    const std::string path = dtest::TempDir("xml_zero_reference") + "/doc.xml";
    std::ofstream(path, std::ios::binary) << "<a>x&#0;y</a>";
    // Loading from a file applies the same refusal, so a file is no way round it.
    EXPECT_FALSE(xml.LoadFile(path.c_str()));

    // Its neighbours stay accepted.
    ASSERT_NE(xml.Parse("<a n=\"&#48;\">x&#x30;y&#10;</a>"), nullptr);
    // &#x30; is the digit 0 and &#10; a line feed. The line feed survives because it came from a
    // reference; a raw one would be condensed like other white space.
    EXPECT_STREQ(xml.GetData(), "x0y\n");
    EXPECT_STREQ(xml.GetAttrib("n"), "0");
}

// ---- building and printing ------------------------------------------------------

TEST(XmlPrint, BuiltDocumentPrintsWithFourSpacesAndIsWellFormed)
{
    CXmlBase xml;
    xml.CreateDeclaration("1.0", "UTF-8");
    xml.CreateRoot("DURNOMessage");
    ASSERT_TRUE(xml.AddChildElem("Version", "2.0"));
    // AddChildElem makes the new child current. Without this step Params would become a child of
    // Version and not its sibling.
    ASSERT_TRUE(xml.OutOfElem());
    ASSERT_TRUE(xml.AddChildElem("Params"));
    ASSERT_TRUE(xml.SetAttrib("k", "v&<\""));  // a quote in the value: printed in single quotes
    ASSERT_TRUE(xml.AddChildElem("A", "x<y & z"));
    ASSERT_TRUE(xml.OutOfElem());
    // The cursor now stands on Empty, yet the document print below starts at the top, because it
    // does not depend on the cursor.
    ASSERT_TRUE(xml.AddChildElem("Empty"));
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
        "<DURNOMessage>\n"
        "    <Version>2.0</Version>\n"
        "    <Params k='v&amp;&lt;&quot;'>\n"
        "        <A>x&lt;y &amp; z</A>\n"
        "        <Empty />\n"
        "    </Params>\n"
        "</DURNOMessage>\n";
    const std::string text = DocText(xml);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(WellFormed(text, "built"));

    ASSERT_TRUE(xml.OutOfElem());
    // The subtree prints as if it were a document of its own: Params, indented by four spaces
    // above, now starts in the first column.
    EXPECT_STREQ(xml.GetCurElemXml(),
                 "<Params k='v&amp;&lt;&quot;'>\n    <A>x&lt;y &amp; z</A>\n    <Empty />\n</Params>\n");
    EXPECT_EQ(xml.GetXmlLen(), strlen(xml.GetCurElemXml()));
}

TEST(XmlPrint, ParsedDocumentsPrintAsTheLibraryWrites)
{
    // An element whose only child is plain text prints on one line; with CDATA, or text next to
    // elements, each child gets a line of its own. Quotes around attributes and runs of blanks are
    // normalised as well, so a print need not equal its input.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<a><b>t</b><c/></a>", "<a>\n    <b>t</b>\n    <c />\n</a>\n"},
        {"<a x='1' y=\"2\">t</a>", "<a x=\"1\" y=\"2\">t</a>\n"},
        {"<a><!--c--><b/></a>", "<a>\n    <!--c-->\n    <b />\n</a>\n"},
        {"<a><![CDATA[<x>]]></a>", "<a>\n    <![CDATA[<x>]]>\n</a>\n"},
        {"<a>x &amp; y &lt; &gt;</a>", "<a>x &amp; y &lt; &gt;</a>\n"},
        {"<a>t<b/></a>", "<a>\n    t\n    <b />\n</a>\n"},
        {"<a>  spaced   words \n here </a>", "<a>spaced words here</a>\n"},
        {"<?xml version=\"1.0\"?><a><b><c><d>4</d></c></b></a>",
         "<?xml version=\"1.0\" ?>\n<a>\n    <b>\n        <c>\n            <d>4</d>\n        </c>\n    </b>\n</a>\n"},
    };
    // The counter makes the directory name differ for each row.
    int i = 0;
    for (const Case& c : cases) {
        CXmlBase xml;
        ASSERT_NE(xml.Parse(c.in), nullptr) << c.in;
        const std::string text = DocText(xml);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_TRUE(WellFormed(text, "case" + std::to_string(i++))) << text;
    }
}

TEST(XmlPrint, BufferContracts)
{
    CXmlBase xml;
    ASSERT_NE(xml.Parse("<a><b>t</b></a>"), nullptr);
    ASSERT_TRUE(xml.IntoElem());
    const std::string text = "<b>t</b>\n";
    // The text is 9 bytes long, and the final line feed counts: three for the opening tag, one for
    // t, four for the closing tag and one for the line end.
    const DWORD n = (DWORD)text.size();

    // First contract: exact fit without terminator; one byte short fails and writes nothing.
    char buf[64];
    memset(buf, 'Z', sizeof(buf));
    DWORD len = 0;
    EXPECT_FALSE(xml.GetCurElemXmlToBuffer(buf, n - 1, &len));
    EXPECT_EQ(buf[0], 'Z');
    // The size is exactly 9, so no byte is left for a terminator. Callers have to use the length
    // and not strlen.
    ASSERT_TRUE(xml.GetCurElemXmlToBuffer(buf, n, &len));
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(buf, n), text);
    EXPECT_EQ(buf[n], 'Z') << "no terminator after an exact fit";
    memset(buf, 'Z', sizeof(buf));
    // With 20 bytes, 9 hold the text, indexes 9 to 19 become zero and index 20 lies outside the
    // given size.
    ASSERT_TRUE(xml.GetCurElemXmlToBuffer(buf, 20, &len));
    EXPECT_EQ(buf[n], 0) << "the whole buffer is zero-filled";
    EXPECT_EQ(buf[19], 0);
    EXPECT_EQ(buf[20], 'Z');

    // PrintXmlToBuffer: size in, length out.
    memset(buf, 'Z', sizeof(buf));
    // The variable carries the room in and the length out, so it has to be set again before each
    // call.
    len = n - 1;
    EXPECT_FALSE(PrintXmlToBuffer(buf, &len, xml));
    len = n;
    ASSERT_TRUE(PrintXmlToBuffer(buf, &len, xml));
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(buf, n), text);

    // Second contract: codes, and the object's own printer text stays.
    const char* own = xml.GetCurElemXml();
    // own points into the object's printer. The copy keeps what it showed, so the later comparison
    // can tell whether another print overwrote it.
    const std::string ownText = own;
    ASSERT_TRUE(xml.OutOfElem());
    memset(buf, 'Z', sizeof(buf));
    // The codes tell a small buffer from a missing element, which a plain FALSE in the first
    // contract cannot.
    EXPECT_EQ(xml.PrintCurElemToBuffer(buf, 5, &len), XML_PRINT_BUFFER_SMALL);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(xml.PrintCurElemToBuffer(buf, sizeof(buf), &len), XML_PRINT_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "<a>\n    <b>t</b>\n</a>\n");
    EXPECT_EQ(buf[len], 0);
    EXPECT_EQ(std::string(own), ownText) << "the object's printer was not used";
    // The result is not asserted, because stepping out of the root answers FALSE. The call is made
    // for its effect, an empty cursor.
    xml.OutOfElem();
    EXPECT_EQ(xml.PrintCurElemToBuffer(buf, sizeof(buf), &len), XML_PRINT_NO_ELEMENT);
    EXPECT_FALSE(xml.GetCurElemXmlToBuffer(buf, sizeof(buf), &len));
    EXPECT_EQ(xml.GetCurElemXml(), nullptr);
    EXPECT_EQ(xml.GetXmlLen(), 0u);

    // Third contract: the whole document, whatever the cursor; the rest is left alone.
    memset(buf, 'Z', sizeof(buf));
    // Nothing is current at this point, and the document still prints in full.
    ASSERT_TRUE(xml.PrintDocToBuffer(buf, sizeof(buf), &len));
    EXPECT_EQ(std::string(buf, len), "<a>\n    <b>t</b>\n</a>\n");
    EXPECT_EQ(buf[len], 'Z');
    // len is read for the size argument before the call writes to it, so the buffer offered is one
    // byte short.
    EXPECT_FALSE(xml.PrintDocToBuffer(buf, len - 1, &len));
    EXPECT_FALSE(xml.PrintDocToBuffer(nullptr, 100, &len));
}

TEST(XmlBuild, RootsChildrenAndCopies)
{
    CXmlBase xml;
    xml.CreateRoot("first");
    // A second root is added after the first as a sibling and does not replace it; it appears as
    // "<second />" in the print below.
    xml.CreateRoot("second");
    EXPECT_STREQ(xml.GetTagName(), "first") << "the first top-level element stays current";
    ASSERT_TRUE(xml.AddChildElem("kid", "1"));
    EXPECT_STREQ(xml.GetTagName(), "kid");
    EXPECT_STREQ(xml.GetData(), "1");

    // A copy has its own document and starts at its root.
    CXmlBase copy(xml);
    // The cursor is not copied: the source stands on kid, while the copy starts at first.
    EXPECT_STREQ(copy.GetTagName(), "first");
    ASSERT_TRUE(copy.IntoElem());
    ASSERT_TRUE(copy.ModifyElemData("kid", "changed"));
    EXPECT_STREQ(xml.GetData(), "1") << "the source is untouched";
    EXPECT_EQ(DocText(copy), "<first>\n    <kid>changed</kid>\n</first>\n<second />\n");

    // Deep copy of a subtree from another object.
    CXmlBase other;
    ASSERT_NE(other.Parse("<x a='1'><y><z>t</z></y></x>"), nullptr);
    ASSERT_TRUE(other.IntoElem());
    // This overload copies the other object's current element with all below it, here y, and hangs
    // it under kid.
    ASSERT_TRUE(xml.AddChildElem(other));
    EXPECT_STREQ(xml.GetTagName(), "y") << "the copy becomes current";
    // Parsing again destroys the tree that y came from. Had the nodes been shared and not copied,
    // the read below would touch freed memory.
    ASSERT_NE(other.Parse("<gone/>"), nullptr);
    ASSERT_TRUE(xml.IntoElem());
    EXPECT_STREQ(xml.GetData(), "t") << "the copy outlives the source's tree";

    CXmlBase assigned;
    assigned = other;
    EXPECT_STREQ(assigned.GetTagName(), "gone");
    CXmlBase& self = assigned;
    // Self-assignment must not clear the document before copying from it, or the tag name would be
    // lost.
    assigned = self;
    EXPECT_STREQ(assigned.GetTagName(), "gone");

    CXmlBase none;
    EXPECT_FALSE(xml.AddChildElem(none)) << "the source has no current element";
    EXPECT_FALSE(none.ModifyElemData("x", "y"));
}

TEST(XmlBuild, Removals)
{
    // The r element has five child elements, a, b, a, c and a, and a comment after the first. The
    // last a is empty, and two others share its name but differ in text.
    const char* doc = "<r><a>1</a><!--c--><b>2</b><a>3</a><c/><a/></r>";
    CXmlBase xml;
    ASSERT_NE(xml.Parse(doc), nullptr);
    EXPECT_FALSE(xml.RemoveChildElemByData("a", "")) << "an element without text never matches";
    // Both name and text must match, so the first a with text 1 is passed over.
    ASSERT_TRUE(xml.RemoveChildElemByData("a", "3"));
    ASSERT_TRUE(xml.RemoveChildElem("b"));
    EXPECT_FALSE(xml.RemoveChildElem("b"));
    EXPECT_EQ(DocText(xml), "<r>\n    <a>1</a>\n    <!--c-->\n    <c />\n    <a />\n</r>\n");

    // Three child elements are left here: a, c and a.
    EXPECT_FALSE(xml.RemoveChildElemByIndex(4)) << "past the last child element";
    ASSERT_TRUE(xml.RemoveChildElemByIndex(0)) << "0 names the first";
    // 1 names the first child element just as 0 does: with the first a gone, this takes c and
    // leaves the final a. The comment is not counted.
    ASSERT_TRUE(xml.RemoveChildElemByIndex(1));
    EXPECT_EQ(DocText(xml), "<r>\n    <!--c-->\n    <a />\n</r>\n");

    // The document is parsed afresh, because the removals above took away the nodes needed here.
    ASSERT_NE(xml.Parse(doc), nullptr);
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("b"));
    // This call works on any node, so it takes the comment. RemoveNextElem below takes the a that
    // follows b.
    ASSERT_TRUE(xml.RemovePrevNode()) << "the comment";
    ASSERT_TRUE(xml.RemoveNextElem()) << "the second a";
    EXPECT_STREQ(xml.GetTagName(), "b") << "the cursor stays";
    ASSERT_TRUE(xml.RemoveElem());
    EXPECT_STREQ(xml.GetTagName(), "r") << "the parent becomes current";
    EXPECT_EQ(DocText(xml), "<r>\n    <a>1</a>\n    <c />\n    <a />\n</r>\n");
    // The root has no parent element to become current, so FALSE comes back although the root was
    // removed. The second FALSE below has another cause: there is no cursor left.
    EXPECT_FALSE(xml.RemoveElem()) << "the root goes, nothing is current afterwards";
    EXPECT_EQ(xml.GetTagName(), nullptr);
    EXPECT_FALSE(xml.RemoveElem());
}

// ---- encodings ----------------------------------------------------------------------

TEST(XmlEncoding, LegacyBytesStandAndUTF8ConvertsCharacterReferences)
{
    // "\xD6\xD0" is a GB2312 character; in legacy text it stays two bytes.
    const std::string gb = "<?xml version=\"1.0\" encoding=\"GB2312\"?><a n=\"\xD6\xD0\">\xD6\xD0&#65;</a>";
    CXmlBase xml;
    ASSERT_NE(xml.ParseWithEncoding(gb.c_str(), XML_ENCODING_LEGACY), nullptr);
    // The literal is split because a hex escape takes in every hex digit after it; written
    // together, the A would belong to the escape.
    EXPECT_STREQ(xml.GetData(),
                 "\xD6\xD0"
                 "A");
    EXPECT_STREQ(xml.GetAttrib("n"), "\xD6\xD0");

    // Detection takes a missing encoding, the names UTF-8 and utf8, and a byte order mark as
    // UTF-8, and GB2312 as legacy. The difference shows in how a reference is stored: 0x4E2D
    // becomes the three bytes E4 B8 AD in UTF-8, but its low byte 2D in legacy text.
    struct Case {
        std::string text;
        DWORD encoding;
        const char* data;
    } cases[] = {
        {"<a>&#x4E2D;</a>", XML_ENCODING_UTF8, "\xE4\xB8\xAD"},
        {"<a>&#x4E2D;</a>", XML_ENCODING_LEGACY, "\x2D"},  // one byte: the low 8 bits
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>&#x4E2D;</a>", XML_ENCODING_DETECT, "\xE4\xB8\xAD"},
        {"<?xml version=\"1.0\" encoding=\"utf8\"?><a>&#x4E2D;</a>", XML_ENCODING_DETECT, "\xE4\xB8\xAD"},
        {"<?xml version=\"1.0\"?><a>&#x4E2D;</a>", XML_ENCODING_DETECT, "\xE4\xB8\xAD"},
        {"<?xml version=\"1.0\" encoding=\"GB2312\"?><a>&#x4E2D;</a>", XML_ENCODING_DETECT, "\x2D"},
        {"\xEF\xBB\xBF<a>&#x4E2D;</a>", XML_ENCODING_DETECT, "\xE4\xB8\xAD"},
        {"<a>\xE4\xB8\xAD</a>", XML_ENCODING_DETECT, "\xE4\xB8\xAD"},
    };
    for (const Case& c : cases) {
        // One object serves all rows, so an encoding used for one parse must not linger: the
        // detected UTF-8 row comes straight after a legacy one.
        ASSERT_NE(xml.ParseWithEncoding(c.text.c_str(), c.encoding), nullptr) << c.text;
        EXPECT_STREQ(xml.GetData(), c.data) << c.text << " encoding " << c.encoding;
    }
}

TEST(XmlEncoding, CondenseWhiteSpaceSwitch)
{
    CXmlBase xml;
    // White space is condensed while parsing, so the switch has to be set before Parse. When it is
    // on, runs of blanks become one and the blanks at both ends go.
    xml.SetCondenseWhiteSpace(false);
    ASSERT_NE(xml.Parse("<a>  two  spaces </a>"), nullptr);
    EXPECT_STREQ(xml.GetData(), "  two  spaces ");
    xml.SetCondenseWhiteSpace(true);
    ASSERT_NE(xml.Parse("<a>  two  spaces </a>"), nullptr);
    EXPECT_STREQ(xml.GetData(), "two spaces");
}

// ---- files --------------------------------------------------------------------------

TEST(XmlFile, SaveLoadAndLineEnds)
{
    const std::string dir = dtest::TempDir("xml_file");
    CXmlBase xml;
    xml.CreateDeclaration("1.0", "UTF-8");
    xml.CreateRoot("SdkLocal");
    ASSERT_TRUE(xml.AddChildElem("AMSLog"));
    // There is no step out in between, so logLevel becomes a child of AMSLog and the saved file
    // has three levels.
    ASSERT_TRUE(xml.AddChildElem("logLevel", "3"));
    ASSERT_TRUE(xml.SaveFile((dir + "/saved.xml").c_str()));
    // Saving does not create missing directories; the call fails.
    EXPECT_FALSE(xml.SaveFile((dir + "/no/such/dir.xml").c_str()));
    EXPECT_TRUE(WellFormed(DocText(xml), "file"));

    CXmlBase loaded;
    ASSERT_TRUE(loaded.LoadFile((dir + "/saved.xml").c_str()));
    EXPECT_EQ(DocText(loaded), DocText(xml));

    // Binary mode puts the bytes on disk as written. Both CR LF and a lone CR must load as one LF,
    // and condensing is off because it would hide the line ends.
    std::ofstream(dir + "/crlf.xml", std::ios::binary) << "<a>\r\n<b>x\ry\r\nz</b>\r\n</a>\r\n";
    loaded.SetCondenseWhiteSpace(false);
    ASSERT_TRUE(loaded.LoadFile((dir + "/crlf.xml").c_str()));
    // Text already loaded does not change with the switch: the line feeds are still there in the
    // check below.
    loaded.SetCondenseWhiteSpace(true);
    ASSERT_TRUE(loaded.IntoElem());
    EXPECT_STREQ(loaded.GetData(), "x\ny\nz");

    // A failed load also drops the document loaded before it, so the object must not be used as if
    // it still held the old one.
    EXPECT_FALSE(loaded.LoadFile((dir + "/missing.xml").c_str()));
    EXPECT_EQ(loaded.GetTagName(), nullptr) << "an empty document without a current element";
    EXPECT_FALSE(loaded.ResetRoot());
    std::ofstream(dir + "/empty.xml", std::ios::binary) << "";
    EXPECT_FALSE(loaded.LoadFile((dir + "/empty.xml").c_str()));
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<e>";
    std::ofstream(dir + "/deep.xml", std::ios::binary) << deep;
    EXPECT_FALSE(loaded.LoadFile((dir + "/deep.xml").c_str())) << "files are bounded too";
}

// ---- typed transfers ---------------------------------------------------------------

TEST(XmlConvert, ReadTypes)
{
    const char* doc =
        "<Params><T1>TRUE</T1><T2>False</T2><T3>1</T3><N>-1</N><Big>4294967297</Big><S>"
        "0123456789012345678901234567890123456789</S><Byte>300</Byte><Word>70000</Word><Empty/><Nest><x/></Nest>"
        "<Last>9</Last></Params>";
    CXmlBase xml;
    ASSERT_NE(xml.Parse(doc), nullptr);
    // A transfer searches the current element and its following siblings only, so the cursor has
    // to go inside Params first. Fields are then read in document order, since each hit moves the
    // cursor forward.
    ASSERT_TRUE(xml.IntoElem());

    // 7 is neither flag value, so a write that should not happen is noticed.
    BYTE flag = 7;
    // The last argument is the width of the field in bytes. Flag texts match whatever their case:
    // TRUE and False are both taken.
    EXPECT_EQ(ConvertSingleNodeData(&flag, xml, "T1", NODE_STRING_TO_BOOL, 1), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ConvertSingleNodeData(&flag, xml, "T2", NODE_STRING_TO_BOOL, 1), 1);
    EXPECT_EQ(flag, 0);
    flag = 7;
    EXPECT_EQ(ConvertSingleNodeData(&flag, xml, "T3", NODE_STRING_TO_BOOL, 1), 0) << "the text 1 is no flag";
    EXPECT_EQ(flag, 7) << "and the field is untouched";

    DWORD dw = 0;
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "N", NODE_STRING_TO_INT, 4), 1);
    EXPECT_EQ(dw, 0xFFFFFFFFu);
    // 4294967297 is 2 to the power of 32 plus 1, so the lower half kept in the field is 1. The
    // value is cut without an error.
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "Big", NODE_STRING_TO_INT, 4), 1);
    EXPECT_EQ(dw, 1u) << "the low 32 bits of a 64-bit reading";

    char field[48];
    memset(field, 'Z', sizeof(field));
    // The text has 40 characters and the width is 32, so 32 are copied and the field ends without
    // a terminator. Whoever reads it must limit the read to the width.
    EXPECT_EQ(ConvertSingleNodeData(field, xml, "S", NODE_STRING_TO_ARRAY, 32), 1);
    EXPECT_EQ(std::string(field, 32), "01234567890123456789012345678901");
    EXPECT_EQ(field[32], 'Z') << "no terminator is added";
    memset(field, 'Z', sizeof(field));
    // With width 0 the transfer counts as done although nothing moves; the answer tells that the
    // element was found with text.
    EXPECT_EQ(ConvertSingleNodeData(field, xml, "S", NODE_STRING_TO_ARRAY, 0), 1);
    EXPECT_EQ(field[0], 'Z') << "nothing copied";

    BYTE by = 0;
    WORD w = 0;
    EXPECT_EQ(ConvertSingleNodeData(&by, xml, "Byte", NODE_STRING_TO_BYTE, 1), 1);
    // 300 is 0x12C, so the byte keeps 0x2C, which is 44. In the same way the word below keeps
    // 70000 minus 65536, which is 4464.
    EXPECT_EQ(by, 300 & 0xFF);
    EXPECT_EQ(ConvertSingleNodeData(&w, xml, "Word", NODE_STRING_TO_WORD, 2), 1);
    EXPECT_EQ(w, 70000 & 0xFFFF);

    // An empty element gives 0, and yet the search has moved the cursor. Fields that stand before
    // it can no longer be found.
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "Empty", NODE_STRING_TO_INT, 4), 0);
    EXPECT_STREQ(xml.GetTagName(), "Empty") << "the element found stays current";
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "Nest", NODE_STRING_TO_INT, 4), 0) << "its text is empty";
    EXPECT_STREQ(xml.GetTagName(), "Nest");
    // The search runs forward from Nest and finds no T1, so here the cursor does stay.
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "T1", NODE_STRING_TO_INT, 4), 0) << "behind the cursor";
    EXPECT_STREQ(xml.GetTagName(), "Nest");
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "Last", 5, 4), 0) << "a type the reader does not offer...";
    EXPECT_STREQ(xml.GetTagName(), "Last") << "...still moves the cursor";
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "Last", 64, 4), 0);
    EXPECT_EQ(ConvertSingleNodeData(&dw, xml, "Last", 'F', 4), 0);
}

TEST(XmlConvert, WriteTypes)
{
    CXmlBase xml;
    xml.CreateRoot("RESPONSE");
    BYTE t = 1, f = 0, bad = 2, by = 200;
    // The sign must survive: the field is read as a signed number and prints as -12345.
    int32_t neg = -12345;
    WORD w = 65535;
    char text[10];
    memcpy(text, "ABCDEFGHIJ", 10);  // fills its width: no terminator

    EXPECT_EQ(ConvertSingleNodeData(&t, xml, "T", NODE_BOOL_TO_STRING, 1), 1);
    EXPECT_EQ(ConvertSingleNodeData(&f, xml, "F", NODE_BOOL_TO_STRING, 1), 1);
    // 2 is neither true nor false. The refusal must come without a half-made element, and the
    // printed text below has no X.
    EXPECT_EQ(ConvertSingleNodeData(&bad, xml, "X", NODE_BOOL_TO_STRING, 1), 0);
    EXPECT_EQ(ConvertSingleNodeData(&neg, xml, "N", NODE_INT_TO_STRING, 4), 1);
    // The width limits what is read from the field: 4 gives ABCD, and 10 takes the whole array
    // although no terminator follows.
    EXPECT_EQ(ConvertSingleNodeData(text, xml, "Cut", NODE_ARRAY_TO_STRING, 4), 1);
    EXPECT_EQ(ConvertSingleNodeData(text, xml, "Full", NODE_ARRAY_TO_STRING, 10), 1);
    // A terminator ends the text before the width does. The cast is needed because one void
    // pointer serves both directions; a write to XML only reads from it.
    EXPECT_EQ(ConvertSingleNodeData((void*)"short", xml, "Short", NODE_ARRAY_TO_STRING, 32), 1);
    // Width 0 is refused when writing and adds no element, whereas reading with width 0 counts as
    // success.
    EXPECT_EQ(ConvertSingleNodeData(text, xml, "Zero", NODE_ARRAY_TO_STRING, 0), 0);
    EXPECT_EQ(ConvertSingleNodeData(&by, xml, "D", NODE_BYTE_TO_STRING, 1), 1);
    EXPECT_EQ(ConvertSingleNodeData(&w, xml, "E", NODE_WORD_TO_STRING, 2), 1);
    // Each write adds a child and returns to the parent. Without that step, every field would be
    // nested in the one before it.
    EXPECT_STREQ(xml.GetTagName(), "RESPONSE") << "every write steps back out";

    const std::string printed = DocText(xml);
    EXPECT_EQ(printed,
              "<RESPONSE>\n    <T>true</T>\n    <F>false</F>\n    <N>-12345</N>\n    <Cut>ABCD</Cut>\n"
              "    <Full>ABCDEFGHIJ</Full>\n    <Short>short</Short>\n    <D>200</D>\n    <E>65535</E>\n</RESPONSE>\n");
    EXPECT_TRUE(WellFormed(printed, "convert"));

    CXmlBase none;
    EXPECT_EQ(ConvertSingleNodeData(&t, none, "T", NODE_BOOL_TO_STRING, 1), 0) << "no current element";
}

// ---- allocation ---------------------------------------------------------------------

TEST(XmlAlloc, PrivatePartComesFromTheXmlPoolWhenPoolsAreOn)
{
    CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());
    const int32_t pool = CoreBase_GetMemPoolIndex(COREBASE_MEMPOOL_XML);
    // A valid index shows that the XML pool is configured; the counts below would mean nothing
    // without it.
    ASSERT_GE(pool, 0);
    CMemoryMgr* mgr = CCoreGlobalCtrlBase::GetMemoryMgr();
    ASSERT_NE(mgr, nullptr);
    DWORD fromSys = 0, first = 0, during = 0, after = 0;
    {
        CXmlBase a;  // the pool comes to exist with its first unit
        ASSERT_TRUE(mgr->GetPoolStatistic((DWORD)pool, &fromSys, &first));
        EXPECT_GE(first, 1u);
        {
            CXmlBase b(a);
            CXmlBase c;
            ASSERT_NE(b.Parse("<a><b/></a>"), nullptr);
            ASSERT_TRUE(mgr->GetPoolStatistic((DWORD)pool, &fromSys, &during));
            // Two units are added, one for the copy and one for the plain object. Parsing takes
            // none, since document nodes do not come from this pool.
            EXPECT_EQ(during, first + 2);
        }
        ASSERT_TRUE(mgr->GetPoolStatistic((DWORD)pool, &fromSys, &after));
        EXPECT_EQ(after, first) << "units go back to the pool";
    }
    ASSERT_TRUE(mgr->GetPoolStatistic((DWORD)pool, &fromSys, &after));
    // The last object of this test has gone as well, so its unit is back before the core is shut
    // down.
    EXPECT_EQ(after, first - 1);
    CoreBase_Fini();
}

namespace {

dtest::LogSink g_sink;  // outlives the core's writer thread

// The log line arrives on the writer thread.
bool Logged(const std::string& needle) { return g_sink.Wait(needle); }

}  // namespace

// With every unit of the XML pool in use, an object comes without its private
// part: the failure is logged once, and every operation answers its failure value.
TEST(XmlAlloc, ObjectWithoutPrivatePartFailsEveryOperationSafely)
{
    CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());
    ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &g_sink));
    // The pool's configured maximum is the number of objects needed to use it up.
    const DWORD units = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetMemPoolParam(COREBASE_MEMPOOL_XML).dwMaxAllocCount;
    ASSERT_GT(units, 0u);
    {  // every object goes before the core's finalisation frees the pools
        std::vector<std::unique_ptr<CXmlBase>> all;
        all.reserve(units);
        // Each object holds one unit for as long as it lives, so keeping them all in the vector
        // leaves the pool empty.
        for (DWORD i = 0; i < units; ++i) all.push_back(std::make_unique<CXmlBase>());
        ASSERT_NE(all.back()->Parse("<ok/>"), nullptr) << "the last unit still served";

        // Cleared so that the 41 below can only come from the constructor that follows.
        CoreBase_SetLastError(0);
        // The constructor does not throw. The failure shows only in the last error, in the log and
        // in the answers of later calls.
        CXmlBase starved;
        EXPECT_EQ(CoreBase_GetLastError(), 41u);
        EXPECT_TRUE(Logged("CXmlBase::CXmlBase, new CXmlBasePrivate exception!! m_pPrivate[0x0]"));
        char buf[64] = {0};
        DWORD len = 0;
        EXPECT_EQ(starved.Parse("<a/>"), nullptr);
        EXPECT_FALSE(starved.LoadFile("/nonexistent"));
        EXPECT_FALSE(starved.FindElem("a"));
        EXPECT_FALSE(starved.ResetRoot());
        EXPECT_EQ(starved.GetData(), nullptr);
        EXPECT_EQ(starved.GetCurElemXml(), nullptr);
        EXPECT_FALSE(starved.AddChildElem("a", "b"));
        // CreateRoot gives no result, so ResetRoot below has to show that no root came to exist.
        starved.CreateRoot("a");
        EXPECT_FALSE(starved.ResetRoot());
        // This call is the exception: it answers success where the others fail. The buffer was
        // zeroed at its declaration, so its first byte shows that nothing was written.
        EXPECT_EQ(starved.PrintCurElemToBuffer(buf, sizeof(buf), &len), XML_PRINT_SUCCESS) << "and writes nothing";
        EXPECT_EQ(buf[0], 0);
        EXPECT_FALSE(starved.PrintDocToBuffer(buf, sizeof(buf), &len));
        EXPECT_EQ(ConvertSingleNodeData(buf, starved, "a", NODE_STRING_TO_ARRAY, 8), 0);
        // The source is a working object, but a copy needs a unit of its own and the pool has none
        // left.
        CXmlBase fromStarved(*all.front());  // the copy fails too, silently
        EXPECT_FALSE(fromStarved.ResetRoot());
        // Here the target works and the source has nothing to give, which must fail just as
        // cleanly.
        EXPECT_FALSE(all.front()->AddChildElem(starved));

        // Destroying one object returns its unit, and the next object made gets it. Objects that
        // were built without a private part stay as they are.
        all.pop_back();  // one unit back
        CXmlBase again;
        EXPECT_NE(again.Parse("<a/>"), nullptr);
        // The vector is emptied while the core still runs, since the units have to return to a
        // pool that still exists.
        all.clear();
    }
    // The callback is taken away before the shutdown, so the core no longer calls into the sink
    // while it stops.
    CoreBase_SetLogCallBack(LOG_LEVEL_INF, nullptr, nullptr);
    CoreBase_Fini();
}
