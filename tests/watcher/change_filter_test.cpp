// Pattern matching, the filters of the delivery proxy and the full paths of changes.

#include "watcher/dir_change_handler.h"
#include "watcher/dir_change_watcher.h"

#include "platform/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the WildcardMatch table: the text, the pattern, and whether the pattern is expected
// to cover the whole text.
struct WildcardCase {
    const char* text;
    const char* pattern;
    bool match;
};

// The rows fix these rules: "*" takes any run of bytes, including none, and "?" takes exactly one
// byte. Every other byte must be equal, with case counted, and the match must cover the whole
// text. So "axxbc" fails "a*b", and an empty pattern matches only the empty text.
const WildcardCase kWildcardCases[] = {
    {"ab", "a*b", true},
    {"axxb", "a*b", true},
    {"axxbc", "a*b", false},
    {"", "?", false},
    {"", "*", true},
    {"", "***", true},
    {"", "", true},
    {"a", "", false},
    {"abc", "a?c", true},
    {"ac", "a?c", false},
    {"boot.hex", "*.hex", true},
    {"README.TXT", "*.txt", false},  // case-sensitive
    {"a.txt", "*.txt", true},
    {"x.logx", "*.log", false},
    {"axbxb", "a*b", true},           // resumes behind the last "*"
    {"abcbcd", "a*bcd", true},
    {"mississippi", "*sip*", true},
    {"dir\\a.b", "dir\\*.b", true},   // backslash and dot are ordinary bytes
    {"a.b", "a?b", true},
};

}  // namespace

// Each failing row prints its text and pattern, so the output names the case that broke.
TEST(WildcardMatch, Table)
{
    for (const auto& c : kWildcardCases)
        EXPECT_EQ(c.match, WildcardMatch(c.text, c.pattern)) << '"' << c.text << "\" ~ \"" << c.pattern << '"';
}

namespace {

// A handler stub for the table. It counts how often the proxy calls On_AcceptChange and always
// answers with accept, so a row can check both the outcome and how often the handler was asked.
class AcceptRecorder : public CDirectoryChangeHandler {
public:
    bool On_AcceptChange(uint32_t, const char*, const char*) override
    {
        ++asked;
        return accept;
    }
    bool accept = true;
    int asked = 0;
};

// Under flag 8 these patterns are tested against the file name alone. The subfolder row shows
// this: "/w/sub/x.log" is still excluded by "*.log".
constexpr const char* kStationExclude = "*.log;*.exe;*.ini;*.txt";

// One case for the proxy's filters. newName is null except for renames, and asked is the expected
// number of On_AcceptChange calls.
struct FilterCase {
    const char* what;
    uint32_t flags;
    const char* include;
    const char* exclude;
    uint32_t action;
    const char* name;
    const char* newName;  // renames only
    bool handlerAccepts;
    bool passes;
    int asked;  // how often On_AcceptChange was asked
};

// Rename rows: "a.txt to b.txt" has both names excluded, so it is dropped before the handler is
// asked and asked stays 0. "a.txt to a.bin" has only one name excluded and passes. Action rows 5,
// 6 and 7 pass even with include "nothing" and exclude "*", without asking the handler. In the
// 0x10 rows the handler is asked once before the patterns, and a pass still needs the patterns.
const FilterCase kFilterCases[] = {
    {"station: log file in a subfolder", 8, "", kStationExclude, 1, "/w/sub/x.log", nullptr, true, false, 0},
    {"station: boot.hex", 8, "", kStationExclude, 3, "/w/boot.hex", nullptr, true, true, 1},
    {"station: upper-case README.TXT", 8, "", kStationExclude, 3, "/w/README.TXT", nullptr, true, true, 1},
    {"station: a.txt to a.bin", 8, "", kStationExclude, 4, "/w/a.txt", "/w/a.bin", true, true, 1},
    {"station: a.bin to a.txt", 8, "", kStationExclude, 4, "/w/a.bin", "/w/a.txt", true, true, 1},
    {"station: a.txt to b.txt", 8, "", kStationExclude, 4, "/w/a.txt", "/w/b.txt", true, false, 0},
    {"each name of a rename from its own file name", 8, "", kStationExclude, 4, "/w/deep/er/a.txt", "/w/b.bin",
     true, true, 1},
    {"backslash separates the file name", 8, "", kStationExclude, 2, "C:\\w\\x.log", nullptr, true, false, 0},
    {"watch error passes every pattern", 8, "nothing", "*", 5, "/w/x.log", nullptr, false, true, 0},
    {"watch started passes every pattern", 8, "nothing", "*", 6, "/w/x.log", nullptr, false, true, 0},
    {"watch stopped passes every pattern", 8, "nothing", "*", 7, "/w/x.log", nullptr, false, true, 0},
    {"include of separators only lets nothing pass", 8, ";;", "", 1, "/w/boot.hex", nullptr, true, false, 0},
    {"exclude of separators only excludes nothing", 8, "", ";;", 1, "/w/x.log", nullptr, true, true, 1},
    {"exclude with a trailing separator", 8, "", "*.txt;", 1, "/w/a.txt", nullptr, true, false, 0},
    {"include matches", 8, "*.hex;*.bin", "", 1, "/w/a.bin", nullptr, true, true, 1},
    {"include does not match", 8, "*.hex;*.bin", "", 1, "/w/a.sig", nullptr, true, false, 0},
    {"without 0x04 and 0x08 the whole path is tested", 0, "x.*", "", 1, "/w/x.bin", nullptr, true, false, 0},
    {"0x04 tests the path below the folder (excluded)", 4, "", "sub/*", 1, "/w/sub/x", nullptr, true, false, 0},
    {"0x04 tests the path below the folder (passes)", 4, "", "sub/*", 1, "/w/x", nullptr, true, true, 1},
    {"0x01 tests no pattern", 1, "", "*", 1, "/w/x", nullptr, true, true, 1},
    {"handler refuses after the patterns", 8, "", "", 1, "/w/x", nullptr, false, false, 1},
    {"0x20 never asks the handler", 0x28, "", "", 1, "/w/x", nullptr, false, true, 0},
    {"0x21 accepts everything", 0x21, "nothing", "*", 1, "/w/x", nullptr, false, true, 0},
    {"0x10 asks first and the patterns still count", 0x18, "", "*.log", 1, "/w/x.log", nullptr, true, false, 1},
    {"0x10 asks first and a refusal ends it", 0x18, "", "", 1, "/w/x", nullptr, false, false, 1},
    {"0x10 does not ask again after the patterns", 0x18, "", "", 1, "/w/x", nullptr, true, true, 1},
};

}  // namespace

// Each row gets a fresh handler and proxy, so the count of questions never carries over between
// rows.
TEST(DelayedHandlerFilters, Table)
{
    for (const auto& c : kFilterCases) {
        SCOPED_TRACE(c.what);
        AcceptRecorder handler;
        handler.accept = c.handlerAccepts;
        CDelayedDirectoryChangeHandler proxy(&handler, true, c.include, c.exclude, c.flags);
        proxy.SetPartialPathOffset(3);  // "/w" + separator
        const std::string name = c.name;
        const std::string newName = c.newName ? c.newName : "";
        // The new name is handed over only for rows that give one; every other record is built
        // with a null new name.
        const auto record = proxy.CreateNotification(c.action, &name, c.newName ? &newName : nullptr, 0);
        EXPECT_EQ(c.passes, proxy.PassesFilters(record.get()));
        EXPECT_EQ(c.asked, handler.asked);
    }
}

// An empty include text lets every name in. An include made only of ";" gives an empty list that
// lets nothing in. An exclude that is null or only separators excludes nothing.
TEST(DelayedHandlerFilters, PatternListsFromTheirTexts)
{
    AcceptRecorder handler;
    CDelayedDirectoryChangeHandler noLists(&handler, true, "", nullptr, 8);
    EXPECT_TRUE(noLists.MatchesInclude("anything"));
    EXPECT_FALSE(noLists.MatchesExclude("anything"));

    CDelayedDirectoryChangeHandler separators(&handler, true, ";", ";;;", 8);
    EXPECT_FALSE(separators.MatchesInclude("anything"));
    EXPECT_FALSE(separators.MatchesExclude("anything"));

    // The text ";a*;;b?;" yields the patterns "a*" and "b?". "bbb" fails "b?" because "?" takes
    // exactly one byte, and "x.LOG" is not excluded because case counts.
    CDelayedDirectoryChangeHandler lists(&handler, true, ";a*;;b?;", "*.log", 8);
    EXPECT_TRUE(lists.MatchesInclude("axe"));
    EXPECT_TRUE(lists.MatchesInclude("bb"));
    EXPECT_FALSE(lists.MatchesInclude("bbb"));
    EXPECT_TRUE(lists.MatchesExclude("x.log"));
    EXPECT_FALSE(lists.MatchesExclude("x.LOG"));
}

// Once the record's handler is destroyed, the record is refused by the filters and dispatching it
// calls no handler.
TEST(DelayedHandlerFilters, ARecordForAHandlerThatIsGoneIsNotDelivered)
{
    auto handler = std::make_unique<AcceptRecorder>();
    CDelayedDirectoryChangeHandler proxy(handler.get(), true, "", "", 0);
    const std::string name = "/w/x";
    auto record = proxy.CreateNotification(1, &name, nullptr, 0);
    handler.reset();
    EXPECT_FALSE(proxy.PassesFilters(record.get()));
    proxy.AddRef();  // the reference a posted record holds
    proxy.DispatchNotification(record.release());  // frees the record, calls nobody
    // The final count of 1 shows that dispatching gave back the reference taken by AddRef.
    EXPECT_EQ(1, proxy.GetRefCount());
}

// GetFullPath joins the folder and the name with exactly one separator: "/w" and "/w/" both give
// "/w/a.bin", and "C:\\w\\" keeps its own backslash. Past the last change, Current is null and the
// path is empty.
TEST(FileNotifyCursor, FullPaths)
{
    using platform::DirAction;
    const std::vector<platform::DirChange> changes = {
        {DirAction::Added, "a.bin", ""},
        {DirAction::Renamed, "sub/old", "sub/new"},
    };
    CFileNotifyCursor cursor(changes);
    EXPECT_EQ("/w/a.bin", cursor.GetFullPath("/w"));
    EXPECT_EQ("/w/a.bin", cursor.GetFullPath("/w/"));
    EXPECT_EQ("C:\\w\\a.bin", cursor.GetFullPath("C:\\w\\"));
    cursor.Next();
    EXPECT_EQ("/w/sub/old", cursor.GetFullPath("/w"));
    EXPECT_EQ("/w/sub/new", cursor.GetNewFullPath("/w"));
    cursor.Next();
    EXPECT_EQ(nullptr, cursor.Current());
    EXPECT_EQ("", cursor.GetFullPath("/w"));
}

// 300 copies of a two-byte character make 600 bytes. Cutting to 260 characters keeps the first 520
// bytes, and a name of exactly 260 one-byte characters stays whole.
TEST(FileNotifyCursor, NamesAreCutTo260Characters)
{
    // 300 characters of two bytes each: the cut counts characters, not bytes, and never splits one.
    std::string name;
    for (int i = 0; i < 300; ++i)
        name += "\xC3\xA9";  // é
    const std::vector<platform::DirChange> changes = {{platform::DirAction::Added, name, ""},
                                                      {platform::DirAction::Added, std::string(260, 'x'), ""}};
    CFileNotifyCursor cursor(changes);
    EXPECT_EQ("/w/" + name.substr(0, 520), cursor.GetFullPath("/w"));
    cursor.Next();
    EXPECT_EQ("/w/" + std::string(260, 'x'), cursor.GetFullPath("/w"));
}
