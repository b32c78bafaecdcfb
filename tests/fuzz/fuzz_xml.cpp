// XML documents (the driver database): load and index, then every read the driver database reader makes, over
// every element; the index must hold together (offsets inside the text, links inside the index, no cycles).
#include <string>

#include "installer/xml_document.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::WriteInput("doc.xml", data, size);
    CXmlDocument doc;
    doc.OpenDocument(path);
    const int count = doc.GetElemCount();
    const int docSize = int(doc.GetDoc().size());
    FUZZ_CHECK(count >= 1);

    doc.m_nNodeType = 1;
    for (int i = 1; i < count; ++i) {
        const CXmlDocument::ElemPos* e = doc.GetElemPos(i);
        FUZZ_CHECK(e != nullptr);
        FUZZ_CHECK(e->nStart >= 0 && e->nLength >= 0 && e->nStart + e->nLength <= docSize);
        FUZZ_CHECK(e->nStartTagLen >= 0 && e->nEndTagLen >= 0 && e->nStartTagLen + e->nEndTagLen <= e->nLength);
        FUZZ_CHECK(e->iElemParent >= 0 && e->iElemParent < i);
        FUZZ_CHECK(e->iElemChild == 0 || (e->iElemChild > i && e->iElemChild < count));
        FUZZ_CHECK(e->iElemNext >= 0 && e->iElemNext < count);
        FUZZ_CHECK(e->iElemPrev >= 0 && e->iElemPrev < count);
        doc.ChildElementName(i);
        doc.AttributeValue(i);
        doc.ChildText(i);
    }

    // Children by name and by any name, as the driver database reader walks them: every walk ends.
    for (int parent = 0; parent < count; ++parent) {
        int steps = 0;
        for (int child = doc.NextElement(parent, 0, nullptr); child; child = doc.NextElement(parent, child, nullptr)) {
            FUZZ_CHECK(child > parent && child < count);
            FUZZ_CHECK(++steps < count);
        }
        steps = 0;
        for (int child = doc.NextElement(parent, 0, "Driver"); child; child = doc.NextElement(parent, child, "Driver"))
            FUZZ_CHECK(++steps < count);
    }
    doc.m_iPosParent = doc.m_iPos = doc.m_iPosChild = 0;
    for (int steps = 0; doc.StepChild(nullptr); ++steps)
        FUZZ_CHECK(steps < count);

    // Entity decoding of the raw text, with and without a length.
    const std::string text(reinterpret_cast<const char*>(data), size);
    CXmlDocument::DecodeEntities(text.c_str(), int(size));
    CXmlDocument::DecodeEntities(text.c_str());
    return 0;
}
