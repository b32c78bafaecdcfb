/*
 * Sets up a station and takes it down, and gives tests small helpers for windows. The constructor
 * moves into a temporary folder and resets the shared singletons. It then writes the settings,
 * picks the language and runs the caller's preparation, and only after that builds the dialog and,
 * if asked, the window. The destructor tears these down in roughly the reverse order and restores
 * the old working folder. The helpers reach modal boxes from a timer, compose screenshots, and
 * read the drawn colours and texts.
 */
#include "tests/ui/ui_station.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <fstream>

#include "kit/configer.h"
#include "kit/language_util.h"
#include "kit/port_listener.h"
#include "platform/volumes.h"
#include "station/download_param.h"

UiStation::UiStation(const std::string& locale, bool withWindow, const std::string& settings,
                     const std::function<void(sim::FakeSysroot&)>& prepare)
{
    // Without a temporary folder m_ok stays false, and m_oldCwd stays empty, so the destructor
    // leaves the working folder alone.
    if (!m_dir.isValid())
        return;
    m_oldCwd = QDir::currentPath();
    // From here on, relative paths such as Log, language and POS_VKR.ini resolve inside the
    // temporary folder.
    QDir::setCurrent(m_dir.path());
    QDir().mkpath(QStringLiteral("Log"));
    QDir().mkpath(QStringLiteral("language"));
    for (const char* name : {"lang_pos_vkr_en_US.ini", "lang_pos_vkr_zh_CN.ini"})
        QFile::copy(QStringLiteral(POS_SOURCE_DIR "/res/language/") + QLatin1String(name),
                    QStringLiteral("language/") + QLatin1String(name));
    m_root = std::make_unique<sim::FakeSysroot>();
    // Global state from an earlier station is cleared, so each test starts with no volumes, no
    // items and no scatter file.
    platform::VolumeTable::instance().reset();
    m_boxes = std::make_shared<platform::RecordingDialogPresenter>();
    platform::setDialogPresenter(m_boxes);
    SetDownloadParams({});
    SetScatterInfo("", "");

    QFile settingsFile(QStringLiteral("POS_VKR.ini"));
    settingsFile.open(QIODevice::WriteOnly);
    settingsFile.write(settings.data(), static_cast<qint64>(settings.size()));
    settingsFile.close();
    Configer& config = Configer::getInstance();
    // Bindings and values are dropped before the store is pointed at the new file, so no value
    // from an earlier station's file survives.
    config.m_bindings.clear();
    config.m_values.clear();
    if (!config.m_ini.setFile((m_dir.path() + QStringLiteral("/POS_VKR.ini")).toStdString()))
        return;
    config.m_section = "Setup";
    LanguageUtil& language = LanguageUtil::getInstance();
    language.m_prefix = "pos_vkr";
    language.setLanguage(locale);

    // The preparation runs before the dialog exists, so ports and files it sets up are already
    // present when the dialog is built.
    if (prepare)
        prepare(*m_root);
    m_dlg = std::make_unique<CPOS_VKRDlg>();
    // Without a window the station counts as ready at once, with no exposure to wait for.
    if (!withWindow) {
        m_ok = true;
        return;
    }
    m_window = std::make_unique<pos_ui::MainWindow>(*m_dlg);
    m_dlg->OnInitDialog();
    m_window->refresh(true);
    m_window->show();
    // The station is ready only once the offscreen window has actually been exposed.
    m_ok = QTest::qWaitForWindowExposed(m_window.get());
}

UiStation::~UiStation()
{
    // The window goes first because it was built over the dialog.
    m_window.reset();
    if (m_dlg) {
        // Workers that the dialog still owns have polling cleared and their downloads stopped
        // before the dialog is destroyed.
        for (auto& w : m_dlg->m_pDownloadThread)
            if (w) {
                w->m_bAutoPolling = false;
                w->StopDownload();
            }
        m_dlg.reset();
    }
    qz_kit::PortListener::s_bRunning = false;
    Configer& config = Configer::getInstance();
    config.m_bindings.clear();
    config.m_values.clear();
    SetDownloadParams({});
    SetScatterInfo("", "");
    platform::setDialogPresenter(nullptr);
    m_root.reset();
    platform::VolumeTable::instance().reset();
    if (!m_oldCwd.isEmpty())
        QDir::setCurrent(m_oldCwd);
}

void WhenModalOpens(std::function<void(QWidget*)> action)
{
    // The timer has no parent, checks every 5 ms and deletes itself once a visible modal appears;
    // it is stopped before the action runs.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        action(modal);
    });
    timer->start();
}

QImage WindowWithBox(QWidget* window, QWidget* box)
{
    QImage shot = window->grab().toImage();
    QPainter painter(&shot);
    const QSize boxSize = box->size().boundedTo(window->size());
    // The box is centred on the window: for an 800×600 window and a 300×200 box, the centre
    // (399,299) minus (150,100) puts it at (249,199).
    const QRect at(QRect(QPoint(0, 0), window->size()).center() - QPoint(boxSize.width() / 2, boxSize.height() / 2),
                   boxSize);
    // The frame reaches 2 px past the box on each side.
    painter.fillRect(at.adjusted(-2, -2, 2, 2), Qt::darkGray);   // the box's frame
    painter.drawImage(at, box->grab().toImage());
    return shot;
}

QWidget* OpenTopLevelBox(const QString& text)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible() && box->text() == text)
            return box;
    }
    return nullptr;
}

QColor DrawnColor(QWidget* widget, QPoint at)
{
    // The grabbed image is in device pixels, so at a ratio of 2 the point (3,5) reads pixel
    // (6,10).
    return widget->grab().toImage().pixelColor(at * widget->devicePixelRatioF());
}

QString TextOf(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    return {};
}

void WriteText(const std::string& path, const std::string& text)
{
    // The file is written in binary and any old content is truncated, so the bytes land exactly as
    // given; a failed write is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}
