/*
 * Scans XML text node by node and builds an index of elements linked as a tree through parent,
 * first-child and sibling numbers, stored by ElemIndex in blocks of fixed size. IndexDocument
 * resets the index and the navigation positions, then Parse walks the ScanNode results with a
 * stack of open elements, matches end tags by name and repairs mismatches through CloseNonEnded.
 * The readers work only from the index and the stored text. NextElement and StepChild follow
 * sibling links, TagName and AttributeValue rescan the start tag, and ChildText and DecodeEntities
 * decode content.
 */
#include "installer/xml_document.h"

#include "kit/string_utils.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsAnyOf(char c, const char* set)
{
    // The '\0' test is needed because strchr also finds the set's own terminator, which would make
    // '\0' a member of every set.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

std::string Format(const char* fmt, const std::string& a, int n)
{
    char buf[64];
    std::string out(fmt);
    // fmt holds one "%s" and one "%d"; the name may be of any length, so build the text in two steps
    size_t s = out.find("%s");
    out.replace(s, 2, a);
    // The "%d" search starts after the inserted name, so a "%d" inside the name is left alone:
    // name "a%d" and n 7 in "'%s' at %d" give "'a%d' at 7".
    size_t d = out.find("%d", s + a.size());
    std::snprintf(buf, sizeof buf, "%d", n);
    out.replace(d, 2, buf);
    return out;
}

// NK_WHITESPACE is text made only of space, tab, newline or return; NK_ERROR carries a message and
// an end from which scanning resumes.
enum NodeKind { NK_TEXT, NK_WHITESPACE, NK_ELEM, NK_END, NK_PI, NK_COMMENT, NK_CDATA, NK_DOCTYPE, NK_DECL, NK_ERROR };

struct Node {
    NodeKind kind = NK_TEXT;
    int nEnd = 0;          // one past the node's last byte
    int nNameStart = 0;    // element and end tags
    int nNameLen = 0;
    bool bEmpty = false;   // empty-element tag
    std::string strError;
};

int Find(const char* d, int from, int end, const char* what)
{
    const int n = static_cast<int>(std::strlen(what));
    // The match must fit wholly before end, so a terminator cut off by end is not found.
    for (int i = from; i + n <= end; ++i) {
        if (std::memcmp(d + i, what, n) == 0)
            return i;
    }
    return -1;
}

int FindChar(const char* d, int from, int end, char c)
{
    const void* p = (from < end) ? std::memchr(d + from, c, end - from) : nullptr;
    return p ? static_cast<int>(static_cast<const char*>(p) - d) : -1;
}

void Unterminated(Node& node, const char* kind, int start, int end)
{
    node.kind = NK_ERROR;
    // For example "Comment at offset 10 unterminated"; the node swallows the rest of the text.
    node.strError = std::string(kind) + " at offset " + std::to_string(start) + " unterminated";
    node.nEnd = end;
}

void Incorrect(Node& node, const char* what, const char* d, int start, int end)
{
    node.kind = NK_ERROR;
    node.strError = std::string("Incorrect ") + what + " at offset " + std::to_string(start);
    // Unlike Unterminated, scanning resumes at the next '<' after the bad one, so only the broken
    // tag is skipped.
    int next = FindChar(d, start + 1, end, '<');
    node.nEnd = next < 0 ? end : next;
}

// The first '>' from `from` on that lies outside single or double quotes; with bNested, a '>' that closes a
// nested "<!" declaration does not count. -1 when there is none.
int FindTagEnd(const char* d, int from, int end, bool bNested)
{
    // depth counts nested "<!" openings, as in a DOCTYPE internal subset; each '>' at a depth
    // above 0 closes one of them, and quotes are honoured throughout.
    int depth = 0;
    char quote = 0;
    for (int i = from; i < end; ++i) {
        const char c = d[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (bNested && c == '<' && i + 1 < end && d[i + 1] == '!') {
            ++depth;
            // Steps over the '!' so it is not read again.
            ++i;
        } else if (c == '>') {
            if (depth == 0)
                return i;
            --depth;
        }
    }
    return -1;
}

// A node of `kind` that ends with `terminator`, searched from `from`.
void Delimited(Node& node, NodeKind kind, const char* szKindName, const char* d, int nPos, int from, int nEnd,
               const char* terminator)
{
    // Callers start the search past the opening, so the opening's own characters cannot form the
    // terminator; "<!-->" is therefore unterminated.
    const int close = Find(d, from, nEnd, terminator);
    if (close < 0)
        return Unterminated(node, szKindName, nPos, nEnd);
    node.kind = kind;
    node.nEnd = close + static_cast<int>(std::strlen(terminator));
}

int NameEnd(const char* d, int from, int end)
{
    // A name stops at whitespace, '/', '>' or the end of the range.
    while (from < end && !IsAnyOf(d[from], " \t\n\r/>"))
        ++from;
    return from;
}

// Scans the node that starts at nPos in d[0, nEnd).
void ScanNode(const char* d, int nPos, int nEnd, Node& node)
{
    node = Node{};
    // Anything not starting with '<' runs to the next '<' or to the end; it counts as whitespace
    // only when every byte is a space, tab, newline or return.
    if (d[nPos] != '<') {
        int next = FindChar(d, nPos, nEnd, '<');
        node.nEnd = next < 0 ? nEnd : next;
        node.kind = NK_WHITESPACE;
        for (int i = nPos; i < node.nEnd; ++i) {
            if (!IsSpace(d[i])) {
                node.kind = NK_TEXT;
                break;
            }
        }
        return;
    }
    // a node whose kind is not known yet when the document ends
    auto cut = [&](int at) { return at >= nEnd; };
    // A lone '<' at the end cannot be classified.
    if (cut(nPos + 1))
        return Unterminated(node, "tag", nPos, nEnd);
    const unsigned char c1 = static_cast<unsigned char>(d[nPos + 1]);
    if (c1 == '/') {
        // The end tag's name starts after "</"; the '>' is searched only after the name, so any
        // bytes in between are accepted.
        node.nNameStart = nPos + 2;
        const int nameEnd = NameEnd(d, node.nNameStart, nEnd);
        node.nNameLen = nameEnd - node.nNameStart;
        return Delimited(node, NK_END, "Element end tag", d, nPos, nameEnd, nEnd, ">");
    }
    if (c1 == '?')
        return Delimited(node, NK_PI, "Processing instruction", d, nPos, nPos + 2, nEnd, "?>");
    if (c1 == '!') {
        if (cut(nPos + 2))
            return Unterminated(node, "tag", nPos, nEnd);
        const char c2 = d[nPos + 2];
        // '-' and '[' need a fourth byte to tell "<!--" and "<![C" from other tags; for CDATA only
        // that 'C' is checked before searching for "]]>".
        if (c2 == '-' || c2 == '[') {
            if (cut(nPos + 3))
                return Unterminated(node, "tag", nPos, nEnd);
            if (c2 == '-' && d[nPos + 3] == '-')
                return Delimited(node, NK_COMMENT, "Comment", d, nPos, nPos + 4, nEnd, "-->");
            if (c2 == '[' && d[nPos + 3] == 'C')
                return Delimited(node, NK_CDATA, "CDATA Section", d, nPos, nPos + 3, nEnd, "]]>");
            return Incorrect(node, c2 == '-' ? "comment tag" : "tag", d, nPos, nEnd);
        }
        if (c2 == 'D') {
            // A DOCTYPE is chosen by the 'D' alone; its end skips quotes and nested declarations,
            // for example the final '>' of "<!DOCTYPE a [<!ENTITY e 'x>'>]>".
            const int close = FindTagEnd(d, nPos + 3, nEnd, true);
            if (close < 0)
                return Unterminated(node, "Doctype", nPos, nEnd);
            node.kind = NK_DOCTYPE;
            node.nEnd = close + 1;
            return;
        }
        // Declarations starting with 'E', 'A' or 'N' end at the first '>' and are otherwise
        // ignored by Parse.
        if (c2 == 'E' || c2 == 'A' || c2 == 'N')
            return Delimited(node, NK_DECL, "tag", d, nPos, nPos + 3, nEnd, ">");
        return Incorrect(node, "! tag", d, nPos, nEnd);
    }
    // Start-tag names begin with an upper-case letter, '_', ':' or any byte from 0x61 up, which
    // covers lower-case letters and every byte from 0x80 up.
    if ((c1 >= 'A' && c1 <= 'Z') || c1 == '_' || c1 == ':' || c1 >= 0x61) {
        node.nNameStart = nPos + 1;
        const int nameEnd = NameEnd(d, node.nNameStart, nEnd);
        node.nNameLen = nameEnd - node.nNameStart;
        // The '>' is searched after the name and outside quotes, so a '>' inside an attribute
        // value does not end the tag.
        const int close = FindTagEnd(d, nameEnd, nEnd, false);
        if (close < 0)
            return Unterminated(node, "Element tag", nPos, nEnd);
        node.kind = NK_ELEM;
        node.nEnd = close + 1;
        // A '/' before '>' makes the tag empty only when it directly follows the name, whitespace
        // or a closing quote: "<a/>" and "<a x='1'/>" are empty, while "<a x=1/>" stays open.
        if (d[close - 1] == '/') {
            const int slash = close - 1;
            node.bEmpty = slash == nameEnd || IsSpace(d[slash - 1]) || d[slash - 1] == '"' || d[slash - 1] == '\'';
        }
        return;
    }
    return Incorrect(node, "tag name character", d, nPos, nEnd);
}

int DigitValue(char c, int base)
{
    // Returns -1 for a byte that is not a digit of base; callers pass only 10 or 16.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Element index

void CXmlDocument::ElemIndex::Clear()
{
    m_blocks.clear();
    m_blockSizes.clear();
    m_nCapacity = 0;
}

void CXmlDocument::ElemIndex::Reserve(int nCapacity)
{
    // First tops up the last partial block by copying it into a larger array, then adds new blocks
    // of at most kBlockSize. Records in full blocks never move, but records in the last partial
    // block may. For example, capacity 100 reserved to 70000 grows the single block to 65536 and
    // adds one block of 4464.
    while (m_nCapacity < nCapacity) {
        const int want = nCapacity - m_nCapacity;
        if (!m_blocks.empty() && m_blockSizes.back() < kBlockSize) {
            // only a block that is not full is ever moved
            const int old = m_blockSizes.back();
            const int size = std::min(kBlockSize, old + want);
            std::unique_ptr<ElemPos[]> block(new ElemPos[size]);
            std::copy(m_blocks.back().get(), m_blocks.back().get() + old, block.get());
            m_blocks.back() = std::move(block);
            m_blockSizes.back() = size;
            m_nCapacity += size - old;
        } else {
            const int size = std::min(kBlockSize, want);
            m_blocks.emplace_back(new ElemPos[size]);
            m_blockSizes.push_back(size);
            m_nCapacity += size;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------

CXmlDocument::CXmlDocument()
{
    // Indexing the empty text sets up record 0 and leaves "Empty document" as the result.
    IndexDocument();
}

CXmlDocument::~CXmlDocument() = default;

const CXmlDocument::ElemPos* CXmlDocument::GetElemPos(int iPos) const
{
    // Unlike ValidPos, this accepts record 0, the document.
    return (iPos >= 0 && iPos < m_iPosFree) ? &m_index[iPos] : nullptr;
}

bool CXmlDocument::OpenDocument(const std::string& strPath)
{
    // An empty path returns false without changing the result text or the loaded document.
    if (strPath.empty())
        return false;
    FILE* file = std::fopen(strPath.c_str(), "rb");
    if (!file) {
        m_strResult = platform::errorText(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, file)) > 0) {
        // Keeps the text below INT_MAX because every offset in the index is an int.
        if (text.size() + got > static_cast<size_t>(INT_MAX) - 1) {
            std::fclose(file);
            m_strResult = platform::errorText(EFBIG);
            return false;
        }
        text.append(buf, got);
    }
    if (std::ferror(file)) {
        // errno is saved before fclose can change it.
        const int err = errno;
        std::fclose(file);
        m_strResult = platform::errorText(err);
        return false;
    }
    std::fclose(file);
    m_strDoc = std::move(text);
    // For example "1234 bytes"; IndexDocument appends any problem, giving "1234 bytes, No root
    // element".
    m_strResult = std::to_string(m_strDoc.size()) + " bytes";
    return IndexDocument();
}

bool CXmlDocument::IndexDocument()
{
    // The load's result text is kept so that a problem can be appended after it.
    const std::string kept = m_strResult;
    m_iPosParent = m_iPos = m_iPosChild = 0;
    m_nNodeType = 0;
    m_index.Clear();
    // Starts with one record per 64 bytes of text plus 8; NewElem grows the index further when
    // needed.
    m_index.Reserve(static_cast<int>(m_strDoc.size() / 64) + 8);
    m_iPosFree = 1;
    // Record 0 stands for the document: level -1 puts the root at level 0, and its child link
    // names the root element.
    m_index[0] = ElemPos{};
    m_index[0].nLevel = -1;

    std::string problem;
    if (m_strDoc.empty()) {
        problem = "Empty document";
    } else {
        Parse(problem);
        const int root = m_index[0].iElemChild;
        // A missing root, or a sibling of the root, replaces any problem text that Parse gave.
        if (root == 0)
            problem = "No root element";
        else if (m_index[root].iElemNext != 0)
            problem = "Root element has sibling";
    }
    // The document record spans the whole text.
    m_index[0].nLength = static_cast<int>(m_strDoc.size());

    // Positions are reset again so that navigation starts from the document.
    m_iPosParent = m_iPos = m_iPosChild = 0;
    m_nNodeType = 0;
    if (!kept.empty() && !problem.empty())
        m_strResult = kept + ", " + problem;
    else if (problem.empty())
        m_strResult = kept;
    else
        m_strResult = problem;

    const int root = m_index[0].iElemChild;
    // The same root checks plus the ill-formed flag set by Parse; an empty document has no root
    // and gives false.
    return root != 0 && m_index[root].iElemNext == 0 && !(m_index[0].nFlags & EP_ILLFORMED);
}

int CXmlDocument::NewElem()
{
    // Grows by half of the records in use, and by at least one. This can move records in the last
    // block, so an ElemPos reference must be taken after this call.
    if (m_iPosFree >= m_index.Capacity())
        m_index.Reserve(std::max(m_iPosFree * 3 / 2, m_iPosFree + 1));
    m_index[m_iPosFree] = ElemPos{};
    return m_iPosFree++;
}

void CXmlDocument::LinkLastChild(int iParent, int iChild)
{
    ElemPos& parent = m_index[iParent];
    ElemPos& child = m_index[iChild];
    child.iElemParent = iParent;
    child.iElemNext = 0;
    // The first child's iElemPrev names the last child, so appending takes one step; a lone child
    // points to itself.
    if (parent.iElemChild == 0) {
        parent.iElemChild = iChild;
        child.iElemPrev = iChild;
        child.nFlags |= EP_FIRST;
    } else {
        ElemPos& first = m_index[parent.iElemChild];
        const int last = first.iElemPrev;
        m_index[last].iElemNext = iChild;
        child.iElemPrev = last;
        first.iElemPrev = iChild;
        child.nFlags &= ~EP_FIRST;
    }
}

void CXmlDocument::ShiftLevels(int iElem, int nDelta)
{
    if (nDelta == 0)
        return;
    // Walks iElem's subtree depth-first without recursion: down first-child links, then up parent
    // links until a next sibling appears. It stops on returning to iElem, so iElem's own siblings
    // are never touched.
    int i = iElem;
    for (;;) {
        m_index[i].nLevel += nDelta;
        if (m_index[i].iElemChild) {
            i = m_index[i].iElemChild;
            continue;
        }
        while (i != iElem && m_index[i].iElemNext == 0)
            i = m_index[i].iElemParent;
        if (i == iElem)
            return;
        i = m_index[i].iElemNext;
    }
}

// Closes the open elements stack[nFirst..] as not ended, the innermost first. Closing an element re-links its
// children as its following siblings under its parent, so in the end all of them hang under iParent in order.
void CXmlDocument::CloseNonEnded(std::vector<OpenElem>& stack, size_t nFirst, int iParent)
{
    // Every hoisted element ends up one level below iParent.
    const int level = m_index[iParent].nLevel + 1;
    // For "<a><b><c></a>" the stack is a, b, c and nFirst is 1. b gives up c, which is set to
    // level 1 and linked under a; c has no children. So a ends with children b and c.
    for (size_t k = nFirst; k < stack.size(); ++k) {
        const int e = stack[k].iPos;
        ElemPos& elem = m_index[e];
        // An element that was not ended keeps only its start tag as its length and loses its
        // children.
        elem.nLength = elem.nStartTagLen;
        elem.nEndTagLen = 0;
        elem.nFlags |= EP_NONENDED;
        int child = elem.iElemChild;
        elem.iElemChild = 0;
        const int inner = (k + 1 < stack.size()) ? stack[k + 1].iPos : 0;
        while (child) {
            const int next = m_index[child].iElemNext;
            if (child == inner)
                m_index[child].nLevel = level;   // its own children follow in the next round
            else
                ShiftLevels(child, level - m_index[child].nLevel);
            LinkLastChild(iParent, child);
            child = next;
        }
    }
    stack.resize(nFirst);
}

bool CXmlDocument::Parse(std::string& strProblem)
{
    const char* d = m_strDoc.data();
    const int len = static_cast<int>(m_strDoc.size());
    std::vector<OpenElem> stack;
    stack.reserve(6);
    bool illFormed = false;
    // Every problem marks the document ill-formed, but only the first text is stored.
    auto problem = [&](const std::string& text) {
        if (strProblem.empty())
            strProblem = text;
        illFormed = true;
    };
    auto name = [&](const OpenElem& o) { return std::string(d + o.nNameStart, o.nNameLen); };

    Node node;
    int pos = 0;
    while (pos < len) {
        ScanNode(d, pos, len, node);
        switch (node.kind) {
        case NK_ELEM: {
            const int i = NewElem();
            const int parent = stack.empty() ? 0 : stack.back().iPos;
            ElemPos& elem = m_index[i];
            elem.nStart = pos;
            elem.nStartTagLen = node.nEnd - pos;
            elem.nLevel = static_cast<int>(stack.size());
            LinkLastChild(parent, i);
            if (node.bEmpty) {
                elem.nLength = elem.nStartTagLen;
            } else {
                if (stack.size() == stack.capacity())
                    stack.reserve(stack.capacity() * 2 + 6);
                stack.push_back(OpenElem{i, node.nNameStart, node.nNameLen});
            }
            break;
        }
        case NK_END: {
            // Searches the open elements from the innermost outward for the same name, so an end
            // tag may close an outer element.
            size_t k = stack.size();
            while (k > 0) {
                const OpenElem& o = stack[k - 1];
                if (o.nNameLen == node.nNameLen && std::memcmp(d + o.nNameStart, d + node.nNameStart, o.nNameLen) == 0)
                    break;
                --k;
            }
            // An end tag with no open element of its name is reported and otherwise ignored.
            if (k == 0) {
                problem(Format("No start tag for end tag '%s' at offset %d", std::string(d + node.nNameStart, node.nNameLen), pos));
                break;
            }
            const size_t match = k - 1;
            // Open elements inside the match are closed as not ended, and their children move
            // under the matched element before it is closed.
            if (match + 1 < stack.size()) {
                const OpenElem& inner = stack.back();
                std::string text = Format("End tag '%s' at offset %d", std::string(d + node.nNameStart, node.nNameLen), pos + 1);
                text += Format(" does not match start tag '%s' at offset %d", name(inner), m_index[inner.iPos].nStart);
                problem(text);
                CloseNonEnded(stack, match + 1, stack[match].iPos);
            }
            // After CloseNonEnded, the matched element is on top of the stack.
            ElemPos& elem = m_index[stack.back().iPos];
            elem.nLength = node.nEnd - elem.nStart;
            elem.nEndTagLen = node.nEnd - pos;
            stack.pop_back();
            break;
        }
        case NK_ERROR:
            problem(node.strError);
            break;
        default:
            break;
        }
        // Every node, error nodes included, ends past its start, so the loop always advances.
        pos = node.nEnd;
    }
    // Elements still open at the end are reported by the innermost one, then closed with their
    // children re-linked under the document. This can leave several top-level elements, which
    // IndexDocument reports as a root sibling.
    if (!stack.empty()) {
        const OpenElem& inner = stack.back();
        problem(Format("Element '%s' at offset %d not ended", name(inner), m_index[inner.iPos].nStart));
        CloseNonEnded(stack, 0, 0);
    }
    if (illFormed)
        m_index[0].nFlags |= EP_ILLFORMED;
    return !illFormed;
}

std::string CXmlDocument::TagName(int iPos) const
{
    if (!ValidPos(iPos))
        return std::string();
    const ElemPos& elem = m_index[iPos];
    const int end = elem.nStart + elem.nStartTagLen;
    int i = elem.nStart + 1;
    // The name is reread from the start tag text, stopping at whitespace or any of "<>=\\/?!".
    while (i < end && !IsAnyOf(m_strDoc[i], " \t\n\r<>=\\/?!"))
        ++i;
    return m_strDoc.substr(elem.nStart + 1, i - elem.nStart - 1);
}

int CXmlDocument::NextElement(int iParent, int iAfter, const char* szName) const
{
    // iParent may be 0, the document, whose only child link is the root element.
    if (iParent < 0 || iParent >= m_iPosFree)
        return 0;
    int i;
    if (iAfter == 0) {
        i = m_index[iParent].iElemChild;
    } else {
        if (!ValidPos(iAfter))
            return 0;
        i = m_index[iAfter].iElemNext;
    }
    const bool any = szName == nullptr || *szName == '\0';
    for (; i != 0; i = m_index[i].iElemNext) {
        // Names are compared exactly as bytes.
        if (any || TagName(i) == szName)
            return i;
    }
    return 0;
}

bool CXmlDocument::StepChild(const char* szName)
{
    // Searches after m_iPos among the children of m_iPosParent, so repeated calls walk the
    // siblings; with m_iPos 0 the search starts at the first child.
    const int found = NextElement(m_iPosParent, m_iPos, szName);
    if (found == 0)
        return false;
    m_iPos = found;
    m_iPosParent = m_index[found].iElemParent;
    m_iPosChild = 0;
    m_nNodeType = 1;
    return true;
}

std::string CXmlDocument::ChildElementName(int iPos) const
{
    return TagName(iPos);
}

std::string CXmlDocument::AttributeValue(int iPos) const
{
    if (m_nNodeType != 1 || !ValidPos(iPos))
        return std::string();
    const ElemPos& elem = m_index[iPos];
    const char* d = m_strDoc.data();
    const int end = elem.nStart + elem.nStartTagLen;
    int i = elem.nStart + 1;
    // Skips the tag name before reading attributes.
    while (i < end && !IsAnyOf(d[i], " \t\n\r<>=\\/?!"))
        ++i;
    while (i < end) {
        while (i < end && IsSpace(d[i]))
            ++i;
        if (i >= end || d[i] == '>')
            break;
        const int nameStart = i;
        while (i < end && !IsAnyOf(d[i], "= \t\n\r>/?"))
            ++i;
        const int nameLen = i - nameStart;
        while (i < end && IsSpace(d[i]))
            ++i;
        // An attribute without '=' is skipped; when no name was read, stepping one byte past a
        // stray character keeps the loop moving.
        if (i >= end || d[i] != '=') {
            if (nameLen == 0)
                ++i;   // a stray '/' or '?'
            continue;
        }
        ++i;
        while (i < end && IsSpace(d[i]))
            ++i;
        int valueStart, valueEnd;
        // A quoted value runs to the matching quote; an unquoted one stops at whitespace or '>'.
        if (i < end && (d[i] == '"' || d[i] == '\'')) {
            const char quote = d[i];
            valueStart = ++i;
            while (i < end && d[i] != quote)
                ++i;
            valueEnd = i;
            if (i < end)
                ++i;
        } else {
            valueStart = i;
            while (i < end && !IsAnyOf(d[i], " \t\n\r>"))
                ++i;
            valueEnd = i;
        }
        // Only the first attribute named exactly "name" is returned; <a id='1' name='x &amp; y'>
        // gives "x & y".
        if (nameLen == 4 && std::memcmp(d + nameStart, "name", 4) == 0)
            return DecodeEntities(d + valueStart, valueEnd - valueStart);
    }
    return std::string();
}

std::string CXmlDocument::ChildText(int iPos) const
{
    if (!ValidPos(iPos))
        return std::string();
    const ElemPos& elem = m_index[iPos];
    // Only a leaf element with a real end tag has text; an element with child elements gives an
    // empty string.
    if (elem.iElemChild != 0 || (elem.nFlags & EP_NONENDED) || elem.nEndTagLen == 0)
        return std::string();
    const char* d = m_strDoc.data();
    const int begin = elem.nStart + elem.nStartTagLen;
    const int end = elem.nStart + elem.nLength - elem.nEndTagLen;
    // Content without any '<' is decoded in one piece.
    if (FindChar(d, begin, end, '<') < 0)
        return DecodeEntities(d + begin, end - begin);
    std::string out;
    Node node;
    // Otherwise text nodes are decoded and CDATA bodies copied raw, while comments, processing
    // instructions and error nodes are dropped.
    for (int pos = begin; pos < end; pos = node.nEnd) {
        ScanNode(d, pos, end, node);
        if (node.kind == NK_TEXT) {
            out += DecodeEntities(d + pos, node.nEnd - pos);
        } else if (node.kind == NK_CDATA) {
            // The body starts after the '[' that follows "<![CDATA" and ends before "]]>":
            // "<![CDATA[a<b]]>" yields "a<b".
            int inner = FindChar(d, pos + 3, node.nEnd - 3, '[');
            inner = inner < 0 ? pos + 3 : inner + 1;
            out.append(d + inner, node.nEnd - 3 - inner);
        }
    }
    return out;
}

std::string CXmlDocument::DecodeEntities(const char* szText, int nLength)
{
    if (!szText)
        return std::string();
    const int len = nLength < 0 ? static_cast<int>(std::strlen(szText)) : nLength;
    std::string out;
    out.reserve(len);
    static const struct {
        const char* name;
        char value;
    } kNamed[] = {{"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
    int i = 0;
    while (i < len) {
        const char c = szText[i];
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        bool done = false;
        for (const auto& e : kNamed) {
            const int n = static_cast<int>(std::strlen(e.name));
            // A named entity matches only its exact lower-case spelling followed by ';'.
            if (i + 1 + n <= len && std::memcmp(szText + i + 1, e.name, n) == 0) {
                out += e.value;
                i += 1 + n;
                done = true;
                break;
            }
        }
        if (done)
            continue;
        if (i + 1 < len && szText[i + 1] == '#') {
            int base = 10;
            int j = i + 2;
            // Only a lower-case 'x' starts a hexadecimal reference.
            if (j < len && szText[j] == 'x') {
                base = 16;
                ++j;
            }
            const int digits = j;
            uint32_t code = 0;
            // At most 7 digits are read, so code cannot overflow uint32_t even in base 16.
            while (j < len && j - digits < 7 && DigitValue(szText[j], base) >= 0)
                code = code * base + DigitValue(szText[j++], base);
            // A reference is used only when ';' follows and the code is non-zero, at most 0x10FFFF
            // and not a surrogate; "&#x41;" gives "A", while "&#65" without ';' stays as text.
            if (j > digits && j < len && szText[j] == ';' && code != 0 && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF)) {
                out += wstringToString(std::wstring(1, static_cast<wchar_t>(code)));
                i = j + 1;
                continue;
            }
        }
        // An '&' that starts no accepted reference is copied, and scanning continues at the next
        // byte.
        out += '&';
        ++i;
    }
    return out;
}
