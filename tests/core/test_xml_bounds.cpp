// Untrusted XML: bounds on the attributes of one element and the elements of one
// document, checked before the parser runs (its cost grows with the square of an
// element's attributes).
#include <gtest/gtest.h>

#include <string>

#include "XmlBasePrivate.h"
#include "kavrin/XmlBase.h"

using namespace Kavrin;

namespace {

std::string Attributes(int n)
{
    std::string s = "<a";
    for (int i = 0; i < n; ++i) s += " k" + std::to_string(i) + "='v'";
    return s + "/>";
}

// n elements of k attributes each under one root.
std::string ElementsWithAttributes(int n, int k)
{
    std::string s = "<r>";
    for (int i = 0; i < n; ++i) s += Attributes(k);
    return s + "</r>";
}

std::string Elements(int n)
{
    std::string s = "<r>";
    for (int i = 1; i < n; ++i) s += "<e/>";
    return s + "</r>";
}

class XmlBounds : public ::testing::Test {
protected:
    void TearDown() override { Xml_SetDocumentLimits(0, 0); }
};

}  // namespace

TEST_F(XmlBounds, DefaultsAndBoundsAreExact)
{
    EXPECT_EQ(1024, Xml_MaxAttributes());
    EXPECT_EQ(100000, Xml_MaxElements());
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"1024 attributes", Attributes(1024), true},
        {"1025 attributes", Attributes(1025), false},
        {"60000 attributes", Attributes(60000), false},
        {"16 elements of 1024 attributes", ElementsWithAttributes(16, 1024), true},
        {"17 elements of 1024 attributes", ElementsWithAttributes(17, 1024), false},
        {"16384 elements of one attribute", ElementsWithAttributes(16384, 1), true},
        {"16385 elements of one attribute", ElementsWithAttributes(16385, 1), false},
        {"100000 elements", Elements(100000), true},
        {"100001 elements", Elements(100001), false},
        // '=' in texts and '<' in comments are no attributes or elements.
        {"texts full of '='", "<a k='v'>" + std::string(5000, '=') + "</a>", true},
        {"comment full of tags", "<a><!--" + Elements(100001) + "--></a>", true},
    };
    for (const Case& c : cases) {
        CXmlBase xml;
        EXPECT_EQ(c.accepted, xml.Parse(c.text.c_str()) != nullptr) << c.what;
        // A refused text leaves an empty document, as one that fails to parse.
        EXPECT_EQ(c.accepted, xml.ResetRoot()) << c.what;
        EXPECT_EQ(c.accepted, xml.ParseWithEncoding(c.text.c_str(), XML_ENCODING_LEGACY) != nullptr) << c.what;
    }
}

TEST_F(XmlBounds, SettingsMoveTheBounds)
{
    Xml_SetDocumentLimits(3, 5);
    EXPECT_EQ(3, Xml_MaxAttributes());
    EXPECT_EQ(5, Xml_MaxElements());
    CXmlBase xml;
    EXPECT_NE(nullptr, xml.Parse(Attributes(3).c_str()));
    EXPECT_EQ(nullptr, xml.Parse(Attributes(4).c_str()));
    EXPECT_NE(nullptr, xml.Parse(Elements(5).c_str()));
    EXPECT_EQ(nullptr, xml.Parse(Elements(6).c_str()));
    // Attributes are counted per element: many elements with a few each pass.
    EXPECT_NE(nullptr, xml.Parse("<r a='1' b='2' c='3'><e a='1' b='2' c='3'/></r>"));
    Xml_SetDocumentLimits(0, -1);
    EXPECT_EQ(1024, Xml_MaxAttributes());
    EXPECT_EQ(100000, Xml_MaxElements());
}

// The scan still reads attributes the way the parser does: a document the parser
// refuses stays refused, one it reads is read alike.
TEST_F(XmlBounds, ScannedDocumentsParseAsBefore)
{
    Xml_SetDocumentLimits(2, 100000);
    CXmlBase xml;
    ASSERT_NE(nullptr, xml.Parse("<a x='1' y=\"2\"><b z='3'>t</b></a>"));
    EXPECT_STREQ("2", xml.GetAttrib("y"));
    EXPECT_EQ(nullptr, xml.Parse("<a x='1' y='2' z></a>"));
    EXPECT_EQ(nullptr, xml.Parse("<a x='1'><b></a>"));
}
