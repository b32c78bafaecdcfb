/*
 * Tests CXmlDocument, which reads a file into an index of element positions addressed by integer,
 * with 0 standing for the document itself. Tests open a document with Load and then navigate in
 * one of two ways. NextElement takes a parent, a previous sibling and an optional name; StepChild
 * moves the current position m_iPos under m_iPosParent. Tests then read names, attribute values
 * and text at those positions, and GetResult reports the byte count followed by the first problem
 * found. Several tests set m_nNodeType to 1 by hand, because AttributeValue answers only while an
 * element is current.
 */
#include "installer/xml_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/installer/installer_test_util.h"

namespace fs = std::filesystem;

namespace {

class XmlDocumentTest : public installer_test::TempDirTest {
protected:
    // Writes the text into the working folder and returns the relative name for OpenDocument.
    std::string Write(const std::string& text, const std::string& name = "doc.xml")
    {
        installer_test::WriteFile(name, text);
        return name;
    }
    bool Load(const std::string& text) { return m_doc.OpenDocument(Write(text)); }

    CXmlDocument m_doc;
};

TEST_F(XmlDocumentTest, NewDocumentIsEmpty)
{
    // Before any load, the result names the empty state and every lookup finds nothing.
    EXPECT_EQ(m_doc.GetResult(), "Empty document");
    EXPECT_EQ(m_doc.NextElement(0, 0, nullptr), 0);
    EXPECT_FALSE(m_doc.StepChild(nullptr));
}

TEST_F(XmlDocumentTest, ProblemTexts)
{
    // problem: the text after the byte count ("" for none)
    struct Case {
        const char* doc;
        bool ok;
        const char* problem;
    } cases[] = {
        {"", false, "Empty document"},
        {"<a/>", true, ""},
        {"<?xml version=\"1.0\"?>\n<!-- note -->\n<a>x</a>\n", true, ""},
        {"<a><b></a>", false, "End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
        {"<a/><b/>", false, "Root element has sibling"},
        {"  \r\n\t", false, "No root element"},
        {"<!-- only -->", false, "No root element"},
        {"<a></b></a>", false, "No start tag for end tag 'b' at offset 3"},
        {"<a>x", false, "Element 'a' at offset 0 not ended"},
        // the children of a root that is not ended become its siblings
        {"<a><b>", false, "Root element has sibling"},
        {"<a>< b/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a><!x></a>", false, "Incorrect ! tag at offset 3"},
        {"<a><!-x></a>", false, "Incorrect comment tag at offset 3"},
        {"<a><![x]></a>", false, "Incorrect tag at offset 3"},
        {"<a><b c='1'", false, "Element tag at offset 3 unterminated"},
        {"<a></a", false, "Element end tag at offset 3 unterminated"},
        {"<a/><?pi", false, "Processing instruction at offset 4 unterminated"},
        {"<a/><!-- x", false, "Comment at offset 4 unterminated"},
        {"<a><![CDATA[x</a>", false, "CDATA Section at offset 3 unterminated"},
        {"<a/><!DOCTYPE a [<!ENTITY x 'y'>", false, "Doctype at offset 4 unterminated"},
        {"<a/><!ENTITY", false, "tag at offset 4 unterminated"},
        {"<a/><", false, "tag at offset 4 unterminated"},
        {"<!DOCTYPE a [<!ENTITY x '>'>]><a/>", true, ""},
        {"<!ELEMENT a ANY><a/>", true, ""},
        {"a<b/>", true, ""},
        // only the first problem is kept; later ones only mark the document
        {"<a></x></y></a>", false, "No start tag for end tag 'x' at offset 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(Load(c.doc), c.ok);
        // The expected result is the byte count, then ", " and the problem when there is one; for
        // example, "<a/>" gives "4 bytes".
        std::string expected = std::to_string(std::string(c.doc).size()) + " bytes";
        if (*c.problem)
            expected += std::string(", ") + c.problem;
        EXPECT_EQ(m_doc.GetResult(), expected);
    }
}

TEST_F(XmlDocumentTest, MismatchedEndTagLeavesInnerElementNotEnded)
{
    ASSERT_FALSE(Load("<a><b></a>"));
    const int a = m_doc.NextElement(0, 0, "a");
    const int b = m_doc.NextElement(a, 0, "b");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    const auto* eb = m_doc.GetElemPos(b);
    // b never gets an end tag, so it is flagged as not ended and its length covers only its 3-byte
    // start tag "<b>", while a spans all 10 bytes.
    EXPECT_TRUE(eb->nFlags & CXmlDocument::EP_NONENDED);
    EXPECT_EQ(eb->nLength, 3);
    EXPECT_EQ(m_doc.ChildText(b), "");
    EXPECT_EQ(m_doc.GetElemPos(a)->nLength, 10);
    // Any problem marks the document entry at position 0 as ill-formed.
    EXPECT_TRUE(m_doc.GetElemPos(0)->nFlags & CXmlDocument::EP_ILLFORMED);
}

TEST_F(XmlDocumentTest, ChildrenOfNotEndedElementsBecomeItsFollowingSiblings)
{
    // b and c are not ended: c's child and b's children end up as siblings after b under a, in order
    ASSERT_FALSE(Load("<a><b><x/><c><y><z/></y></a>"));
    const int a = m_doc.NextElement(0, 0, "a");
    std::string order;
    // NextElement with a previous position of 0 starts at a's first child, and passing each result
    // back walks the siblings.
    for (int i = m_doc.NextElement(a, 0, nullptr); i; i = m_doc.NextElement(a, i, nullptr)) {
        order += m_doc.ChildElementName(i);
        EXPECT_EQ(m_doc.GetElemPos(i)->nLevel, 1);
        EXPECT_EQ(m_doc.GetElemPos(i)->iElemParent, a);
    }
    EXPECT_EQ(order, "bxcy");
    const int y = m_doc.NextElement(a, 0, "y");
    const int z = m_doc.NextElement(y, 0, "z");
    ASSERT_NE(z, 0);
    EXPECT_EQ(m_doc.GetElemPos(z)->nLevel, 2);
    // the first child's previous link names the last child
    EXPECT_EQ(m_doc.GetElemPos(m_doc.GetElemPos(a)->iElemChild)->iElemPrev, y);
    // Offset 25 is the '/' of the final "</a>", and c's start tag begins at offset 10.
    EXPECT_EQ(m_doc.GetResult(), "28 bytes, End tag 'a' at offset 25 does not match start tag 'c' at offset 10");
}

TEST_F(XmlDocumentTest, ElementsLeftOpenAtTheEnd)
{
    ASSERT_FALSE(Load("<a><b><c/>"));
    const int a = m_doc.NextElement(0, 0, nullptr);
    EXPECT_EQ(m_doc.ChildElementName(a), "a");
    // b is closed first and its child moves under a; then a is closed and both move under the document
    std::string order;
    // Walks the document-level siblings, starting at a.
    for (int i = a; i; i = m_doc.NextElement(0, i, nullptr))
        order += m_doc.ChildElementName(i);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(m_doc.GetResult(), "10 bytes, Root element has sibling");
}

TEST_F(XmlDocumentTest, QuotedGreaterThanInsideATag)
{
    // A '>' inside single or double quotes does not end the tag.
    ASSERT_TRUE(Load("<r><e name=\"a>b\" x='>'>text</e><f name='q\"/>'/></r>"));
    m_doc.m_nNodeType = 1;
    const int r = m_doc.NextElement(0, 0, "r");
    const int e = m_doc.NextElement(r, 0, "e");
    EXPECT_EQ(m_doc.AttributeValue(e), "a>b");
    EXPECT_EQ(m_doc.ChildText(e), "text");
    const int f = m_doc.NextElement(r, e, nullptr);
    EXPECT_EQ(m_doc.ChildElementName(f), "f");
    EXPECT_EQ(m_doc.AttributeValue(f), "q\"/>");
    // f closes itself, so it has no end tag.
    EXPECT_EQ(m_doc.GetElemPos(f)->nEndTagLen, 0);
}

TEST_F(XmlDocumentTest, ChildText)
{
    struct Case {
        const char* doc;
        const char* text;
    } cases[] = {
        {"<inf>a&amp;b</inf>", "a&b"},
        {"<d>x<![CDATA[<y>]]>z</d>", "x<y>z"},
        {"<d><e/></d>", ""},
        {"<d/>", ""},
        {"<d></d>", ""},
        {"<d>a<!-- c -->b<?p q?>c</d>", "abc"},
        {"<d>\n  <!-- c -->\n  v\n</d>", "\n  v\n"},
        {"<d>&lt;&gt;&apos;&quot;</d>", "<>'\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        ASSERT_TRUE(Load(c.doc));
        // ChildText decodes entities, takes CDATA content as it stands, drops comments, processing
        // instructions and the text of child elements, and keeps whitespace.
        EXPECT_EQ(m_doc.ChildText(m_doc.NextElement(0, 0, nullptr)), c.text);
    }
}

TEST_F(XmlDocumentTest, DecodeEntities)
{
    // DecodeEntities leaves any reference it does not accept exactly as written. Only lowercase x
    // marks hex, a ';' is required, and len (-1 for the whole text) bounds the search. Code point
    // 0, surrogates, and values above 0x10FFFF (1234567 is above 1114111) are refused. Accepted
    // code points come out as UTF-8; for example, 0x1F600 becomes four bytes.
    struct Case {
        const char* in;
        int len;
        const char* out;
    } cases[] = {
        {"&#65;", -1, "A"},
        {"&#x41;", -1, "A"},
        {"&#X41;", -1, "&#X41;"},
        {"&amp", -1, "&amp"},
        {"a&amp;b", -1, "a&b"},
        {"&amp;", 4, "&amp"},          // the name must fit before the end of the text
        {"&#0;", -1, "&#0;"},
        {"&#;", -1, "&#;"},
        {"&#x4E2D;", -1, "\xE4\xB8\xAD"},
        {"&#x1F600;", -1, "\xF0\x9F\x98\x80"},
        {"&#xD800;", -1, "&#xD800;"},
        {"&#x110000;", -1, "&#x110000;"},
        {"&#1234567;", -1, "&#1234567;"},   // 7 digits, above the last code point
        {"&#00000065;", -1, "&#00000065;"}, // the ';' beyond 7 characters
        {"&#6x;", -1, "&#6x;"},
        {"&unknown; &", -1, "&unknown; &"},
        {"\xE4\xB8\xAD&lt;", -1, "\xE4\xB8\xAD<"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CXmlDocument::DecodeEntities(c.in, c.len), c.out);
    }
}

TEST_F(XmlDocumentTest, NamesMatchByteForByte)
{
    const std::string text = "<R><Drivers/><Drive/><driver/><Driver name=\"x\"/><Driver/></R>";
    ASSERT_TRUE(Load(text));
    const int r = m_doc.NextElement(0, 0, "R");
    const int first = m_doc.NextElement(r, 0, "Driver");
    ASSERT_NE(first, 0);
    // The first match skips Drivers, Drive and driver, because names compare exactly and in full.
    EXPECT_EQ(m_doc.GetElemPos(first)->nStart, static_cast<int>(text.find("<Driver ")));
    const int second = m_doc.NextElement(r, first, "Driver");
    EXPECT_EQ(m_doc.GetElemPos(second)->nStart, static_cast<int>(text.find("<Driver/>")));
    EXPECT_EQ(m_doc.NextElement(r, second, "Driver"), 0);
    // An empty name matches any element, just as a null name does.
    EXPECT_EQ(m_doc.NextElement(r, 0, ""), m_doc.NextElement(r, 0, nullptr));
}

TEST_F(XmlDocumentTest, StepChildWalksTheCurrentParent)
{
    // The last a has an unquoted value, which is still read.
    ASSERT_TRUE(Load("<r><a name='1'/><b name=\"2\"><c/></b><a name=3 /></r>"));
    // Stepping from the document onto r makes an element current.
    ASSERT_TRUE(m_doc.StepChild("r"));
    EXPECT_EQ(m_doc.m_nNodeType, 1);
    // To walk r's children, r becomes the parent and the position is reset to 0, so the next step
    // takes the first child.
    m_doc.m_iPosParent = m_doc.m_iPos;
    m_doc.m_iPos = 0;
    std::string names, values;
    while (m_doc.StepChild(nullptr)) {
        names += m_doc.ChildElementName(m_doc.m_iPos);
        values += m_doc.AttributeValue(m_doc.m_iPos);
        // Stepping never descends, so the child position stays 0.
        EXPECT_EQ(m_doc.m_iPosChild, 0);
    }
    EXPECT_EQ(names, "aba");
    EXPECT_EQ(values, "123");
    // a failed step leaves the positions as they were
    const int last = m_doc.m_iPos;
    EXPECT_FALSE(m_doc.StepChild("a"));
    EXPECT_EQ(m_doc.m_iPos, last);
}

TEST_F(XmlDocumentTest, AttributeValue)
{
    // The cases show that spaces around '=' are allowed, a bare attribute is skipped, "names" is
    // not taken for "name", names are compared with case, and a name with no value gives "".
    struct Case {
        const char* doc;
        const char* value;
    } cases[] = {
        {"<e name=\"a &amp; b\"/>", "a & b"},
        {"<e other='1' name = 'v'/>", "v"},
        {"<e checked name=v></e>", "v"},
        {"<e names='x' name='y'/>", "y"},
        {"<e Name='x'/>", ""},
        {"<e/>", ""},
        {"<e name />", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        ASSERT_TRUE(Load(c.doc));
        ASSERT_TRUE(m_doc.StepChild("e"));
        EXPECT_EQ(m_doc.AttributeValue(m_doc.m_iPos), c.value);
    }
    // only while an element is current
    m_doc.m_nNodeType = 0;
    EXPECT_EQ(m_doc.AttributeValue(1), "");
}

TEST_F(XmlDocumentTest, PositionsOutsideTheIndexGiveNothing)
{
    ASSERT_TRUE(Load("<r><a>t</a></r>"));
    m_doc.m_nNodeType = 1;
    // Negative, zero and past-the-end positions all give empty strings; 3 lies past the document
    // entry and the two elements.
    for (int pos : {-5, 0, 3, 1000000}) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(m_doc.ChildElementName(pos), "");
        EXPECT_EQ(m_doc.AttributeValue(pos), "");
        EXPECT_EQ(m_doc.ChildText(pos), "");
        // A previous position of 0 means starting from the first child, so it is left out of the
        // out-of-range checks.
        if (pos != 0) {
            EXPECT_EQ(m_doc.NextElement(1, pos, nullptr), 0);
        }
    }
    EXPECT_EQ(m_doc.NextElement(-1, 0, nullptr), 0);
    EXPECT_EQ(m_doc.NextElement(99, 0, nullptr), 0);
    // An invalid parent makes StepChild fail.
    m_doc.m_iPosParent = 12345;
    EXPECT_FALSE(m_doc.StepChild(nullptr));
}

TEST_F(XmlDocumentTest, OpenFailures)
{
    ASSERT_TRUE(Load("<r/>"));
    EXPECT_FALSE(m_doc.OpenDocument(""));
    EXPECT_EQ(m_doc.GetResult(), "4 bytes");   // an empty path changes nothing
    EXPECT_FALSE(m_doc.OpenDocument("missing.xml"));
    // A file that cannot be opened gives the system's error text as the result.
    EXPECT_EQ(m_doc.GetResult(), "No such file or directory");
    EXPECT_FALSE(m_doc.OpenDocument(Dir().string()));
    EXPECT_EQ(m_doc.GetResult(), "Is a directory");
}

TEST_F(XmlDocumentTest, LargeDocumentIndexed)
{
    // 100,000 elements: more than one index block, grown from the first estimate
    std::string text = "<root>";
    for (int i = 0; i < 99999; ++i)
        text += "<e name='" + std::to_string(i) + "'>t</e>";
    text += "</root>";
    ASSERT_TRUE(Load(text));
    // The 99,999 e elements, plus root and the document entry, make 100,001.
    EXPECT_EQ(m_doc.GetElemCount(), 100001);
    const int root = m_doc.NextElement(0, 0, "root");
    m_doc.m_nNodeType = 1;
    int count = 0, last = 0;
    for (int i = m_doc.NextElement(root, 0, "e"); i; i = m_doc.NextElement(root, i, "e")) {
        ++count;
        last = i;
    }
    EXPECT_EQ(count, 99999);
    // The last e carries 99998, because the loop counts from 0.
    EXPECT_EQ(m_doc.AttributeValue(last), "99998");
    EXPECT_EQ(m_doc.ChildText(last), "t");
}

TEST_F(XmlDocumentTest, DeeplyNestedDocument)
{
    std::string text;
    for (int i = 0; i < 70000; ++i)
        text += "<n>";
    ASSERT_FALSE(Load(text));
    // 70,000 open n tags of 3 bytes each make 210,000 bytes. None of them is ended, so their
    // children end up as siblings at document level.
    EXPECT_EQ(m_doc.GetElemCount(), 70001);
    EXPECT_EQ(m_doc.GetResult(), "210000 bytes, Root element has sibling");
    for (int i = 0; i < 70000; ++i)
        text += "</n>";
    // The end tags are appended to the same text and close every n, so this load succeeds.
    ASSERT_TRUE(Load(text));
    // Levels count from 0 at the root, so the innermost n, entry 70000, sits at level 69999.
    EXPECT_EQ(m_doc.GetElemPos(70000)->nLevel, 69999);
}

} // namespace
