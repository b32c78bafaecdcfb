// The change port on a real folder tree: what each file operation becomes.

#include "platform/dirwatch.h"
#include "watch_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

// A writer's writes do not wake the monitor one by one: once a read brought writes, the system joins the writes that
// follow in its queue, which is read again at the end of the span. A writer that writes for three spans is read a few
// times, not once per write, and its close and a new file made in the last span still come through at its end,
// without a question reading the queue for them.
TEST_F(DirWatchPortTest, AWritersBurstIsReadAFewTimesAndTheCloseAndACreationInItsSpanStillCome)
{
    watchtest::writeFile(dir / "app.bin", "old");
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    const uint64_t readsBefore = port->queueReads();
    std::atomic<bool> stop{false};
    long writes = 0;
    std::thread writer([&] {
        OpenFd file(dir / "app.bin", O_WRONLY | O_TRUNC);
        // Bounded, should the monitor never report.
        for (; !stop && writes < 5000000; ++writes)
            file.write("data");
        file.close();
        watchtest::writeFile(dir / "end");
    });
    const auto reports = [&] { return std::count(seen.begin(), seen.end(), "modified app.bin"); };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    DirWatchEvent ev;
    while (reports() < 3 && std::chrono::steady_clock::now() < deadline)
        if (port->waitFor(ev, std::chrono::milliseconds(200)))
            for (const auto& c : ev.changes)
                seen.push_back(describe(c));
    stop = true;
    writer.join();
    const auto all = changesUntil(1, "modified end");
    const uint64_t reads = port->queueReads() - readsBefore;
    EXPECT_GE(reports(), 3);
    EXPECT_GE(writes, 2000);
    EXPECT_LE(reads, 10u) << writes << " writes";
    EXPECT_EQ((std::vector<std::string>{"added end", "modified end"}), std::vector<std::string>(all.end() - 2, all.end()));
    // The close was read with the rest: a question finds nothing new in the queue.
    EXPECT_FALSE(port->writerHoldsOpen(1, "app.bin"));
    EXPECT_EQ(reads, port->queueReads() - readsBefore);
}

// A save whose close the queue held while it rested is still one change: the close came within the span of the
// write's report.
TEST_F(DirWatchPortTest, AQuickSaveIsOneChangeAlsoWhenItsCloseWaitedInARestingQueue)
{
    watchtest::writeFile(dir / "f", "old");
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    OpenFd writer(dir / "f", O_WRONLY | O_TRUNC);
    writer.write("new");
    changesUntil(1, "modified f");  // the read that brought the write rests the queue
    writer.close();
    watchtest::writeFile(dir / "end");
    EXPECT_EQ((std::vector<std::string>{"modified f", "added end", "modified end"}), changesUntil(1, "modified end"));
}

// A resting queue is read as changes come again once a span brought no writes, or once a read brought a name change
// (many new files must not wait a span each). A change then comes at once: waitFor finds the queue ready.
TEST_F(DirWatchPortTest, ARestingQueueWakesAfterASpanWithoutWritesOrOnANameChange)
{
    watchtest::writeFile(dir / "f", "old");
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    OpenFd writer(dir / "f", O_WRONLY);
    DirWatchEvent ev;
    const auto attributeChangeComesAtOnce = [&] {
        chmod((dir / "f").c_str(), 0600);
        ASSERT_TRUE(port->waitFor(ev, std::chrono::milliseconds(1)));
        ASSERT_EQ(1u, ev.changes.size());
        EXPECT_EQ("modified f", describe(ev.changes[0]));
    };

    writer.write("1");
    changesUntil(1, "modified f");  // the queue rests
    EXPECT_FALSE(port->waitFor(ev, std::chrono::milliseconds(300))) << "a span without writes";
    attributeChangeComesAtOnce();

    writer.write("2");
    seen.clear();
    changesUntil(1, "modified f");  // the queue rests
    writer.write("3");
    watchtest::writeFile(dir / "new");
    EXPECT_TRUE(port->writerHoldsOpen(1, "f"));  // reads the writes and the new file
    changesUntil(1, "modified new");
    attributeChangeComesAtOnce();
}

// Who holds a file: not a reader, nor a writer that has not written, nor a whole save, nor a truncation by name or a
// link (no descriptor); a writer that wrote (also beside a reader, and under the new name of a move or of a folder
// above it), a copy that truncated the file as it opened it, a creator; not a deleted file, nor one moved out.
TEST_F(DirWatchPortTest, WhoHoldsAFileOpen)
{
    using Fds = std::vector<std::unique_ptr<OpenFd>>;
    struct Case {
        const char* what;
        std::function<void(Fds&)> act;
        const char* name;
        bool held;
    };
    TempFolder outside;
    // A writer that opened `name` and wrote to it, and holds it.
    const auto writing = [&](Fds& fds, const std::string& name = "f") {
        fds.push_back(std::make_unique<OpenFd>(dir / name, O_WRONLY));
        fds.back()->write("x");
    };
    const auto opening = [&](Fds& fds, const std::string& name, int flags) {
        fds.push_back(std::make_unique<OpenFd>(dir / name, flags));
        ASSERT_GE(fds.back()->fd, 0) << name;
    };
    const auto truncateByName = [&] { ASSERT_EQ(0, ::truncate((dir / "f").c_str(), 0)); };
    // This thread is the monitor: it takes the changes until none comes for a while (the port's waits run out).
    const auto takeChanges = [&] {
        DirWatchEvent ev;
        while (port->waitFor(ev, std::chrono::milliseconds(300))) {
        }
    };
    const Case cases[] = {
        {"a reader keeps it open", [&](Fds& fds) { opening(fds, "f", O_RDONLY); }, "f", false},
        {"a writer holds it open without writing", [&](Fds& fds) { opening(fds, "f", O_WRONLY); }, "f", false},
        {"a whole save", [&](Fds&) { watchtest::writeFile(dir / "f", "new"); }, "f", false},
        {"a writer and a reader, the writer wrote",
         [&](Fds& fds) {
             writing(fds);
             opening(fds, "f", O_RDONLY);
             fds[1]->close();
         },
         "f", true},
        {"a reader opened it before a writer that wrote",
         [&](Fds& fds) {
             opening(fds, "f", O_RDONLY);
             writing(fds);
         },
         "f", true},
        {"a copy or the shell truncates it as it opens it",
         [&](Fds& fds) { opening(fds, "f", O_WRONLY | O_TRUNC); }, "f", true},
        {"created empty: its creator holds it",
         [&](Fds& fds) { opening(fds, "n", O_WRONLY | O_CREAT | O_EXCL); }, "n", true},
        {"created and written by its creator, a reader beside it",
         [&](Fds& fds) {
             opening(fds, "n", O_WRONLY | O_CREAT | O_EXCL);
             fds[0]->write("x");
             opening(fds, "n", O_RDONLY);
             fds[1]->close();
         },
         "n", true},
        {"created as a link: nobody holds it",
         [&](Fds&) { ASSERT_EQ(0, ::link((dir / "f").c_str(), (dir / "n").c_str())); }, "n", false},
        {"created as a link, and read at once",
         [&](Fds& fds) {
             ASSERT_EQ(0, ::link((dir / "f").c_str(), (dir / "n").c_str()));
             opening(fds, "n", O_RDONLY);
             fds[0]->close();
         },
         "n", false},
        {"truncated by name", [&](Fds&) { truncateByName(); }, "f", false},
        {"truncated by name after a reader's open and close",
         [&](Fds& fds) {
             opening(fds, "f", O_RDONLY);
             fds[0]->close();
             truncateByName();
         },
         "f", false},
        {"truncated by name, and read at once",
         [&](Fds& fds) {
             truncateByName();
             opening(fds, "f", O_RDONLY);
             fds[0]->close();
         },
         "f", false},
        {"truncated by name, and opened by a reader later",
         [&](Fds& fds) {
             truncateByName();
             takeChanges();
             opening(fds, "f", O_RDONLY);
         },
         "f", false},
        // An older kernel reports a truncating open's truncation just before its open.
        {"truncated, and opened for writing at once",
         [&](Fds& fds) {
             truncateByName();
             opening(fds, "f", O_WRONLY);
         },
         "f", true},
        {"truncated, and opened for writing at once, the monitor reading between the two",
         [&](Fds& fds) {
             truncateByName();
             DirWatchEvent ev;
             ASSERT_TRUE(port->waitFor(ev, kPatience));  // the truncation; the queue rests
             opening(fds, "f", O_WRONLY);
             takeChanges();
         },
         "f", true},
        {"moved while its writer holds it: the new name is held",
         [&](Fds& fds) {
             writing(fds);
             watchtest::renamePath(dir / "f", dir / "g");
         },
         "g", true},
        {"moved while its writer holds it: the old name is free",
         [&](Fds& fds) {
             writing(fds);
             watchtest::renamePath(dir / "f", dir / "g");
         },
         "f", false},
        {"its folder renamed while its writer holds it: the new name is held",
         [&](Fds& fds) {
             writing(fds, "sub/f");
             watchtest::renamePath(dir / "sub", dir / "sub2");
         },
         "sub2/f", true},
        {"its folder renamed while its writer holds it: the old name is free",
         [&](Fds& fds) {
             writing(fds, "sub/f");
             watchtest::renamePath(dir / "sub", dir / "sub2");
         },
         "sub/f", false},
        {"its folder moved out of the tree while its writer holds it",
         [&](Fds& fds) {
             writing(fds, "sub/f");
             watchtest::renamePath(dir / "sub", outside / "sub");
         },
         "sub/f", false},
        // The move's old half is settled by the next name change: the folder left the tree.
        {"its folder moved out of the tree while its writer holds it, a file made after",
         [&](Fds& fds) {
             writing(fds, "sub/f");
             watchtest::renamePath(dir / "sub", outside / "sub");
             watchtest::writeFile(dir / "n");
         },
         "sub/f", false},
        {"its folder deleted while its writer holds it",
         [&](Fds& fds) {
             writing(fds, "sub/f");
             watchtest::removePath(dir / "sub");
         },
         "sub/f", false},
        {"another file moved in over it while its writer holds it",
         [&](Fds& fds) {
             writing(fds);
             watchtest::writeFile(outside / "f");
             watchtest::renamePath(outside / "f", dir / "f");
         },
         "f", false},
        {"deleted while its writer holds it",
         [&](Fds& fds) {
             writing(fds);
             watchtest::removePath(dir / "f");
         },
         "f", false},
    };
    uintptr_t key = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& gone : {dir / "g", dir / "n", dir / "sub2", outside / "sub"})
            watchtest::removePath(gone);
        watchtest::writeFile(dir / "f", "old");
        watchtest::makeFolder(dir / "sub");
        watchtest::writeFile(dir / "sub/f", "old");
        ASSERT_EQ(0, port->arm(++key, dir.path(), true, {}));
        Fds fds;
        c.act(fds);
        EXPECT_EQ(port->writerHoldsOpen(key, c.name), c.held);
        fds.clear();
        EXPECT_FALSE(port->writerHoldsOpen(key, c.name)) << "every descriptor closed";
        ASSERT_TRUE(port->disarm(key, false));
    }
}

// The change count of a name moves with every change the watch saw of it (also of a folder above it) and with
// nothing else, and no value is ever given twice: each row is a tree of its own, and a changed value must be new.
TEST_F(DirWatchPortTest, TheChangeCountOfANameMovesWithEveryChangeSeenAndNeverRepeats)
{
    using Fds = std::vector<std::unique_ptr<OpenFd>>;
    struct Case {
        const char* what;
        std::function<void(Fds&)> before;  // after the watch started and f was saved once
        std::function<void(Fds&)> act;
        const char* name;
        bool changes;
    };
    TempFolder outside;
    const auto none = [](Fds&) {};
    const auto openWriter = [&](Fds& fds) {
        fds.push_back(std::make_unique<OpenFd>(dir / "f", O_WRONLY));
        fds.back()->write("x");
    };
    const Case cases[] = {
        {"nothing changed", none, none, "f", false},
        {"read, and its attributes changed", none,
         [&](Fds& fds) {
             fds.push_back(std::make_unique<OpenFd>(dir / "f", O_RDONLY));
             fds.back()->close();
             chmod((dir / "f").c_str(), 0600);
         },
         "f", false},
        {"another file written", none, [&](Fds&) { watchtest::writeFile(dir / "g", "new"); }, "f", false},
        {"written by a writer that holds it", none, openWriter, "f", true},
        {"saved, asked in other case", none, [&](Fds&) { watchtest::writeFile(dir / "Upper.bin", "new"); },
         "upper.BIN", true},
        {"written again by a writer that holds it", openWriter, [&](Fds& fds) { fds[0]->write("y"); }, "f", true},
        {"closed by its writer", openWriter, [&](Fds& fds) { fds[0]->close(); }, "f", true},
        {"truncated by name", none, [&](Fds&) { ASSERT_EQ(0, ::truncate((dir / "f").c_str(), 0)); }, "f", true},
        {"deleted", none, [&](Fds&) { watchtest::removePath(dir / "f"); }, "f", true},
        {"created", [&](Fds&) { watchtest::removePath(dir / "f"); },
         [&](Fds&) { watchtest::writeFile(dir / "f", "new"); }, "f", true},
        {"created as a link (nothing written)", [&](Fds&) { watchtest::removePath(dir / "f"); },
         [&](Fds&) { ASSERT_EQ(0, ::link((dir / "g").c_str(), (dir / "f").c_str())); }, "f", true},
        {"another file renamed onto its name", none,
         [&](Fds&) { watchtest::renamePath(dir / "g", dir / "f"); }, "f", true},
        {"renamed away", none, [&](Fds&) { watchtest::renamePath(dir / "f", dir / "g"); }, "f", true},
        {"a file moved into the folder onto its name", none,
         [&](Fds&) { watchtest::renamePath(outside / "f", dir / "f"); }, "f", true},
        // sub/h was never written while watched: only the folder's move tells.
        {"its folder renamed: the new name", none,
         [&](Fds&) { watchtest::renamePath(dir / "sub", dir / "sub2"); }, "sub2/h", true},
        {"its folder renamed: the old name", none,
         [&](Fds&) { watchtest::renamePath(dir / "sub", dir / "sub2"); }, "sub/h", true},
        {"its folder moved out", none, [&](Fds&) { watchtest::renamePath(dir / "sub", outside / "sub"); },
         "sub/h", true},
        {"its folder moved in", none, [&](Fds&) { watchtest::renamePath(outside / "in", dir / "in"); }, "in/h",
         true},
    };
    std::set<uint64_t> given{0};
    uintptr_t key = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& gone : {dir / "f", dir / "g", dir / "sub2", dir / "in", outside / "sub"})
            watchtest::removePath(gone);
        watchtest::makeFolder(dir / "sub");
        watchtest::makeFolder(outside / "in");
        for (const std::string& file : {dir / "f", dir / "g", dir / "sub/h", outside / "f", outside / "in/h"})
            watchtest::writeFile(file, "old");
        ASSERT_EQ(0, port->arm(++key, dir.path(), true, {}));
        watchtest::writeFile(dir / "f", "saved");
        Fds fds;
        c.before(fds);
        const uint64_t first = port->changeCount(key, c.name);
        c.act(fds);
        const uint64_t second = port->changeCount(key, c.name);
        if (c.changes) {
            EXPECT_NE(first, second);
            EXPECT_EQ(0u, given.count(second)) << second << " was given before";
        } else {
            EXPECT_EQ(first, second);
            EXPECT_NE(0u, second) << "f was saved while watched";
        }
        given.insert(first);
        given.insert(second);
        fds.clear();
        ASSERT_TRUE(port->disarm(key, false));
    }
    EXPECT_EQ(0u, port->changeCount(key, "f")) << "not armed";
}

// A new arming of a key, or a second tree on the folder, gives the same changes new values. After an overflow of
// the system's queue, every name answers a value it never answered before, also one that the watch never saw.
TEST_F(DirWatchPortTest, ChangeCountsAreNewAfterARestartAndAnOverflow)
{
    watchtest::writeFile(dir / "f", "old");
    watchtest::writeFile(dir / "untouched", "old");
    std::vector<uint64_t> firstArming;
    for (int arming = 0; arming < 2; ++arming) {
        ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
        ASSERT_EQ(0, port->arm(2, dir.path(), true, {}));
        watchtest::writeFile(dir / "f", "saved");
        const std::vector<uint64_t> values{port->changeCount(1, "f"), port->changeCount(2, "f")};
        EXPECT_NE(values[0], values[1]) << "two trees";
        EXPECT_NE(0u, values[0]);
        if (arming == 0)
            firstArming = values;
        else
            EXPECT_TRUE(values[0] != firstArming[0] && values[0] != firstArming[1] && values[1] != firstArming[0] &&
                        values[1] != firstArming[1])
                << "a new arming repeats values";
        ASSERT_TRUE(port->disarm(1, false));
        ASSERT_TRUE(port->disarm(2, false));
    }

    long maxQueued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
    if (maxQueued <= 0 || maxQueued > 1000000)
        GTEST_SKIP() << "the system's queue limit is " << maxQueued;
    ASSERT_EQ(0, port->arm(1, dir.path(), true, {}));
    watchtest::writeFile(dir / "f", "saved");
    const uint64_t saved = port->changeCount(1, "f");
    ASSERT_EQ(0u, port->changeCount(1, "untouched"));
    // Nobody reads while another file is made and deleted: four changes a round (created, opened, closed, deleted).
    const std::string flood = dir / "flood";
    for (long i = 0; i * 4 < maxQueued + 100; ++i) {
        const int fd = ::open(flood.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(flood.c_str());
    }
    const uint64_t afterF = port->changeCount(1, "f");
    const uint64_t afterUntouched = port->changeCount(1, "untouched");
    EXPECT_GT(afterF, saved);
    EXPECT_NE(0u, afterUntouched);
    EXPECT_EQ(afterF, port->changeCount(1, "f")) << "nothing changed since";
    DirWatchEvent ev;
    bool overflow = false;
    while (!overflow && port->waitFor(ev, std::chrono::milliseconds(0)))
        overflow = ev.kind == DirWatchEvent::Kind::Overflow;
    EXPECT_TRUE(overflow);
}

TEST_F(DirWatchPortTest, DeletingTheWatchedFolderFailsTheTreeOnce)
{
    ASSERT_EQ(0, port->arm(7, dir.path(), true, {}));
    watchtest::writeFile(dir / "x");
    const uint64_t before = port->changeCount(7, "never-seen");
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
    EXPECT_NE(before, port->changeCount(7, "never-seen")) << "what the tree knew is gone";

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
