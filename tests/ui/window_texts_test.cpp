#include "tests/ui/window_texts_test.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kit/language_util.h"
#include "protocols/download_status.h"
#include "station/ui/qt_dialog_presenter.h"
#include "tests/ui/ui_station.h"

using namespace station;

namespace {

// A project name of 23 Chinese characters.
const QString kChineseProject = QStringLiteral("深圳市星河智能支付终端研发中心第一号项目生产线");

}  // namespace

void WindowTextsTest::portLabelsKeepTheirPortsWhenTheWindowIsTranslatedAgain()
{
    UiStation station("zh_CN");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const auto wnd = dlg.Window();
    // Six ports and two empty slots; the job of slot 0 passed.
    for (int slot = 0; slot < kSlotCount; ++slot)
        wnd->send(WM_DOWNLOAD_SET_PORT, slot, slot < 6 ? 3 + slot : 0);
    wnd->send(WM_DOWNLOAD_STARTED, 0, 0);
    wnd->send(WM_DOWNLOAD_END, 0, 1);
    station.window().refresh();
    QStringList before;
    for (int slot = 0; slot < kSlotCount; ++slot)
        before << TextOf(station.control(IDC_PORT_LABEL_FIRST + slot));
    QCOMPARE(before, (QStringList{"COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "N/A", "N/A"}));

    // The operator chooses a scatter file with the English setting on: the window is translated to English.
    const std::string dir = station.workDir().toStdString();
    WriteText(dir + "/sca.ini", "[Info]\nproject=P\n");
    g_bEnglish = true;
    station.boxes().queueFile(dir + "/sca.ini");
    QTest::mouseClick(station.control(IDC_BTN_CHOOSE), Qt::LeftButton);
    g_bEnglish = false;
    QCOMPARE(dlg.m_strScaFile, dir + "/sca.ini");
    QCOMPARE(TextOf(station.control(IDC_STATIC_SCAFILE)), QStringLiteral("Scatter-loading File:"));
    QCOMPARE(TextOf(station.control(IDC_BTN_CHOOSE)), QStringLiteral("Choose"));
    QStringList after;
    for (int slot = 0; slot < kSlotCount; ++slot)
        after << TextOf(station.control(IDC_PORT_LABEL_FIRST + slot));
    QCOMPARE(after, before);
    // The slot's result stays too.
    QCOMPARE(TextOf(station.control(IDC_STATUS_FIRST)), QStringLiteral("Pass"));
}

void WindowTextsTest::portLabelsShowThePortsAfterAnEfuseOnlyStartInEnglish()
{
    // Start-up loads the efuse-only scatter file after the ports were assigned, and translates the window to
    // English as it loads it.
    UiStation station("zh_CN", true, "[Setup]\nEnglish=True\nEfuseOnly=1\n", [](sim::FakeSysroot& root) {
        QDir().mkpath(QStringLiteral("EfuseOnly"));
        WriteText("EfuseOnly/ScatterFile_efuse.ini", "[Info]\nproject=EfuseOnly\n");
        root.addUsbSerial({.vid = "0D28", .pid = "CCDD", .serial = "A1", .location = "1-4"});
    });
    QVERIFY(station.ok());
    QVERIFY(station.dlg().m_strScaFile.find("EfuseOnly/ScatterFile_efuse.ini") != std::string::npos);
    QCOMPARE(TextOf(station.control(IDC_STATIC_SCAFILE)), QStringLiteral("Scatter-loading File:"));
    QStringList labels;
    for (int slot = 0; slot < kSlotCount; ++slot)
        labels << TextOf(station.control(IDC_PORT_LABEL_FIRST + slot));
    QCOMPARE(labels, (QStringList{"COM3", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A"}));
}

void WindowTextsTest::bannerFontShrinksUntilTheTextFits_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("banner");
    QTest::addColumn<bool>("shrinks");
    QTest::newRow("23 Chinese characters, EFuse, Format All")
        << "zh_CN" << kChineseProject + QStringLiteral(" EFuse&Format All") << true;
    QTest::newRow("23 Chinese characters, EFuse") << "zh_CN" << kChineseProject + QStringLiteral(" EFuse") << true;
    QTest::newRow("long English name") << "en_US" << QStringLiteral("TERMINAL_PROJECT_NUMBER_ONE_2026 EFuse") << true;
    QTest::newRow("short name keeps 30 points") << "en_US" << QStringLiteral("P1 EFuse") << false;
}

void WindowTextsTest::bannerFontShrinksUntilTheTextFits()
{
    QFETCH(QString, locale);
    QFETCH(QString, banner);
    QFETCH(bool, shrinks);
    QCOMPARE(kChineseProject.size(), 23);
    UiStation station(locale.toStdString());
    QVERIFY(station.ok());
    station.dlg().Controls().SetText(IDC_BANNER, banner.toStdString());
    station.window().refresh();
    auto* label = qobject_cast<QLabel*>(station.control(IDC_BANNER));
    auto fits = [&] {
        const QFontMetrics metrics(label->font());
        return metrics.horizontalAdvance(label->text()) <= label->contentsRect().width() &&
               metrics.height() <= label->contentsRect().height();
    };
    QCOMPARE(label->text(), banner);   // whole, never cut
    QVERIFY2(fits(), qPrintable(QString::number(label->font().pointSizeF())));
    QCOMPARE(label->font().pointSizeF() < 30, shrinks);
    QVERIFY(label->font().pointSizeF() >= 8);
    if (banner.startsWith(kChineseProject) && banner.endsWith(QLatin1String("All")))
        QVERIFY(station.window().grab().save(QStringLiteral(POS_UI_OUTPUT_DIR "/banner_chinese.png")));

    // A wider window gives the text a larger font again, never above 30 points.
    const qreal before = label->font().pointSizeF();
    station.window().resize(station.window().size() * 2);
    QTRY_VERIFY(label->width() > 500 * 2 * 3 / 4);
    QVERIFY(fits());
    QVERIFY(label->font().pointSizeF() <= 30);
    if (shrinks)
        QVERIFY(label->font().pointSizeF() > before);
}

void WindowTextsTest::statusTextWholeInToolTipCutTextEndsInEllipsis()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    const auto wnd = station.dlg().Window();
    auto* record = new DownloadStatus;
    record->nState = DL_STATE_DL_APP;
    record->nResult = DL_STEP_TIMEOUT;
    record->nProgress = 0;
    std::strncpy(record->szText, "Download the application failed: no answer from the terminal",
                 sizeof record->szText - 1);
    wnd->send(WM_DOWNLOAD_STATUS, 2, reinterpret_cast<platform::LPARAM>(record));
    wnd->send(WM_DOWNLOAD_SET_PORT, 3, 4);
    wnd->send(WM_DOWNLOAD_STARTED, 3, 0);
    wnd->send(WM_DOWNLOAD_END, 3, 1);
    station.window().refresh();
    const QString whole =
        QStringLiteral("DL App 0% Timeout!Download the application failed: no answer from the terminal");
    QCOMPARE(QString::fromStdString(station.dlg().Controls().Get(IDC_STATUS_FIRST + 2).text), whole);

    auto* label = qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + 2));
    auto shownFits = [](QLabel* l) {
        return QFontMetrics(l->font()).horizontalAdvance(l->text()) <= l->contentsRect().width() - l->indent();
    };
    QCOMPARE(label->toolTip(), whole);
    QVERIFY2(label->text().endsWith(QChar(0x2026)), qPrintable(label->text()));
    QVERIFY(whole.startsWith(label->text().chopped(1)));
    QVERIFY(label->text().size() > 8);   // as much of the text as fits, not a stub
    QVERIFY(shownFits(label));

    // A text that fits is shown as it is, and its tool tip holds it too; an empty slot has no tool tip.
    auto* pass = qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + 3));
    QCOMPARE(pass->text(), QStringLiteral("Pass"));
    QCOMPARE(pass->toolTip(), QStringLiteral("Pass"));
    QCOMPARE(qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + 4))->toolTip(), QString());

    // Wide enough, the whole text shows.
    station.window().resize(station.window().width() * 4, station.window().height());
    QTRY_COMPARE(label->text(), whole);
    QVERIFY(shownFits(label));
    QCOMPARE(label->toolTip(), whole);
}

void WindowTextsTest::labelsFitAtTheDefaultSize_data()
{
    QTest::addColumn<QString>("locale");
    QTest::newRow("English") << "en_US";
    QTest::newRow("Chinese") << "zh_CN";
}

void WindowTextsTest::labelsFitAtTheDefaultSize()
{
    QFETCH(QString, locale);
    UiStation station(locale.toStdString());
    QVERIFY(station.ok());
    const int ids[] = {IDC_STATIC_SCAFILE, IDC_CHECK_AUTOPOLLING, IDC_BTN_CHOOSE, IDC_BTN_START,
                       IDC_PORT_LABEL_FIRST, IDC_PORT_LABEL_FIRST + 7};
    for (int id : ids) {
        QWidget* w = station.control(id);
        const QString text = TextOf(w);
        QVERIFY(!text.isEmpty());
        const int needed = QFontMetrics(w->font()).horizontalAdvance(text);
        int room = w->contentsRect().width();
        if (auto* check = qobject_cast<QCheckBox*>(w))
            QVERIFY2(check->sizeHint().width() <= check->width(), qPrintable(text));
        else if (qobject_cast<QPushButton*>(w))
            room -= 6;   // the button's frame
        QVERIFY2(needed <= room, qPrintable(QStringLiteral("%1: %2 > %3").arg(text).arg(needed).arg(room)));
        QVERIFY2(w->font().pointSizeF() >= 8, qPrintable(text));
    }
    // The caption of the path box stays left of the box.
    QVERIFY(station.control(IDC_STATIC_SCAFILE)->geometry().right() <
            station.control(IDC_EDIT_SCAFILE)->geometry().left());
    QVERIFY(station.control(IDC_CHECK_AUTOPOLLING)->geometry().right() <
            station.control(IDC_BTN_START)->geometry().left());
    if (locale == QLatin1String("en_US")) {
        // The window as it looks with cut texts made whole.
        station.dlg().Controls().SetText(IDC_BANNER, "TERMINAL_PROJECT_NUMBER_ONE_2026 EFuse&Format All");
        auto* record = new DownloadStatus;
        record->nState = DL_STATE_DL_APP;
        record->nResult = DL_STEP_TIMEOUT;
        std::strncpy(record->szText, "Download fail", sizeof record->szText - 1);
        station.dlg().Window()->send(WM_DOWNLOAD_STATUS, 0, reinterpret_cast<platform::LPARAM>(record));
        station.window().refresh();
        const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/window_texts.png");
        QVERIFY(station.window().grab().save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }
}

namespace {

// What is wrong with the captions as the window shows them now: a caption cut (its line wider or higher than its
// widget, in its own font), in a font below 8 points, meeting another control, or outside the window.
QStringList CaptionFaults(UiStation& station)
{
    QStringList faults;
    QWidget* client = station.window().centralWidget();
    std::vector<QWidget*> shown;
    for (const ControlTemplate& t : MainDialogTemplate())
        if (QWidget* w = station.control(t.id); w && w->isVisible())
            shown.push_back(w);
    for (const ControlTemplate& t : MainDialogTemplate()) {
        QWidget* w = station.control(t.id);
        const bool caption = t.kind == ControlKind::Static || t.kind == ControlKind::CheckBox ||
                             t.kind == ControlKind::Button;
        if (!caption || !w || !w->isVisible())
            continue;
        const QString text = TextOf(w);
        const QFontMetrics metrics(w->font());
        int room = w->contentsRect().width();
        if (auto* label = qobject_cast<QLabel*>(w))
            room -= std::max(0, label->indent());
        else if (qobject_cast<QPushButton*>(w))
            room -= 6;   // the button's frame
        else if (auto* check = qobject_cast<QCheckBox*>(w))
            room -= check->sizeHint().width() - metrics.horizontalAdvance(text);   // the indicator and its gap
        const QString what = QStringLiteral("%1 \"%2\"").arg(t.id).arg(text);
        if (metrics.horizontalAdvance(text) > room)
            faults << QStringLiteral("%1 cut: %2 > %3 pixels").arg(what).arg(metrics.horizontalAdvance(text)).arg(room);
        if (metrics.height() > w->contentsRect().height())
            faults << QStringLiteral("%1 cut: %2 pixels high in %3").arg(what).arg(metrics.height())
                          .arg(w->contentsRect().height());
        if (w->font().pointSizeF() < 8)
            faults << QStringLiteral("%1 in %2 points").arg(what).arg(w->font().pointSizeF());
        if (!client->rect().contains(w->geometry()))
            faults << QStringLiteral("%1 outside the window").arg(what);
        for (QWidget* other : shown)
            if (other != w && other->geometry().intersects(w->geometry()))
                faults << QStringLiteral("%1 meets %2").arg(what, other->objectName());
    }
    return faults;
}

}  // namespace

void WindowTextsTest::captionsWholeAtEverySizeTheWindowAllows_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("started");
    QTest::newRow("English, Start") << "en_US" << false;
    QTest::newRow("English, Stop") << "en_US" << true;
    QTest::newRow("Chinese, Start") << "zh_CN" << false;
    QTest::newRow("Chinese, Stop") << "zh_CN" << true;
}

void WindowTextsTest::captionsWholeAtEverySizeTheWindowAllows()
{
    QFETCH(QString, locale);
    QFETCH(bool, started);
    UiStation station(locale.toStdString());
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    // Port labels as long as they get: three-digit COM numbers and a drive.
    for (int slot = 0; slot < kSlotCount; ++slot)
        dlg.Window()->send(WM_DOWNLOAD_SET_PORT, slot, slot < 7 ? 120 + slot : 0);
    dlg.m_bStarted = started ? 1 : 0;
    dlg.UpdateStartStopButtons();
    station.window().refresh();

    pos_ui::MainWindow& window = station.window();
    QWidget* client = window.centralWidget();
    const QSize full = window.size();
    window.resize(1, 1);   // as small as the window allows
    QTRY_VERIFY(window.size() != full);
    const QSize smallest = window.size();
    QVERIFY(client->width() < full.width() && client->height() < full.height());
    const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/smallest_%1%2.png").arg(locale, started ? "_stop" : "");
    QVERIFY(window.grab().save(path));
    qInfo("screenshot at %d x %d: %s", client->width(), client->height(), qPrintable(path));
    const QSize sizes[] = {smallest,
                           {smallest.width(), full.height()},
                           {full.width(), smallest.height()},
                           (smallest + full) / 2,
                           full,
                           full * 3 / 2};
    for (const QSize& size : sizes) {
        window.resize(size);
        QTRY_COMPARE(window.size(), size);
        const QStringList faults = CaptionFaults(station);
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("at %1 x %2: ").arg(client->width()).arg(client->height()) +
                                              faults.join(QStringLiteral("; "))));
    }

    // Translated into the other language at the smallest size (as loading a scatter file with the English setting
    // does): the window grows where the new captions need it.
    window.resize(smallest);
    QTRY_COMPARE(window.size(), smallest);
    LanguageUtil::getInstance().setLanguage(locale == QLatin1String("en_US") ? "zh_CN" : "en_US");
    LanguageUtil::getInstance().translateDialog(&dlg);
    dlg.UpdateStartStopButtons();
    window.refresh();
    QTRY_VERIFY2(CaptionFaults(station).isEmpty(), qPrintable(CaptionFaults(station).join(QStringLiteral("; "))));
    if (locale == QLatin1String("zh_CN"))
        QVERIFY(window.width() > smallest.width());   // "Scatter-loading File:" takes more room than "分散加载文件:"

}

void WindowTextsTest::newTextsSpeakTheWindowsLanguage_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("refusal");      // the box's first line
    QTest::addColumn<QString>("noSuchFile");   // its reason
    QTest::addColumn<QString>("stillWritten"); // a slot's record of a job refused for files still being written
    QTest::addColumn<QString>("lateReply");    // a slot's record of a late reply
    QTest::addColumn<QString>("endRefused");   // a slot's record of an eFuse-only job whose end was refused
    QTest::newRow("Chinese") << "zh_CN" << QStringLiteral("无法打开分散加载文件:")
                             << QStringLiteral("文件或文件夹不存在")
                             << QStringLiteral("Waiting... Fail: 镜像文件仍在写入中")
                             << QStringLiteral("WriteParam Fail: 应答迟到!")
                             << QStringLiteral("DL Efuse 0% Fail: 结束下载失败!");
    QTest::newRow("English") << "en_US" << QStringLiteral("Failed to open scatter file:")
                             << QStringLiteral("No such file or directory")
                             << QStringLiteral("Waiting... Fail: image files still being written")
                             << QStringLiteral("WriteParam Fail: Late reply!")
                             << QStringLiteral("DL Efuse 0% Fail: DownloadBinEnd Fail!");
}

// The texts of the station's own that the window shows in a box or a slot speak the window's language: the box of
// a typed path that names no file, and the records of a refused job, of a late reply and of a refused end. A text
// that is not one of the station's own whole (a device's text that holds one, or that happens to be a key of the
// language files) is shown as it came. The Chinese window with the box open over the records goes into the build
// folder.
void WindowTextsTest::newTextsSpeakTheWindowsLanguage()
{
    QFETCH(QString, locale);
    QFETCH(QString, refusal);
    QFETCH(QString, noSuchFile);
    QFETCH(QString, stillWritten);
    QFETCH(QString, lateReply);
    QFETCH(QString, endRefused);
    UiStation station(locale.toStdString());
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const auto record = [&](int slot, int state, const char* text) {
        auto status = std::make_unique<DownloadStatus>();
        status->nState = state;
        status->nResult = DL_STEP_FAIL;
        std::strncpy(status->szText, text, sizeof status->szText - 1);
        dlg.Window()->send(WM_DOWNLOAD_STATUS, slot, reinterpret_cast<platform::LPARAM>(status.release()));
    };
    for (int slot = 0; slot < 5; ++slot)
        dlg.Window()->send(WM_DOWNLOAD_SET_PORT, slot, 3 + slot);
    record(0, DL_STATE_WAITING, "image files still being written");
    record(1, DL_STATE_WRITE_PARAM, "Late reply!");
    record(2, DL_STATE_DL_EFUSE, "DownloadBinEnd Fail!");
    record(3, DL_STATE_WRITE_PARAM, "[COM6] ConnectBoot: Late reply!");
    record(4, DL_STATE_WRITE_PARAM, "Stop");
    station.window().refresh();
    QCOMPARE(QString::fromStdString(dlg.Controls().Get(IDC_STATUS_FIRST).text), stillWritten);
    QCOMPARE(QString::fromStdString(dlg.Controls().Get(IDC_STATUS_FIRST + 1).text), lateReply);
    QCOMPARE(QString::fromStdString(dlg.Controls().Get(IDC_STATUS_FIRST + 2).text), endRefused);
    QCOMPARE(QString::fromStdString(dlg.Controls().Get(IDC_STATUS_FIRST + 3).text),
             QStringLiteral("WriteParam Fail: [COM6] ConnectBoot: Late reply!"));
    QCOMPARE(QString::fromStdString(dlg.Controls().Get(IDC_STATUS_FIRST + 4).text),
             QStringLiteral("WriteParam Fail: Stop"));

    // The program's box for a typed path that names no file.
    auto presenter = std::make_shared<pos_ui::QtDialogPresenter>();
    platform::setDialogPresenter(presenter);
    const std::string missing = station.workDir().toStdString() + "/nowhere/sca.ini";
    QString shown;
    WhenModalOpens([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box) {
            shown = box->text();
            if (locale == QLatin1String("zh_CN")) {
                const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/chinese_refusal_and_record.png");
                QVERIFY(WindowWithBox(&station.window(), box).save(path));
                qInfo("screenshot: %s", qPrintable(path));
            }
        }
        modal->close();
    });
    dlg.OnScaFileEntered(missing);
    platform::setDialogPresenter(nullptr);
    presenter->shutdown();
    QCOMPARE(shown, refusal + QLatin1Char('\n') + QString::fromStdString(missing) + QLatin1Char('\n') + noSuchFile);
}
