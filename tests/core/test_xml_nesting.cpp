// Untrusted XML: the nesting bound, its agreement with the parser it protects,
// and texts that end inside a UTF-8 sequence.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "XmlBasePrivate.h"
#include "kavrin/XmlBase.h"

using namespace Kavrin;

namespace {

std::string Nested(int depth, const std::string& inner = "x")
{
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    s += inner;
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
}

// Depth of the element tree the library built (also a partial one: the parser
// links every node it entered, even when it then failed).
int TreeDepth(const TiXmlNode* root)
{
    int best = 0;
    std::vector<std::pair<const TiXmlNode*, int>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
            const int d = depth + (c->ToElement() ? 1 : 0);
            if (d > best) best = d;
            todo.push_back({c, d});
        }
    }
    return best;
}

std::vector<char> Padded(const std::string& text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.resize(text.size() + XML_TEXT_PADDING, 0);
    return buf;
}

}  // namespace

TEST(XmlNesting, BoundIsExactAt256)
{
    CXmlBase xml;
    ASSERT_NE(xml.Parse(Nested(256).c_str()), nullptr) << "depth 256 is accepted";
    int depth = 0;
    while (xml.IntoElem()) ++depth;
    EXPECT_EQ(depth, 255) << "the root and 255 levels below it";
    EXPECT_STREQ(xml.GetData(), "x");

    EXPECT_EQ(xml.Parse(Nested(257).c_str()), nullptr) << "depth 257 is refused";
    EXPECT_FALSE(xml.ResetRoot()) << "a refused text leaves an empty document";
    EXPECT_EQ(xml.ParseWithEncoding(Nested(257).c_str(), XML_ENCODING_LEGACY), nullptr);
    EXPECT_EQ(xml.ParseWithEncoding(Nested(257).c_str(), XML_ENCODING_UTF8), nullptr);
}

TEST(XmlNesting, HugeNestingIsRefusedWithoutTouchingTheStack)
{
    // Unclosed, self-closing siblings must not count; open tags must.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a b='1'>";
    CXmlBase xml;
    EXPECT_EQ(xml.Parse(deep.c_str()), nullptr);
    EXPECT_EQ(xml.Parse(Nested(100000).c_str()), nullptr);
    EXPECT_EQ(Xml_NestingDepth(Padded(deep).data(), XML_ENCODING_DETECT, XML_MAX_NESTING_DEPTH),
              XML_MAX_NESTING_DEPTH + 1)
        << "the scan stops as soon as the bound is passed";

    // As many siblings as the bound on elements per document allows.
    std::string wide = "<r>";
    for (int i = 0; i < (XML_MAX_ELEMENTS_PER_DOCUMENT - 1) / 2; ++i) wide += "<a/><b></b>";
    wide += "</r>";
    EXPECT_NE(xml.Parse(wide.c_str()), nullptr) << "many siblings are not nesting";
}

TEST(XmlNesting, MarkupThatLooksLikeTagsDoesNotCount)
{
    // Brackets inside comments, CDATA, attribute values and unknown nodes.
    std::string inner;
    for (int i = 0; i < 300; ++i) inner += "<e>";
    const std::string cases[] = {
        "<r><!--" + inner + "--></r>",
        "<r><![CDATA[" + inner + "]]></r>",
        "<r a=\"" + inner + "\"/>",
        "<r a='" + inner + "'></r>",
    };
    for (const std::string& text : cases) {
        CXmlBase xml;
        EXPECT_NE(xml.Parse(text.c_str()), nullptr) << text.substr(0, 40);
    }
    // The parser ends an unknown node at its first '>', so these do nest.
    CXmlBase xml;
    EXPECT_EQ(xml.Parse(("<!DOCTYPE " + inner + "><r/>").c_str()), nullptr);
}

TEST(XmlNesting, UTF8ReaderSwallowingMarkupIsFollowed)
{
    // In UTF-8 a lead byte takes the next bytes with it, so "\xF0</e>" is text
    // and the following "<e>" nests. A scan that counted the end tags here
    // would let an arbitrarily deep document through.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    for (int i = 0; i < 300; ++i) text += "<e>\xF0</e>";
    EXPECT_GT(Xml_NestingDepth(Padded(text).data(), XML_ENCODING_DETECT, 1000), 256);
    CXmlBase xml;
    EXPECT_EQ(xml.Parse(text.c_str()), nullptr);

    // In legacy text the same bytes are a flat run of siblings.
    std::string legacy;
    for (int i = 0; i < 300; ++i) legacy += "<e>\xF0</e>";
    legacy = "<r>" + legacy + "</r>";
    EXPECT_EQ(Xml_NestingDepth(Padded(legacy).data(), XML_ENCODING_LEGACY, 1000), 2);
    EXPECT_NE(xml.ParseWithEncoding(legacy.c_str(), XML_ENCODING_LEGACY), nullptr);
}

// The scan must never see less nesting than the parser enters, and must see
// exactly as much wherever the parser succeeds.
TEST(XmlNesting, ScanAgreesWithTheParserOnRandomMarkup)
{
    static const char* const pieces[] = {
        "<a>",
        "</a>",
        "<b>",
        "</b>",
        "<a/>",
        "<b />",
        "<a x='1'>",
        "<a x=\"1>2\">",
        "<a x=1>",
        "<a x='&#x3C;'>",
        "</",
        "<",
        ">",
        "/>",
        "/",
        "<!-- c -->",
        "<!--",
        "-->",
        "<![CDATA[",
        "]]>",
        "<![CDATA[<a>]]>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<?xml version='1.0' encoding='GB2312'?>",
        "<?xml encoding=\"&#85;TF-8\"?>",
        "<?xml version=\"1.0\"?>",
        "<?XML encoding='utf8'?>",
        "<!DOCTYPE d>",
        "<?pi x?>",
        "\xF0",
        "\xE0",
        "\xC3",
        "\xEF\xBB\xBF",
        "\xEF\xBF\xBE",
        "&#x41;",
        "&#x",
        "x;",
        "&#",
        ";",
        "&amp;",
        "&lt;",
        "'",
        "\"",
        " ",
        "\n",
        "\r",
        "\t",
        "t",
        "_a",
        "<_x>",
        "</_x>",
        "<1>",
        "=",
        "\xFF",
        "<\xC3\xA9>",
        "</\xC3\xA9>",
        "</a >",
        "<a:b>",
        "</a:b>",
        "x",
        "&",
        "#",
    };
    const size_t kPieces = sizeof(pieces) / sizeof(pieces[0]);
    std::mt19937 rng(20240611);
    const bool condense = TiXmlBase::IsWhiteSpaceCondensed();
    int succeeded = 0;
    for (int round = 0; round < 60000; ++round) {
        TiXmlBase::SetCondenseWhiteSpace(round % 7 != 0);
        std::string text;
        const int n = 1 + (int)(rng() % 40);
        for (int i = 0; i < n; ++i) text += pieces[rng() % kPieces];
        // Skew towards documents that parse: balanced nesting with noise inside.
        if (round % 3 == 0) {
            const int depth = 1 + (int)(rng() % 12);
            std::string open, close;
            for (int i = 0; i < depth; ++i) {
                open += (i % 2) ? "<b>" : "<a k='v'>";
                close = ((i % 2) ? "</b>" : "</a>") + close;
                open += pieces[rng() % kPieces];
            }
            text = open + text + close;
        }
        const DWORD enc = rng() % 3;
        std::vector<char> forScan = Padded(text);
        const int scanned = Xml_NestingDepth(forScan.data(), enc, 1 << 20);

        std::vector<char> forParse = Padded(text);
        TiXmlDocument doc;
        doc.Parse(forParse.data(), nullptr, (TiXmlEncoding)enc);
        const int built = TreeDepth(&doc);
        ASSERT_GE(scanned, built) << "encoding " << enc << " text [" << text << "]";
        ASSERT_GE(Xml_ElementStarts(forScan.data(), 1 << 20), scanned) << "the quick bound is a bound";
        if (!doc.Error()) {
            ++succeeded;
            ASSERT_EQ(scanned, built) << "encoding " << enc << " text [" << text << "]";
        }
    }
    TiXmlBase::SetCondenseWhiteSpace(condense);
    EXPECT_GT(succeeded, 5000) << "the corpus must exercise the success paths";
}

// A text that ends inside a UTF-8 sequence makes the library's reader step
// over the terminating zero; the wrapper reads only its own padded copy.
TEST(XmlNesting, TextEndingInsideUTF8SequenceIsNotReadPastItsEnd)
{
    const long page = sysconf(_SC_PAGESIZE);
    char* base = (char*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    const std::string cases[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>x\xF0",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a b=\"\xF0",
        "\xEF\xBB\xBF<a>\xE0",
    };
    for (const std::string& text : cases) {
        char* p = base + page - (text.size() + 1);  // the terminator is the page's last byte
        memcpy(p, text.c_str(), text.size() + 1);
        for (DWORD enc : {XML_ENCODING_DETECT, XML_ENCODING_UTF8}) {
            CXmlBase xml;
            EXPECT_EQ(xml.ParseWithEncoding(p, enc), nullptr);
        }
    }
    munmap(base, 2 * page);
}
