#pragma once
// CXmlDocument: reads one XML document into memory and indexes its elements as offsets into the text.
//
// The whole file is kept as bytes; one pass builds an index of every element (numbered from 1 in document
// order, record 0 stands for the document) and records the first problem met. Callers search elements by
// name among the children of a position and read tag names, the "name" attribute and decoded text content.
// No encoding conversion, no writing, no entity expansion beyond the predefined entities and numeric
// character references.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "installer/export.h"

class POS_EXPORT CXmlDocument {
public:
    // One element of the index.
    struct ElemPos {
        int nStart = 0;        // offset of the element's '<'
        int nLength = 0;       // from the '<' to the end of the end tag (or of the empty-element tag)
        int nStartTagLen = 0;
        int nEndTagLen = 0;    // 0 for an empty element and for an element that was not ended
        int nLevel = 0;        // nesting depth, 0 for the root element
        int nFlags = 0;        // EP_* below
        int iElemParent = 0;
        int iElemChild = 0;    // first child
        int iElemNext = 0;     // next sibling
        int iElemPrev = 0;     // previous sibling; the first child's names its parent's last child
    };
    enum : int { EP_FIRST = 1, EP_NONENDED = 2, EP_ILLFORMED = 4 };

    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Reads and indexes the file; true when the document is well-formed.
    bool OpenDocument(const std::string& strPath);
    // Indexes the document text; true when there is exactly one root element and no problem was found.
    bool IndexDocument();

    // The next element called szName among the children of iParent after the child iAfter (from the first
    // child when iAfter is 0); a null or empty name matches any element. 0 when there is none.
    int NextElement(int iParent, int iAfter, const char* szName) const;
    // Steps the current position to the next child of the current parent called szName.
    bool StepChild(const char* szName);

    std::string ChildElementName(int iPos) const;
    // The decoded value of the attribute "name"; empty unless an element is current (node type 1).
    std::string AttributeValue(int iPos) const;
    std::string ChildText(int iPos) const;
    // Decodes the predefined entities and numeric character references (UTF-8 out); nLength -1: up to the 0.
    static std::string DecodeEntities(const char* szText, int nLength = -1);

    // The byte count of the last load and the first problem found.
    const std::string& GetResult() const { return m_strResult; }
    const std::string& GetDoc() const { return m_strDoc; }
    // Index record of an element; null outside the index.
    const ElemPos* GetElemPos(int iPos) const;
    // Number of index records in use (the document's record included).
    int GetElemCount() const { return m_iPosFree; }

    // Positions, moved by the driver database reader as it walks the document. A step that makes an element
    // current sets m_nNodeType to 1.
    int m_iPosParent = 0;
    int m_iPos = 0;
    int m_iPosChild = 0;
    int m_nNodeType = 0;

private:
    class ElemIndex {
    public:
        static constexpr int kBlockBits = 16;
        static constexpr int kBlockSize = 1 << kBlockBits;   // 65536 records per block
        void Clear();
        void Reserve(int nCapacity);   // grows, never moves a full block
        int Capacity() const { return m_nCapacity; }
        ElemPos& operator[](int i) { return m_blocks[i >> kBlockBits][i & (kBlockSize - 1)]; }
        const ElemPos& operator[](int i) const { return m_blocks[i >> kBlockBits][i & (kBlockSize - 1)]; }
    private:
        std::vector<std::unique_ptr<ElemPos[]>> m_blocks;
        std::vector<int> m_blockSizes;
        int m_nCapacity = 0;
    };

    struct OpenElem {
        int iPos;
        int nNameStart;
        int nNameLen;
    };

    bool Parse(std::string& strProblem);
    int NewElem();
    void LinkLastChild(int iParent, int iChild);
    void CloseNonEnded(std::vector<OpenElem>& stack, size_t nFirst, int iParent);
    void ShiftLevels(int iElem, int nDelta);
    std::string TagName(int iPos) const;
    bool ValidPos(int iPos) const { return iPos > 0 && iPos < m_iPosFree; }

    std::string m_strDoc;
    std::string m_strResult;
    int m_iPosFree = 1;
    ElemIndex m_index;
};
