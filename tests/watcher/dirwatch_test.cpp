// The change port on a real folder tree: what each file operation becomes.

#include "platform/dirwatch.h"
#include "watch_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using platform::DirAction;
using platform::DirChange;
using platform::DirWatchEvent;
using platform::DirWatchPort;
using watchtest::TempFolder;

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

std::string describe(const DirChange& c)
{
    static const char* names[] = {"?", "added", "removed", "modified", "renamed"};
    std::string text = std::string(names[static_cast<int>(c.action)]) + " " + c.name;
    if (c.action == DirAction::Renamed)
        text += " -> " + c.newName;
    return text;
}

class DirWatchPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int err = -1;
        port = DirWatchPort::create(&err, readSize());
        ASSERT_TRUE(port);
        ASSERT_EQ(0, err);
    }
    virtual std::size_t readSize() const { return 4096; }

    // Takes events until the changes of key seen so far end with `last` (or time runs out); returns them all.
    std::vector<std::string> changesUntil(uintptr_t key, const std::string& last)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!seen.empty() && seen.back() == last)
                break;
            DirWatchEvent ev;
            if (!port->waitFor(ev, std::chrono::milliseconds(200)))
                continue;
            if (ev.key != key)
                continue;
            if (ev.kind == DirWatchEvent::Kind::Changes) {
                for (const auto& c : ev.changes)
                    seen.push_back(describe(c));
            } else {
                others.push_back(ev);
            }
        }
        return seen;
    }

    std::unique_ptr<DirWatchPort> port;
    std::vector<std::string> seen;
    std::vector<DirWatchEvent> others;
    TempFolder dir;
};

}  // namespace

TEST_F(DirWatchPortTest, FileOperationsInTheFolderAndASubfolderBecomeChangesInOrder)
{
    watchtest::makeFolder(dir / "sub");
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));

    watchtest::writeFile(dir / "a.bin");
    watchtest::renamePath(dir / "a.bin", dir / "b.bin");
    watchtest::removePath(dir / "b.bin");
    watchtest::writeFile(dir / "sub/c.hex");
    watchtest::renamePath(dir / "sub/c.hex", dir / "d.hex");
    chmod((dir / "d.hex").c_str(), 0600);
    watchtest::writeFile(dir / "end");

    EXPECT_EQ((std::vector<std::string>{
                  "added a.bin", "modified a.bin", "renamed a.bin -> b.bin", "removed b.bin",
                  "added sub/c.hex", "modified sub/c.hex", "renamed sub/c.hex -> d.hex", "modified d.hex",
                  "added end", "modified end"}),
              changesUntil(1, "modified end"));
    EXPECT_TRUE(others.empty());
}

TEST_F(DirWatchPortTest, FoldersCreatedLaterAreWatchedAndKeepTheirNamesWhenRenamed)
{
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));

    watchtest::makeFolder(dir / "new");
    changesUntil(1, "added new");
    watchtest::writeFile(dir / "new/x");
    changesUntil(1, "modified new/x");
    watchtest::renamePath(dir / "new", dir / "moved");
    changesUntil(1, "renamed new -> moved");
    watchtest::writeFile(dir / "moved/y");

    const auto all = changesUntil(1, "modified moved/y");
    EXPECT_EQ((std::vector<std::string>{"added new", "added new/x", "modified new/x", "renamed new -> moved",
                                        "added moved/y", "modified moved/y"}),
              all);
}

TEST_F(DirWatchPortTest, EntriesOfAFolderMadeBeforeItsWatchExistedAreReportedAdded)
{
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    // Made in one go: the files may exist before the new folders are watched.
    watchtest::makeFolder(dir / "p/q");
    watchtest::writeFile(dir / "p/q/f");
    watchtest::writeFile(dir / "end");

    const auto all = changesUntil(1, "modified end");
    for (const char* expected : {"added p", "added p/q", "added p/q/f"})
        EXPECT_NE(all.end(), std::find(all.begin(), all.end(), expected)) << expected;
}

TEST_F(DirWatchPortTest, MovesAcrossTheTreeBoundaryAreRemovedAndAdded)
{
    TempFolder outside;
    watchtest::writeFile(outside / "in.bin");
    watchtest::makeFolder(dir / "sub");
    watchtest::writeFile(dir / "sub/out.bin");
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));

    watchtest::renamePath(dir / "sub/out.bin", outside / "out.bin");
    watchtest::renamePath(outside / "in.bin", dir / "in.bin");
    watchtest::renamePath(dir / "sub", outside / "sub");
    watchtest::writeFile(outside / "sub/not-seen");
    watchtest::writeFile(dir / "end");

    EXPECT_EQ((std::vector<std::string>{"removed sub/out.bin", "added in.bin", "removed sub", "added end",
                                        "modified end"}),
              changesUntil(1, "modified end"));
}

TEST_F(DirWatchPortTest, WithoutSubtreeOnlyTheFolderItselfIsWatched)
{
    watchtest::makeFolder(dir / "sub");
    ASSERT_EQ(0, port->arm(1, dir.path(), false, {}));
    watchtest::writeFile(dir / "sub/x");
    watchtest::writeFile(dir / "end");
    EXPECT_EQ((std::vector<std::string>{"added end", "modified end"}), changesUntil(1, "modified end"));
}

TEST_F(DirWatchPortTest, TheFilterChoosesWhichChangesAreReported)
{
    platform::DirWatchFilter namesOnly;
    namesOnly.contents = false;
    namesOnly.attributes = false;
    namesOnly.folderNames = false;
    ASSERT_EQ(0, port->arm(1, dir.path(), true, namesOnly));
    watchtest::makeFolder(dir / "sub");
    watchtest::writeFile(dir / "sub/x");
    chmod((dir / "sub/x").c_str(), 0600);
    watchtest::writeFile(dir / "end");
    EXPECT_EQ((std::vector<std::string>{"added sub/x", "added end"}), changesUntil(1, "added end"));
}

namespace {

// A descriptor of the test's own, closed at the end.
struct OpenFd {
    explicit OpenFd(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
    ~OpenFd() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void write(const std::string& text) const { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }
    int fd;
};

}  // namespace

// A copy, an editor's save in pieces, a shell redirection: the writer holds the file open between its writes. Each
// write is reported while the file is still open, the writes of one span joined, and the port knows that a
// writer holds the file with writes it has not closed, until it closes it.
TEST_F(DirWatchPortTest, AWriterThatHoldsItsFileOpenIsReportedAsItWritesAndKnownUntilItCloses)
{
    watchtest::writeFile(dir / "app.bin", "old");
    watchtest::writeFile(dir / "other.bin", "x");
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    EXPECT_FALSE(port->writerHoldsOpen(1, "app.bin"));

    OpenFd writer(dir / "app.bin", O_WRONLY | O_TRUNC);
    ASSERT_GE(writer.fd, 0);
    writer.write("first piece");
    // Known at once: what the system reported and nobody read yet counts.
    EXPECT_TRUE(port->writerHoldsOpen(1, "app.bin"));
    EXPECT_TRUE(port->writerHoldsOpen(1, "APP.BIN")) << "names compare without regard to case";
    EXPECT_FALSE(port->writerHoldsOpen(1, "other.bin"));
    EXPECT_FALSE(port->writerHoldsOpen(2, "app.bin")) << "no such tree";
    changesUntil(1, "modified app.bin");
    ASSERT_EQ(seen, (std::vector<std::string>{"modified app.bin"})) << "reported while the file is open";

    // A burst of writes is joined: far fewer changes than writes, and the last of them comes without a close.
    for (int i = 0; i < 2000; ++i)
        writer.write("more");
    seen.clear();
    changesUntil(1, "modified app.bin");
    EXPECT_TRUE(port->writerHoldsOpen(1, "app.bin"));
    DirWatchEvent ev;
    while (port->waitFor(ev, std::chrono::milliseconds(300)))
        for (const auto& c : ev.changes)
            seen.push_back(describe(c));
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LT(seen.size(), 20u) << "2000 writes";
    EXPECT_TRUE(port->writerHoldsOpen(1, "app.bin"));

    writer.close();
    EXPECT_FALSE(port->writerHoldsOpen(1, "app.bin"));
    watchtest::writeFile(dir / "end");
    const auto all = changesUntil(1, "modified end");
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 3], "modified app.bin") << "the close is reported";
}

// Who holds a file with unclosed writes: not a reader, nor a writer that has not written, nor a whole save; a writer
// that wrote, also beside a reader that closed, and under the new name of a move; not a deleted file.
TEST_F(DirWatchPortTest, OnlyAWriterThatWroteAndHasNotClosedHoldsAFile)
{
    struct Case {
        const char* what;
        std::function<void(std::vector<std::unique_ptr<OpenFd>>&)> act;
        const char* name;
        bool held;
    };
    // A writer that opened f and wrote to it, and holds it.
    const auto writing = [&](std::vector<std::unique_ptr<OpenFd>>& fds) {
        fds.push_back(std::make_unique<OpenFd>(dir / "f", O_WRONLY));
        fds.back()->write("x");
    };
    const Case cases[] = {
        {"a reader keeps it open",
         [&](auto& fds) { fds.push_back(std::make_unique<OpenFd>(dir / "f", O_RDONLY)); }, "f", false},
        {"a writer holds it open without writing",
         [&](auto& fds) { fds.push_back(std::make_unique<OpenFd>(dir / "f", O_WRONLY)); }, "f", false},
        {"a whole save", [&](auto&) { watchtest::writeFile(dir / "f", "new"); }, "f", false},
        {"a writer and a reader, the writer wrote",
         [&](auto& fds) {
             writing(fds);
             fds.push_back(std::make_unique<OpenFd>(dir / "f", O_RDONLY));
             fds[1]->close();
         },
         "f", true},
        {"moved while its writer holds it: the new name is held",
         [&](auto& fds) {
             writing(fds);
             watchtest::renamePath(dir / "f", dir / "g");
         },
         "g", true},
        {"moved while its writer holds it: the old name is free",
         [&](auto& fds) {
             writing(fds);
             watchtest::renamePath(dir / "f", dir / "g");
         },
         "f", false},
        {"deleted while its writer holds it",
         [&](auto& fds) {
             writing(fds);
             watchtest::removePath(dir / "f");
         },
         "f", false},
    };
    uintptr_t key = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watchtest::removePath(dir / "g");
        watchtest::writeFile(dir / "f", "old");
        ASSERT_EQ(0, port->arm(++key, dir.path(), true, {}));
        std::vector<std::unique_ptr<OpenFd>> fds;
        c.act(fds);
        EXPECT_EQ(port->writerHoldsOpen(key, c.name), c.held);
        fds.clear();
        EXPECT_FALSE(port->writerHoldsOpen(key, c.name)) << "every descriptor closed";
        ASSERT_TRUE(port->disarm(key, false));
    }
}

TEST_F(DirWatchPortTest, DeletingTheWatchedFolderFailsTheTreeOnce)
{
    ASSERT_EQ(0, port->arm(7, dir.path(), true, {}));
    watchtest::writeFile(dir / "x");
    watchtest::removePath(dir.path());

    DirWatchEvent ev;
    std::vector<DirWatchEvent> failures;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (failures.empty() && std::chrono::steady_clock::now() < deadline)
        if (port->waitFor(ev, std::chrono::milliseconds(200)) && ev.kind == DirWatchEvent::Kind::Failed)
            failures.push_back(ev);
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(7u, failures[0].key);
    EXPECT_EQ(ENOENT, failures[0].error);

    // Nothing more comes for the failed tree; a request behind it proves the queue was drained.
    ASSERT_TRUE(port->post(99));
    ASSERT_TRUE(port->waitFor(ev, kPatience));
    EXPECT_EQ(DirWatchEvent::Kind::Request, ev.kind);
    EXPECT_EQ(99u, ev.key);
    EXPECT_TRUE(port->isArmed(7));
    EXPECT_TRUE(port->disarm(7, false));
}

TEST_F(DirWatchPortTest, DisarmDropsQueuedChangesAndAnswersWithClosed)
{
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    ASSERT_TRUE(port->post(5));
    DirWatchEvent ev;
    ASSERT_TRUE(port->waitFor(ev, kPatience));
    EXPECT_EQ(DirWatchEvent::Kind::Request, ev.kind);
    EXPECT_EQ(5u, ev.key);

    watchtest::writeFile(dir / "x");
    ASSERT_TRUE(port->disarm(1, true));
    EXPECT_FALSE(port->isArmed(1));
    EXPECT_FALSE(port->disarm(1, true));
    ASSERT_TRUE(port->waitFor(ev, kPatience));
    EXPECT_EQ(DirWatchEvent::Kind::Closed, ev.kind);
    EXPECT_EQ(1u, ev.key);
    EXPECT_FALSE(port->waitFor(ev, std::chrono::milliseconds(0)));
}

TEST_F(DirWatchPortTest, ArmErrors)
{
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    EXPECT_EQ(EEXIST, port->arm(1, dir.path(), true, {}));
    EXPECT_EQ(ENOENT, port->arm(2, dir / "missing", true, {}));
    watchtest::writeFile(dir / "file");
    EXPECT_EQ(ENOTDIR, port->arm(3, dir / "file", true, {}));
    // Two trees on one folder are independent.
    ASSERT_EQ(0, port->arm(4, dir.path() + "/", true, {}));
    EXPECT_TRUE(port->disarm(4, false));
    EXPECT_TRUE(port->isArmed(1));
}

TEST(DirWatchCheckFolder, Cases)
{
    TempFolder dir;
    watchtest::writeFile(dir / "file");
    EXPECT_EQ(0, platform::checkFolder(dir.path()));
    EXPECT_EQ(ENOENT, platform::checkFolder(dir / "missing"));
    EXPECT_EQ(ENOENT, platform::checkFolder(""));
    EXPECT_EQ(ENOTDIR, platform::checkFolder(dir / "file"));
    EXPECT_EQ(ENOTDIR, platform::checkFolder(dir / "file/below"));
}

namespace {

// One read holds the smallest allowed buffer: a change with a long name fills more than half of it, so the two
// halves of a move always come in separate reads.
class DirWatchPortSmallReadTest : public DirWatchPortTest {
protected:
    std::size_t readSize() const override { return 1; }
};

}  // namespace

TEST_F(DirWatchPortSmallReadTest, ARenameSplitAcrossReadsIsDeliveredOnce)
{
    const std::string longA(150, 'a');
    const std::string longB(150, 'b');
    watchtest::writeFile(dir / longA);
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    for (int i = 0; i < 5; ++i) {
        watchtest::renamePath(dir / longA, dir / longB);
        watchtest::renamePath(dir / longB, dir / longA);
    }
    watchtest::writeFile(dir / "end");

    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back("renamed " + longA + " -> " + longB);
        expected.push_back("renamed " + longB + " -> " + longA);
    }
    expected.push_back("added end");
    expected.push_back("modified end");
    EXPECT_EQ(expected, changesUntil(1, "modified end"));
}
