// The real window end to end, offscreen: three simulated terminals on the fake machine, the scatter file loaded,
// Start pressed as the operator presses it; the slots turn busy, two turn green with "Pass" once their units hold
// the images, and the unit that refuses a request turns its slot red with the failing step's text. A screenshot of
// the window with these mixed results goes into the build folder.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QObject>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

QColor Qc(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// Loads a scatter file of project "OLD" with the boot image `boot` (as Intel HEX at 0x01000000) and the key item
// on with no key file: an old MH1902 then stops at the box that asks for the key.
bool LoadBootWithKeyButNoKeyFile(UiStation& station, const Bytes& boot)
{
    const std::string fw = station.workDir().toStdString() + "/fw";
    if (!QDir().mkpath(QString::fromStdString(fw)))
        return false;
    WriteFile(fw + "/boot.bin", boot);
    const std::string hex = "objcopy -I binary -O ihex --change-addresses=0x01000000 " + fw + "/boot.bin " + fw +
                            "/boot.hex";
    if (std::system(hex.c_str()) != 0)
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

}  // namespace

class WindowEndToEndTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startPassAndFailShownInTheWindow();
    void theCaptionReadsStopWhileAStoppedJobIsEnding();
    void theKeyBoxBlocksOnlyItsWorker();
};

void WindowEndToEndTest::startPassAndFailShownInTheWindow()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    g_bVerifyApp = 0;   // the application image is not signed

    const std::string fw = station.workDir().toStdString() + "/fw";
    QVERIFY(QDir().mkpath(QString::fromStdString(fw)));
    const Bytes boot = RandomBytes(16000, 1);
    const Bytes app = RandomBytes(6000, 2);
    WriteFile(fw + "/boot.bin", boot);
    const std::string hex = "objcopy -I binary -O ihex --change-addresses=0x01000000 " + fw + "/boot.bin " + fw +
                            "/boot.hex";
    QCOMPARE(std::system(hex.c_str()), 0);
    WriteFile(fw + "/app.bin", app);
    {
        std::ofstream scatter(fw + "/ScatterFile.ini");
        scatter << "[Info]\nMCUName=MH1903\nproject=E2E\n"
                   "[Download1]\ndownload=1\nname=Boot\npath=boot.hex\naddr=0x01000000\n"
                   "[Download2]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\nsize=0x100000\n";
    }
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

QTEST_MAIN(WindowEndToEndTest)
#include "window_e2e_test.moc"
