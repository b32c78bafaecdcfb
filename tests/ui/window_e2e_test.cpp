// The real window end to end, offscreen: three simulated terminals on the fake machine, the scatter file loaded,
// Start pressed as the operator presses it; the slots turn busy, two turn green with "Pass" once their units hold
// the images, and the unit that refuses a request turns its slot red with the failing step's text. A screenshot of
// the window with these mixed results goes into the build folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QObject>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/loger.h"
#include "platform/dirwatch.h"
#include "station/dialog_controls.h"
#include "station/download_thread.h"
#include "station/ui/qt_dialog_presenter.h"
#include "tests/sim/terminal_sim.h"
#include "tests/station/test_files.h"
#include "tests/ui/ui_station.h"

using namespace station;

namespace {

using station_test::Bytes;
using station_test::RandomBytes;
using station_test::WriteFile;

// While it lives, application images are not checked for a signature.
struct UnsignedApps {
    UnsignedApps() { g_bVerifyApp = 0; }
    ~UnsignedApps() { g_bVerifyApp = 1; }
};

QColor Qc(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// The folder fw with boot.hex: `boot` as Intel HEX at 0x01000000, made by objcopy. False when it could not be made.
bool WriteBootHex(const std::string& fw, const Bytes& boot)
{
    if (!QDir().mkpath(QString::fromStdString(fw)))
        return false;
    WriteFile(fw + "/boot.bin", boot);
    const std::string hex = "objcopy -I binary -O ihex --change-addresses=0x01000000 " + fw + "/boot.bin " + fw +
                            "/boot.hex";
    return std::system(hex.c_str()) == 0;
}

// Loads a scatter file of project "OLD" with the boot image `boot` (as Intel HEX at 0x01000000) and the key item
// on with no key file: an old MH1902 then stops at the box that asks for the key.
bool LoadBootWithKeyButNoKeyFile(UiStation& station, const Bytes& boot)
{
    const std::string fw = station.workDir().toStdString() + "/fw";
    if (!WriteBootHex(fw, boot))
        return false;
    {
        std::ofstream scatter(fw + "/ScatterFile.ini");
        scatter << "[Info]\nproject=OLD\n"
                   "[Download1]\ndownload=1\nname=Boot\npath=boot.hex\naddr=0x01000000\n"
                   "[Download2]\ndownload=1\nname=RSA\npath=\n";
    }
    station.dlg().LoadScatterFile(fw + "/ScatterFile.ini");
    return true;
}

// A slow save over an image file, as an editor or a copy from a slow share makes it: one descriptor opened with
// O_TRUNC, the bytes written in pieces 300 ms apart, then the close. Before its last piece the writer waits (30 s
// at most) for the test's word, so the file is held open, half written, for as long as the test looks at the
// window; the destructor gives the word and waits for the close.
class SlowSave {
public:
    SlowSave(std::string path, Bytes bytes, int pieces)
        : m_path(std::move(path)), m_bytes(std::move(bytes)), m_pieces(pieces), m_thread([this] { Run(); })
    {
    }
    ~SlowSave()
    {
        Finish();
        m_thread.join();
    }
    SlowSave(const SlowSave&) = delete;
    SlowSave& operator=(const SlowSave&) = delete;

    int written() const { return m_written.load(); }
    bool closed() const { return m_closed.load(); }
    bool failed() const { return m_failed.load(); }
    // The last piece may go.
    void Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_go = true;
        }
        m_cv.notify_all();
    }

private:
    void Run()
    {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            m_failed = true;
            return;
        }
        const size_t piece = (m_bytes.size() + static_cast<size_t>(m_pieces) - 1) / static_cast<size_t>(m_pieces);
        for (int i = 0; i < m_pieces; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (i == m_pieces - 1) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_go; });
            }
            const size_t from = std::min(m_bytes.size(), static_cast<size_t>(i) * piece);
            const size_t length = std::min(piece, m_bytes.size() - from);
            if (::write(fd, m_bytes.data() + from, length) != static_cast<ssize_t>(length))
                m_failed = true;
            ++m_written;
        }
        if (::close(fd) != 0)
            m_failed = true;
        m_closed = true;
    }

    const std::string m_path;
    const Bytes m_bytes;
    const int m_pieces;
    std::atomic<int> m_written{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_go = false;
    std::thread m_thread;
};

// The station's log (below the working folder of the station that runs now).
std::string LogText()
{
    std::ifstream in(Loger::getInstance().getLogFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int LogCount(const std::string& what)
{
    const std::string log = LogText();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

// From the log: how long a job whose waits are logged as `waits` ("... waits <n>ms ...") had waited since the
// window's last notice of a change (`notice`) when it last asked again and was told to wait once more. Every wait
// logged after the notice began after it, so that much time had passed since the change when the window held the
// job back again.
int WaitedPastTheLastChangeMs(const std::string& notice, const std::string& waits)
{
    const std::string log = LogText();
    const size_t last = log.rfind(notice);
    if (last == std::string::npos)
        return 0;
    std::vector<int> logged;
    for (size_t at = log.find(waits, last); at != std::string::npos; at = log.find(waits, at + 1))
        logged.push_back(std::atoi(log.c_str() + at + waits.size()));
    return logged.empty() ? 0 : std::accumulate(logged.begin(), logged.end() - 1, 0);
}

// The folder fw with a scatter file of project `project` for an MH1903: Boot (boot.hex, made from `boot` by
// objcopy, at 0x01000000) and App (app.bin holding `app`, at 0x20000). False when a file could not be made.
bool WriteFirmwareFolder(const std::string& fw, const Bytes& boot, const Bytes& app, const std::string& project)
{
    if (!WriteBootHex(fw, boot))
        return false;
    WriteFile(fw + "/app.bin", app);
    std::ofstream scatter(fw + "/ScatterFile.ini");
    scatter << "[Info]\nMCUName=MH1903\nproject=" << project << "\n"
               "[Download1]\ndownload=1\nname=Boot\npath=boot.hex\naddr=0x01000000\n"
               "[Download2]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\nsize=0x100000\n";
    return bool(scatter.flush());
}

// The folder fw with a scatter file of project `project` for an MH1903 whose one item is App (app.bin holding
// `app`, at 0x20000, at most `maxSize` bytes): a job flashes it in the secure processor's stage alone, so one unit
// takes any number of jobs. `setup`: the lines of the file's [Setup] section. False when a file could not be made.
bool WriteAppFolder(const std::string& fw, const Bytes& app, const std::string& project, uint32_t maxSize,
                    const std::string& setup = "")
{
    if (!QDir().mkpath(QString::fromStdString(fw)))
        return false;
    WriteFile(fw + "/app.bin", app);
    std::ofstream scatter(fw + "/ScatterFile.ini");
    char size[16];
    std::snprintf(size, sizeof size, "0x%X", static_cast<unsigned>(maxSize));
    scatter << "[Info]\nMCUName=MH1903\nproject=" << project << "\n"
            << (setup.empty() ? "" : "[Setup]\n" + setup + "\n")
            << "[Download1]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\nsize=" << size << "\n";
    return bool(scatter.flush());
}

// A unit on a plain serial line whose boot image is in place: it waits in its secure processor's boot loader, which
// serves one job after another.
sim::TerminalConfig UnitWithBootInPlace(const std::string& serial, const std::string& location)
{
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, serial, location);
    cfg.startInRom = false;
    return cfg;
}

// The slot whose port is the unit's; -1 when none is.
int SlotOf(CPOS_VKRDlg& dlg, const sim::TerminalSim& unit)
{
    for (int i = 0; i < kSlotCount; ++i)
        if (dlg.m_pDownloadThread[static_cast<size_t>(i)]->m_nPort.load() == unit.com())
            return i;
    return -1;
}

// The window's item of that name (null when there is none).
std::shared_ptr<CDownloadParam> ItemNamed(const std::string& name)
{
    for (const auto& item : GetDownloadParams())
        if (item->m_strName == name)
            return item;
    return nullptr;
}

// What `bytes` are beside the versions of a file that a copy replaces: "the new file", "the old file", "the first
// <n> bytes of the new file", "empty", or "<n> bytes of neither file".
QString WhichVersion(const Bytes& bytes, const Bytes& oldFile, const Bytes& newFile)
{
    if (bytes == newFile)
        return QStringLiteral("the new file");
    if (bytes == oldFile)
        return QStringLiteral("the old file");
    if (bytes.empty())
        return QStringLiteral("empty");
    if (bytes.size() < newFile.size() && std::equal(bytes.begin(), bytes.end(), newFile.begin()))
        return QStringLiteral("the first %1 bytes of the new file").arg(bytes.size());
    return QStringLiteral("%1 bytes of neither file").arg(bytes.size());
}

// n random bytes from a seed, eight at a time (a 64-MiB image in a moment, also in a debug build).
Bytes RandomImage(size_t n, uint64_t seed)
{
    std::mt19937_64 gen(seed);
    Bytes out(n);
    for (size_t at = 0; at < n; at += 8) {
        const uint64_t word = gen();
        std::memcpy(out.data() + at, &word, std::min<size_t>(8, n - at));
    }
    return out;
}

// /bin/cp from -> to, started as a child process; its id, or -1 when it could not be started.
pid_t StartCopy(const std::string& from, const std::string& to)
{
    std::string a0 = "cp", a1 = from, a2 = to;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// Waits for the child to end; true when it ended with status 0.
bool Succeeded(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the child still runs (it is not reaped).
bool StillRuns(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace

class WindowEndToEndTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startPassAndFailShownInTheWindow();
    void theCaptionReadsStopWhileAStoppedJobIsEnding();
    void theKeyBoxBlocksOnlyItsWorker();
    void aPressDuringASlowSaveFlashesTheWholeNewFile_data();
    void aPressDuringASlowSaveFlashesTheWholeNewFile();
    void aRenameSaveWithAutomaticStartFlashesTheNewApp();
    void tenPressesAtTheStartOfA64MiBCopyLoadNoEmptyFile();
};

void WindowEndToEndTest::startPassAndFailShownInTheWindow()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    g_bVerifyApp = 0;   // the application image is not signed

    const std::string fw = station.workDir().toStdString() + "/fw";
    const Bytes boot = RandomBytes(16000, 1);
    const Bytes app = RandomBytes(6000, 2);
    QVERIFY(WriteFirmwareFolder(fw, boot, app, "E2E"));
    dlg.LoadScatterFile(fw + "/ScatterFile.ini");

    // Three units on plain serial lines; the third one's secure processor refuses the application image.
    std::vector<std::unique_ptr<sim::TerminalSim>> units;
    for (int i = 0; i < 3; ++i) {
        auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "E2E" + std::to_string(i),
                                                 "1-" + std::to_string(i + 1));
        cfg.bootLength = static_cast<uint32_t>(boot.size());
        units.push_back(std::make_unique<sim::TerminalSim>(station.root(), cfg));
    }
    sim::SpFault refuse;
    refuse.match = sim::SpMatch::any();
    refuse.kind = sim::SpFaultKind::Status;
    refuse.value = 0x01;
    refuse.count = -1;
    refuse.skip = 4;
    units[2]->addSpFault(refuse);

    // The listener binds the three ports to slots (in port order).
    auto slotOf = [&](const sim::TerminalSim& unit) {
        for (int i = 0; i < kSlotCount; ++i)
            if (dlg.m_pDownloadThread[static_cast<size_t>(i)]->m_nPort.load() == unit.com())
                return i;
        return -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(slotOf(*units[0]) >= 0 && slotOf(*units[1]) >= 0 && slotOf(*units[2]) >= 0, 10000);
    const int taken[3] = {slotOf(*units[0]), slotOf(*units[1]), slotOf(*units[2])};
    auto label = [&](int slot) { return qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + slot)); };
    auto colour = [&](int slot) { return label(slot)->palette().color(QPalette::Window); };

    auto* start = qobject_cast<QPushButton*>(station.control(IDC_BTN_START));
    QTest::mouseClick(start, Qt::LeftButton);
    for (int slot : taken)
        QCOMPARE(colour(slot), Qc(kColorBusy));
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), QStringLiteral("Stop"), 5000);

    QTRY_VERIFY_WITH_TIMEOUT(colour(taken[0]) != Qc(kColorBusy) && colour(taken[1]) != Qc(kColorBusy) &&
                                 colour(taken[2]) != Qc(kColorBusy),
                             60000);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(colour(taken[i]), Qc(kColorPass));
        QCOMPARE(label(taken[i])->text(), QStringLiteral("Pass"));
        QVERIFY(units[static_cast<size_t>(i)]->flash(0x01000000, static_cast<uint32_t>(boot.size())) == boot);
        const auto images = units[static_cast<size_t>(i)]->images();
        QCOMPARE(images.size(), size_t{1});
        QVERIFY(images[0].bytes == app);
    }
    QCOMPARE(colour(taken[2]), Qc(kColorFail));
    // The whole text is in the tool tip; the label shows what fits of it.
    const QString failed = label(taken[2])->toolTip();
    const QString shown = label(taken[2])->text();
    qInfo("failed slot: %s, shows: %s", qPrintable(failed), qPrintable(shown));
    QVERIFY(failed.startsWith(QStringLiteral("DL App")) && failed.contains(QStringLiteral("Fail")));
    QVERIFY(shown == failed || (shown.endsWith(QChar(0x2026)) && failed.startsWith(shown.chopped(1))));
    // What the label paints is the state.
    QCOMPARE(label(taken[2])->grab().toImage().pixelColor(1, label(taken[2])->height() / 2), Qc(kColorFail));

    station.window().refresh();
    const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/window_e2e.png");
    QVERIFY(station.window().grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));

    // The station stops; every job is over before the units leave.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsAnyJobActive(), 10000);
    units.clear();
    g_bVerifyApp = 1;
}

// A job that the Stop press has asked to end is still ending: its box waits for the operator (an old MH1902 with
// the key item on and no key file). The caption reads "Stop" and Choose is disabled all that time, as a press then
// only stops; once the box is closed and the job is over the caption reads "Start" on its own. A screenshot of the
// window while the job is ending goes into the build folder.
void WindowEndToEndTest::theCaptionReadsStopWhileAStoppedJobIsEnding()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    QVERIFY(LoadBootWithKeyButNoKeyFile(station, RandomBytes(512, 1)));
    station.boxes().setHoldUntilAnswered(true);
    auto unit = std::make_unique<sim::TerminalSim>(station.root(),
                                                   sim::TerminalConfig::PlainCom(sim::RomChip::MH1902, "OLD1", "1-1"));
    auto slotOf = [&] {
        for (int i = 0; i < kSlotCount; ++i)
            if (dlg.m_pDownloadThread[static_cast<size_t>(i)]->m_nPort.load() == unit->com())
                return i;
        return -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(slotOf() >= 0, 10000);
    auto& worker = *dlg.m_pDownloadThread[static_cast<size_t>(slotOf())];
    auto* start = qobject_cast<QPushButton*>(station.control(IDC_BTN_START));
    QWidget* choose = station.control(IDC_BTN_CHOOSE);

    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(station.boxes().callCount(), size_t{1}, 30000);
    QCOMPARE(station.boxes().calls()[0].box.text, std::string("请选择公钥文件!"));
    QTest::mouseClick(start, Qt::LeftButton);   // Stop
    dlg.OnTimer(kTimerCaption);                 // the caption's update 250 ms after the press
    station.window().refresh();
    QVERIFY(worker.IsJobActive());
    QCOMPARE(start->text(), QStringLiteral("Stop"));
    QVERIFY(!choose->isEnabled());
    const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/stopped_job_ending.png");
    QVERIFY(station.window().grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));

    station.boxes().queueAnswer(platform::IDOK);
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), QStringLiteral("Start"), 10000);
    QVERIFY(!worker.IsTaken());
    QVERIFY(choose->isEnabled());
    unit.reset();
}

// The program's boxes: the old MH1902's box for a missing key is shown by its worker without an owner window, so
// it is modal to nothing. While it is open a unit plugged into another socket is started and served, and a press of
// Start/Stop is taken and stops (the caption reads "Stop" while the boxed job is still ending); once the box is
// closed the job ends and the caption reads "Start". A screenshot of the window with the box open after the press
// goes into the build folder.
void WindowEndToEndTest::theKeyBoxBlocksOnlyItsWorker()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    auto presenter = std::make_shared<pos_ui::QtDialogPresenter>();
    platform::setDialogPresenter(presenter);
    // A box that is modal to the window would take every press: it is recorded and closed.
    bool modalSeen = false;
    QTimer modalWatch;
    QObject::connect(&modalWatch, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) {
            modalSeen = true;
            modal->close();
        }
    });
    modalWatch.start(10);

    CPOS_VKRDlg& dlg = station.dlg();
    const Bytes boot = RandomBytes(512, 1);
    QVERIFY(LoadBootWithKeyButNoKeyFile(station, boot));
    auto old = std::make_unique<sim::TerminalSim>(station.root(),
                                                  sim::TerminalConfig::PlainCom(sim::RomChip::MH1902, "OLD1", "1-1"));
    const auto slotOf = [&](const sim::TerminalSim& unit) {
        for (int i = 0; i < kSlotCount; ++i)
            if (dlg.m_pDownloadThread[static_cast<size_t>(i)]->m_nPort.load() == unit.com())
                return i;
        return -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(slotOf(*old) >= 0, 10000);
    auto& boxed = *dlg.m_pDownloadThread[static_cast<size_t>(slotOf(*old))];
    auto* start = qobject_cast<QPushButton*>(station.control(IDC_BTN_START));

    QTest::mouseClick(start, Qt::LeftButton);
    const QString keyText = QStringLiteral("请选择公钥文件!");
    QTRY_VERIFY_WITH_TIMEOUT(OpenTopLevelBox(keyText) != nullptr || modalSeen, 30000);
    QVERIFY2(!modalSeen, "the box was modal to the window");
    QWidget* box = OpenTopLevelBox(keyText);
    QCOMPARE(box->windowModality(), Qt::NonModal);
    QVERIFY(box->parentWidget() == nullptr);
    QVERIFY(boxed.IsJobActive());

    // Another unit arrives while the box is open: the started station takes it and serves it.
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "NEW1", "1-2");
    cfg.bootLength = static_cast<uint32_t>(boot.size());
    auto other = std::make_unique<sim::TerminalSim>(station.root(), cfg);
    QTRY_VERIFY_WITH_TIMEOUT(slotOf(*other) >= 0 &&
                                 dlg.Controls().Get(IDC_STATUS_FIRST + slotOf(*other)).backColor == kColorPass,
                             60000);
    QCOMPARE(other->flash(0x01000000, static_cast<uint32_t>(boot.size())), boot);
    QVERIFY(OpenTopLevelBox(keyText) != nullptr);

    // The press is taken: it stops.
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(dlg.m_bStarted, 0);
    QVERIFY(boxed.IsStopRequested());
    dlg.OnTimer(kTimerCaption);   // the caption's update 250 ms after the press
    station.window().refresh();
    QCOMPARE(start->text(), QStringLiteral("Stop"));
    const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/key_box_open_after_press.png");
    QVERIFY(WindowWithBox(&station.window(), box).save(path));
    qInfo("screenshot: %s", qPrintable(path));

    // The operator closes the box: the stopped job ends, and the caption follows.
    QTest::mouseClick(qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), QStringLiteral("Start"), 10000);
    QVERIFY(!boxed.IsTaken());
    QVERIFY(!modalSeen);
    modalWatch.stop();
    old.reset();
    other.reset();
    platform::setDialogPresenter(nullptr);
    presenter->shutdown();
}

void WindowEndToEndTest::aPressDuringASlowSaveFlashesTheWholeNewFile_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("project");
    QTest::addColumn<QString>("startCaption");
    QTest::addColumn<QString>("stopCaption");
    QTest::newRow("English") << "en_US" << QStringLiteral("SLOW") << QStringLiteral("Start") << QStringLiteral("Stop");
    QTest::newRow("Chinese") << "zh_CN" << QStringLiteral("慢速保存") << QStringLiteral("开始")
                             << QStringLiteral("停止");
}

// Start is pressed while the application image is being saved slowly over its old version (a writer holds it open,
// half written). The slot waits, busy, and the unit gets nothing while the writer holds the file; once the writer
// has closed it the job flashes the whole new file and the slot passes: never a part of it, never the old file.
// Screenshots of the waiting slot and of the passed one go into the build folder.
void WindowEndToEndTest::aPressDuringASlowSaveFlashesTheWholeNewFile()
{
    QFETCH(QString, locale);
    QFETCH(QString, project);
    QFETCH(QString, startCaption);
    QFETCH(QString, stopCaption);
    UiStation station(locale.toStdString());
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const UnsignedApps unsignedApps;   // the application image is not signed

    const std::string fw = station.workDir().toStdString() + "/fw";
    const Bytes boot = RandomBytes(4000, 1);
    const Bytes oldApp = RandomBytes(6000, 2);
    const Bytes newApp = RandomBytes(8000, 3);
    QVERIFY(WriteFirmwareFolder(fw, boot, oldApp, project.toStdString()));
    dlg.LoadScatterFile(fw + "/ScatterFile.ini");
    station.window().refresh();
    QCOMPARE(station.window().downloadList()->topLevelItemCount(), 2);

    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "SLOW1", "1-1");
    cfg.bootLength = static_cast<uint32_t>(boot.size());
    auto unit = std::make_unique<sim::TerminalSim>(station.root(), cfg);
    int slot = -1;
    const auto bound = [&] {
        for (int i = 0; i < kSlotCount; ++i)
            if (dlg.m_pDownloadThread[static_cast<size_t>(i)]->m_nPort.load() == unit->com())
                slot = i;
        return slot >= 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(bound(), 10000);
    auto* label = qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + slot));
    auto* start = qobject_cast<QPushButton*>(station.control(IDC_BTN_START));
    const auto colour = [&] { return label->palette().color(QPalette::Window); };
    const std::string workerWaits = "[COM" + std::to_string(unit->com()) + "] CDownloadThread::OnDownLoad waits ";

    // About a second into the save (four of its eight pieces written) the operator presses Start.
    SlowSave save(fw + "/app.bin", newApp, 8);
    QTRY_VERIFY_WITH_TIMEOUT(save.written() >= 4 || save.failed(), 10000);
    QVERIFY(!save.failed());
    QVERIFY(!save.closed());
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(colour(), Qc(kColorBusy));

    // The writer stops before its last piece, the file held open. The job waits for it, also once the writer's
    // pause after its last write is over (half a second more, for the window's own delay in noting the change):
    // busy, "Waiting......", nothing sent to the unit.
    const std::string notice = "CPOS_VKRDlg::On_FileModified " + fw + "/app.bin\n";
    QTRY_VERIFY_WITH_TIMEOUT(WaitedPastTheLastChangeMs(notice, workerWaits) >= 1500 || colour() != Qc(kColorBusy),
                             20000);
    const auto got = [&] {
        QStringList held;
        for (const sim::SpImage& image : unit->images())
            held << (image.bytes == oldApp   ? QStringLiteral("the old file")
                     : image.bytes == newApp ? QStringLiteral("the whole new file")
                     : image.bytes.size() < newApp.size() &&
                             std::equal(image.bytes.begin(), image.bytes.end(), newApp.begin())
                         ? QStringLiteral("the first %1 bytes of the new file").arg(image.bytes.size())
                         : QStringLiteral("%1 bytes of neither file").arg(image.bytes.size()));
        return held.isEmpty() ? QStringLiteral("nothing") : held.join(QStringLiteral(", "));
    };
    const QString noWait = QStringLiteral("the job did not wait for the writer; the slot shows \"%1\", the unit got %2");
    QVERIFY2(colour() == Qc(kColorBusy), qPrintable(noWait.arg(label->toolTip(), got())));
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), stopCaption, 5000);
    station.window().refresh();
    QCOMPARE(save.written(), 7);
    QCOMPARE(label->text(), QStringLiteral("Waiting......"));
    QVERIFY2(unit->images().empty(), qPrintable(got()));
    QCOMPARE(LogCount("OpenPort("), 0);   // the job has not opened its port
    const QString waiting = QStringLiteral(POS_UI_OUTPUT_DIR "/slow_save_waiting_%1.png").arg(locale);
    QVERIFY(station.window().grab().save(waiting));
    qInfo("screenshot: %s", qPrintable(waiting));

    // The writer writes its last piece and closes the file: the job takes the whole new file and passes.
    save.Finish();
    QTRY_VERIFY_WITH_TIMEOUT(save.closed(), 10000);
    QVERIFY(!save.failed());
    QTRY_VERIFY_WITH_TIMEOUT(colour() != Qc(kColorBusy) && !dlg.IsAnyJobActive(), 60000);
    QVERIFY2(colour() == Qc(kColorPass), qPrintable(label->toolTip()));
    QCOMPARE(label->text(), QStringLiteral("Pass"));
    QVERIFY(unit->flash(0x01000000, static_cast<uint32_t>(boot.size())) == boot);
    const auto images = unit->images();
    QVERIFY2(images.size() == 1 && images[0].bytes == newApp, qPrintable(got()));
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), startCaption, 5000);
    station.window().refresh();
    const QString passed = QStringLiteral(POS_UI_OUTPUT_DIR "/slow_save_passed_%1.png").arg(locale);
    QVERIFY(station.window().grab().save(passed));
    qInfo("screenshot: %s", qPrintable(passed));
    unit.reset();
}

// Automatic polling on (the scatter file's [Setup] AutoPolling=1): once started, the station flashes a unit on a
// plain serial line, pauses, and starts the slot's next job on its own; no press reads the items again. In that pause
// the application image is saved as editors save it: the new version written beside it as app.bin.new, then renamed
// over app.bin. The rename is a change of the item's file: the first job flashed exactly the old App, the next one
// flashes exactly the new one. A screenshot of the window with the slot green after the new App passed goes into the
// build folder.
void WindowEndToEndTest::aRenameSaveWithAutomaticStartFlashesTheNewApp()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const UnsignedApps unsignedApps;   // the application image is not signed

    const std::string fw = station.workDir().toStdString() + "/fw";
    const Bytes oldApp = RandomBytes(6000, 2);
    const Bytes newApp = RandomBytes(8000, 3);
    QVERIFY(WriteAppFolder(fw, oldApp, "RENAME", 0x100000, "AutoPolling=1"));
    dlg.LoadScatterFile(fw + "/ScatterFile.ini");
    station.window().refresh();
    auto* autoStart = qobject_cast<QCheckBox*>(station.control(IDC_CHECK_AUTOPOLLING));
    QVERIFY(autoStart->isChecked());

    sim::TerminalSim unit(station.root(), UnitWithBootInPlace("RENAME1", "1-1"));
    QTRY_VERIFY_WITH_TIMEOUT(SlotOf(dlg, unit) >= 0, 10000);
    const int slot = SlotOf(dlg, unit);
    CDownloadThread& worker = *dlg.m_pDownloadThread[static_cast<size_t>(slot)];
    auto* label = qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + slot));
    auto* start = qobject_cast<QPushButton*>(station.control(IDC_BTN_START));
    const auto colour = [&] { return label->palette().color(QPalette::Window); };
    const auto got = [&] {
        QStringList held;
        for (const sim::SpImage& image : unit.images())
            held << WhichVersion(image.bytes, oldApp, newApp);
        return held.join(QStringLiteral(", "));
    };

    // The operator starts the station: the first job flashes the old App, then the slot pauses before its next job.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(colour() != Qc(kColorBusy) && !worker.IsJobActive(), 60000);
    QVERIFY2(colour() == Qc(kColorPass), qPrintable(label->toolTip()));
    QVERIFY2(unit.images().size() == 1 && unit.images()[0].bytes == oldApp, qPrintable(got()));

    // The editor's save, while the slot pauses.
    const std::string app = fw + "/app.bin";
    WriteFile(app + ".new", newApp);
    QCOMPARE(std::rename((app + ".new").c_str(), app.c_str()), 0);
    QVERIFY2(worker.IsTaken() && !worker.IsJobActive() && unit.images().size() == 1,
             "the save came after the slot's pause");

    // The slot's next job, started by the station itself, flashes the new App whole.
    QTRY_VERIFY_WITH_TIMEOUT((unit.images().size() >= 2 || colour() == Qc(kColorFail)) &&
                                 colour() != Qc(kColorBusy) && !worker.IsJobActive(),
                             60000);
    QVERIFY2(colour() == Qc(kColorPass), qPrintable(label->toolTip()));
    const auto images = unit.images();
    const QString renames = QStringLiteral("; the window had %1 notice(s) of the rename")
                                .arg(LogCount("CPOS_VKRDlg::On_FileNameChanged old:" + app + ".new new:" + app));
    QVERIFY2(images.size() >= 2 && images[1].bytes == newApp, qPrintable(got() + renames));
    QVERIFY(images[1].ended && images[1].checksumOk);

    // The operator stops the station; the slot shows the pass of the new App.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!worker.IsTaken() && !dlg.IsAnyJobActive(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), QStringLiteral("Start"), 5000);
    station.window().refresh();
    QCOMPARE(unit.images().size(), size_t{2});
    QCOMPARE(colour(), Qc(kColorPass));
    QCOMPARE(label->text(), QStringLiteral("Pass"));
    QVERIFY(autoStart->isChecked());
    const QString passed = QStringLiteral(POS_UI_OUTPUT_DIR "/rename_save_passed.png");
    QVERIFY(station.window().grab().save(passed));
    qInfo("screenshot: %s", qPrintable(passed));
}

// Ten rounds of a real copy over the application image while the operator presses Start: /bin/cp copies a 64-MiB
// image, another version each round, from a folder outside the scatter folder onto app.bin, and the press comes
// as soon as a watch of the test's own (not the window's, whose notice still waits in the window's queue) reports
// that cp has opened app.bin, truncating it: most presses come in the first milliseconds of the copy and find an
// empty or half-copied file. The press takes nothing of it: the item keeps the previous version whole. The job
// waits for cp and takes exactly the copied version; never an empty or a partial file, never the one before.
//
// What the job took shows on the unit, which each round is a new one on the line: the length that the job gave
// with the image's start is the length of its bytes, and the unit keeps the first 64 blocks (128 KiB) and then
// refuses the image. The job ends there: a whole 64-MiB image takes the simulated unit minutes.
void WindowEndToEndTest::tenPressesAtTheStartOfA64MiBCopyLoadNoEmptyFile()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const UnsignedApps unsignedApps;   // the application image is not signed

    constexpr size_t kImageSize = 64u << 20;
    constexpr int kRounds = 10;
    constexpr int kBlocksKept = 64;
    const std::string fw = station.workDir().toStdString() + "/fw";
    const std::string app = fw + "/app.bin";
    const std::string source = station.workDir().toStdString() + "/new/app.bin";
    QVERIFY(QDir().mkpath(station.workDir() + QStringLiteral("/new")));
    Bytes previous = RandomImage(kImageSize, 100);
    QVERIFY(WriteAppFolder(fw, previous, "COPY", static_cast<uint32_t>(kImageSize)));
    dlg.LoadScatterFile(fw + "/ScatterFile.ini");
    const auto item = ItemNamed("App");
    QVERIFY(item);
    // A file written a moment ago is loaded once the writer's pause is over.
    QTRY_VERIFY_WITH_TIMEOUT(item->Data() == previous, 10000);
    auto* start = qobject_cast<QPushButton*>(station.control(IDC_BTN_START));
    const std::string notWhole = "CDownloadParam::LoadFile " + app + " is not whole";
    sim::SpFault refuse;
    refuse.match = sim::SpMatch{0xE2, 0xFA, 0x00};   // an image's data block
    refuse.kind = sim::SpFaultKind::Status;
    refuse.value = 0x01;
    refuse.count = -1;
    refuse.skip = kBlocksKept;

    int duringCopy = 0, copyingAfterPress = 0;
    std::map<QString, int> whyNotTaken;
    size_t smallestAtPress = kImageSize, largestAtPress = 0;
    std::vector<double> pressToEnd;
    for (int round = 0; round < kRounds; ++round) {
        const QString where = QStringLiteral("round %1: ").arg(round + 1);
        const Bytes version = RandomImage(kImageSize, 101 + static_cast<uint64_t>(round));
        WriteFile(source, version);
        auto unit = std::make_unique<sim::TerminalSim>(station.root(),
                                                       UnitWithBootInPlace("COPY" + std::to_string(round), "1-1"));
        unit->addSpFault(refuse);
        QTRY_VERIFY_WITH_TIMEOUT(SlotOf(dlg, *unit) >= 0, 10000);
        const int slot = SlotOf(dlg, *unit);
        auto* label = qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + slot));
        const auto colour = [&] { return label->palette().color(QPalette::Window); };

        // The test's own watch of the folder tells the moment cp opens app.bin.
        int error = 0;
        auto watch = platform::DirWatchPort::create(&error);
        QVERIFY2(watch, strerror(error));
        platform::DirWatchFilter writes;
        writes.fileNames = writes.folderNames = writes.attributes = false;
        QCOMPARE(watch->arm(1, fw, false, writes), 0);
        const pid_t cp = StartCopy(source, app);
        QVERIFY(cp > 0);
        bool opened = false;
        platform::DirWatchEvent event;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!opened && watch->waitFor(event, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    giveUp - std::chrono::steady_clock::now()))) {
            for (const platform::DirChange& change : event.changes)
                opened = opened || change.name == "app.bin";
        }
        struct stat atPress {};
        const bool stamped = ::stat(app.c_str(), &atPress) == 0;
        const size_t logBefore = LogText().size();
        const auto pressed = std::chrono::steady_clock::now();
        QTest::mouseClick(start, Qt::LeftButton);
        const bool copying = StillRuns(cp);
        QVERIFY2(Succeeded(cp), qPrintable(where + QStringLiteral("cp failed")));
        QVERIFY2(opened, qPrintable(where + QStringLiteral("the watch did not see cp open app.bin")));
        watch.reset();

        // What the press left in the item: a whole version, and when cp had not written all of it yet (the press
        // came during the copy) the one before.
        const size_t sizeAtPress = stamped ? static_cast<size_t>(atPress.st_size) : kImageSize;
        const bool during = sizeAtPress < kImageSize;
        duringCopy += during ? 1 : 0;
        copyingAfterPress += copying ? 1 : 0;
        smallestAtPress = std::min(smallestAtPress, sizeAtPress);
        largestAtPress = std::max(largestAtPress, sizeAtPress);
        // Why the press's load took nothing, as its log line says.
        const std::string pressLog = LogText().substr(logBefore);
        if (const size_t at = pressLog.find(notWhole); at != std::string::npos) {
            const size_t from = pressLog.find('(', at), to = pressLog.find(')', at);
            ++whyNotTaken[QString::fromStdString(pressLog.substr(from + 1, to - from - 1))];
        }
        const Bytes& held = item->Data();
        QVERIFY2(held == previous || held == version,
                 qPrintable(where + QStringLiteral("the press loaded ") + WhichVersion(held, previous, version)));
        if (during)
            QVERIFY2(held == previous,
                     qPrintable(where + QStringLiteral("the press during the copy (app.bin at %1 bytes) loaded %2")
                                            .arg(sizeAtPress)
                                            .arg(WhichVersion(held, previous, version))));

        // The job waits for cp and takes the copied version whole: its length, and its first blocks.
        QTRY_VERIFY_WITH_TIMEOUT(colour() != Qc(kColorBusy) && !dlg.IsAnySlotTaken(), 60000);
        const auto images = unit->images();
        QVERIFY2(images.size() == 1, qPrintable(where + QStringLiteral("%1 images; the slot shows %2")
                                                            .arg(images.size())
                                                            .arg(label->toolTip())));
        const sim::SpImage& image = images[0];
        const Bytes first(image.bytes.begin(),
                          image.bytes.begin() + static_cast<long>(std::min(image.bytes.size(), version.size())));
        const auto firstOf = [&](const Bytes& file) { return std::equal(first.begin(), first.end(), file.begin()); };
        QVERIFY2(image.length == kImageSize && first.size() >= kBlocksKept * 2048u && firstOf(version),
                 qPrintable(where + QStringLiteral("the job took %1 bytes of the copy's %2; its first %3 are %4")
                                        .arg(image.length)
                                        .arg(kImageSize)
                                        .arg(first.size())
                                        .arg(firstOf(version)    ? QStringLiteral("the new file's")
                                             : firstOf(previous) ? QStringLiteral("the old file's")
                                                                 : QStringLiteral("neither file's"))));
        // The unit refused the rest, as it was told.
        QCOMPARE(colour(), Qc(kColorFail));
        QVERIFY(item->Data() == version);
        pressToEnd.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count());
        QTRY_COMPARE_WITH_TIMEOUT(start->text(), QStringLiteral("Start"), 5000);
        unit->unplug();
        unit.reset();
        QTRY_VERIFY_WITH_TIMEOUT(dlg.m_pDownloadThread[static_cast<size_t>(slot)]->m_nPort.load() == 0, 10000);
        previous = version;
    }
    // A press comes a moment after cp opened the file, and cp copies for tens of milliseconds: were no press during
    // the copy, the rounds would not have tried what they are for.
    QVERIFY2(duringCopy > 0, "no press came during the copy");
    std::sort(pressToEnd.begin(), pressToEnd.end());
    QStringList why;
    for (const auto& [text, n] : whyNotTaken)
        why << QStringLiteral("%1 (%2)").arg(text).arg(n);
    qInfo("presses during the copy: %d of %d (app.bin at %zu to %zu bytes at the presses; cp still ran when the "
          "press had been handled in %d); the press's load took nothing because %s; press to the job's end: "
          "%.1f s median, %.1f s longest",
          duringCopy, kRounds, smallestAtPress, largestAtPress, copyingAfterPress,
          qPrintable(why.isEmpty() ? QStringLiteral("-") : why.join(QStringLiteral(", "))),
          pressToEnd[pressToEnd.size() / 2], pressToEnd.back());
}

QTEST_MAIN(WindowEndToEndTest)
#include "window_e2e_test.moc"
