/*
 * These tests drive messageBox and openFileDialog through the presenter that setDialogPresenter
 * installed. With none installed, a box gets unattendedAnswer for its type and a file dialog gets
 * no path. A RecordingDialogPresenter instead records each call with its arguments, answer and
 * thread, and answers from queues. In hold mode a call blocks its own thread until an answer is
 * queued or the hold ends, and waitForCalls lets the test wait until calls have arrived.
 */
#include "platform/dialogs.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Installs a presenter for one test and removes it afterwards.
class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override { setDialogPresenter(m_presenter); }
    void TearDown() override { setDialogPresenter(nullptr); }
    std::shared_ptr<RecordingDialogPresenter> m_presenter =
        std::make_shared<RecordingDialogPresenter>();
};

TEST(DialogsUnattendedTest, AnswersWithTheButtonThatDoesNothing) {
    // This test has no fixture, so it clears the presenter itself to reach the unattended path.
    setDialogPresenter(nullptr);
    const struct {
        uint32_t type;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OK | MB_ICONERROR, IDOK},
        {MB_OKCANCEL, IDCANCEL},
        {MB_YESNOCANCEL | MB_ICONQUESTION, IDCANCEL},
        {MB_RETRYCANCEL, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1, IDNO},
        {MB_ABORTRETRYIGNORE, IDABORT},
    };
    // Each type gets a harmless button: any type offering Cancel answers IDCANCEL, Yes/No answers
    // IDNO even when Yes is the default button, and icon flags change nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(messageBox("text", "caption", c.type), c.answer) << c.type;
        EXPECT_EQ(unattendedAnswer(c.type), c.answer) << c.type;
    }
    EXPECT_FALSE(openFileDialog({"Sca File(*.ini)|*.ini||", "sca", "", OFN_HIDEREADONLY}));
}

TEST_F(DialogsTest, RecordsEachCallAndAnswersFromTheQueues) {
    m_presenter->queueAnswer(IDYES);
    m_presenter->queueFile("/data/scatter.ini");
    m_presenter->queueFile(std::nullopt);

    EXPECT_EQ(messageBox("Reload?", "POS_VKR", MB_YESNO | MB_ICONQUESTION), IDYES);
    EXPECT_EQ(messageBox("Load boot file error!", "POS_VKR"), IDOK) << "queue empty: unattended";
    EXPECT_EQ(openFileDialog({"Sca File(*.ini)|*.ini|All Files(*.*)|*.*||", "sca", "",
                              OFN_HIDEREADONLY}),
              "/data/scatter.ini");
    EXPECT_EQ(openFileDialog({"Binary Files (*.*)|*.*|", "", "", 0}), std::nullopt);

    const auto calls = m_presenter->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, RecordingDialogPresenter::Call::Kind::MessageBox);
    EXPECT_EQ(calls[0].box.text, "Reload?");
    EXPECT_EQ(calls[0].box.caption, "POS_VKR");
    EXPECT_EQ(calls[0].box.type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(calls[0].answer, IDYES);
    // The call answered unattended because the queue was empty is still recorded, together with
    // the answer it got.
    EXPECT_EQ(calls[1].answer, IDOK);
    EXPECT_EQ(calls[2].kind, RecordingDialogPresenter::Call::Kind::OpenFile);
    EXPECT_EQ(calls[2].file.defaultExt, "sca");
    EXPECT_EQ(calls[2].file.flags, OFN_HIDEREADONLY);
    EXPECT_EQ(calls[2].path, "/data/scatter.ini");
    EXPECT_EQ(calls[3].path, std::nullopt);
    // Without hold, the presenter runs on the calling thread.
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

class DialogsThreadedTest : public DialogsTest {};

TEST_F(DialogsThreadedTest, BoxOnAWorkerBlocksThatWorkerUntilAnswered) {
    m_presenter->setHoldUntilAnswered(true);
    std::thread::id workerId;
    auto worker = std::async(std::launch::async, [&] {
        workerId = std::this_thread::get_id();
        return messageBox("请选择公钥文件!", "提示", MB_OK | MB_ICONINFORMATION);
    });
    // Waiting for the recorded call shows the box is open before the short wait below checks that
    // the worker is still blocked.
    ASSERT_TRUE(m_presenter->waitForCalls(1, 10s));
    // The box is open: the worker stays inside the call.
    EXPECT_EQ(worker.wait_for(50ms), std::future_status::timeout);
    m_presenter->queueAnswer(IDOK);
    EXPECT_EQ(worker.get(), IDOK);
    const auto calls = m_presenter->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, workerId);
    EXPECT_EQ(calls[0].box.text, "请选择公钥文件!");
}

TEST_F(DialogsThreadedTest, SeveralThreadsHoldBoxesAtOnceAndTakeAnswersInCallOrder) {
    m_presenter->setHoldUntilAnswered(true);
    auto first = std::async(std::launch::async, [] { return messageBox("one", "", MB_YESNO); });
    // The second box starts only after the first is recorded, which fixes the call order and so
    // decides which box takes which answer.
    ASSERT_TRUE(m_presenter->waitForCalls(1, 10s));
    auto second = std::async(std::launch::async, [] { return messageBox("two", "", MB_YESNO); });
    ASSERT_TRUE(m_presenter->waitForCalls(2, 10s));

    m_presenter->queueAnswer(IDYES);
    EXPECT_EQ(first.get(), IDYES);
    m_presenter->queueAnswer(IDNO);
    EXPECT_EQ(second.get(), IDNO);
}

TEST_F(DialogsThreadedTest, EndingTheHoldAnswersOpenBoxesAsUnattended) {
    m_presenter->setHoldUntilAnswered(true);
    auto box = std::async(std::launch::async, [] { return messageBox("q", "", MB_OKCANCEL); });
    auto file = std::async(std::launch::async, [] { return openFileDialog({}); });
    ASSERT_TRUE(m_presenter->waitForCalls(2, 10s));
    // The presenter may be replaced while boxes are open; they keep theirs.
    setDialogPresenter(nullptr);
    // Ending the hold releases both waiting calls with unattended answers: IDCANCEL for the
    // OK/Cancel box and no path for the file dialog.
    m_presenter->setHoldUntilAnswered(false);
    EXPECT_EQ(box.get(), IDCANCEL);
    EXPECT_EQ(file.get(), std::nullopt);
}

}  // namespace
