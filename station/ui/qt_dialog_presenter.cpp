#include "station/ui/qt_dialog_presenter.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>

#include <algorithm>

namespace pos_ui {
namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

QWidget* BoxParent()
{
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    return QApplication::activeWindow();
}

QString Caption(const std::string& caption)
{
    return caption.empty() ? QStringLiteral("POS_VKR") : Q(caption);
}

}  // namespace

QStringList QtNameFilters(const std::string& filter)
{
    QStringList filters;
    const QStringList parts = Q(filter).split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString description = parts[i].trimmed();
        if (description.isEmpty() || parts[i + 1].trimmed().isEmpty())
            break;   // "||" ends the list
        QStringList patterns;
        for (QString pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            pattern = pattern.trimmed();
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
            if (!pattern.isEmpty())
                patterns << pattern;
        }
        if (patterns.isEmpty())
            break;
        filters << description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

QtDialogPresenter::QtDialogPresenter() = default;

QtDialogPresenter::~QtDialogPresenter()
{
    shutdown();
}

int QtDialogPresenter::messageBox(const platform::MessageBoxRequest& request)
{
    int answer = platform::unattendedAnswer(request.type);
    runOnUiThread([&] { answer = ShowMessageBox(request); }, [] {});
    return answer;
}

std::optional<std::string> QtDialogPresenter::openFile(const platform::FileDialogRequest& request)
{
    std::optional<std::string> path;
    runOnUiThread([&] { path = ShowOpenFile(request); }, [] {});
    return path;
}

void QtDialogPresenter::runOnUiThread(std::function<void()> show, std::function<void()> unattended)
{
    if (QThread::currentThread() == thread()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_shutdown) {
                unattended();
                return;
            }
        }
        show();
        return;
    }
    auto pending = std::make_shared<Pending>();
    pending->show = std::move(show);
    pending->unattended = std::move(unattended);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_shutdown) {
        lock.unlock();
        pending->unattended();
        return;
    }
    m_pending.push_back(pending);
    QMetaObject::invokeMethod(this, [this, pending] { runPending(pending); }, Qt::QueuedConnection);
    m_done.wait(lock, [&] { return pending->state == Pending::State::Done; });
}

void QtDialogPresenter::runPending(const std::shared_ptr<Pending>& pending)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pending->state != Pending::State::Waiting)
            return;
        pending->state = Pending::State::Running;
    }
    pending->show();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending->state = Pending::State::Done;
        std::erase(m_pending, pending);
    }
    m_done.notify_all();
}

void QtDialogPresenter::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if ((*it)->state == Pending::State::Waiting) {
                (*it)->unattended();
                (*it)->state = Pending::State::Done;
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    m_done.notify_all();
}

int QtDialogPresenter::ShowMessageBox(const platform::MessageBoxRequest& request)
{
    using platform::IDABORT, platform::IDCANCEL, platform::IDIGNORE, platform::IDNO, platform::IDOK,
        platform::IDRETRY, platform::IDYES;
    QMessageBox box(BoxParent());
    box.setWindowTitle(Caption(request.caption));
    box.setText(Q(request.text));
    box.setTextFormat(Qt::PlainText);
    switch (request.type & platform::MB_ICONMASK) {
    case platform::MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case platform::MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case platform::MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case platform::MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    // The buttons in the order the type names them, with the answer of each.
    std::vector<std::pair<QMessageBox::StandardButton, int>> buttons;
    switch (request.type & platform::MB_TYPEMASK) {
    case platform::MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case platform::MB_ABORTRETRYIGNORE:
        buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case platform::MB_YESNOCANCEL:
        buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case platform::MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case platform::MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: buttons = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons set;
    for (const auto& [button, answer] : buttons)
        set |= button;
    box.setStandardButtons(set);
    const size_t defaultIndex = (request.type >> 8) & 0x3;
    box.setDefaultButton(buttons[std::min(defaultIndex, buttons.size() - 1)].first);
    // Escape (and the window's close button) answers as Cancel where there is one, else as the only button.
    if (set & QMessageBox::Cancel)
        box.setEscapeButton(QMessageBox::Cancel);
    else if (buttons.size() == 1)
        box.setEscapeButton(buttons.front().first);
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (const auto& [button, answer] : buttons)
        if (button == clicked)
            return answer;
    return platform::unattendedAnswer(request.type);
}

std::optional<std::string> QtDialogPresenter::ShowOpenFile(const platform::FileDialogRequest& request)
{
    QFileDialog dialog(BoxParent(), QStringLiteral("Open"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode((request.flags & platform::OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile
                                                                     : QFileDialog::AnyFile);
    const QStringList filters = QtNameFilters(request.filter);
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    // The list of file types shows each description as it stands (it names its pattern itself, as in "Sca
    // File(*.ini)"); the pattern in brackets that Qt needs is not shown again.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    // Patterns match names without regard to case, as they do on Windows.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    QString suffix = Q(request.defaultExt);
    if (suffix.startsWith(QLatin1Char('.')))
        suffix.remove(0, 1);
    if (!suffix.isEmpty())
        dialog.setDefaultSuffix(suffix);
    if (!request.fileName.empty())
        dialog.selectFile(Q(request.fileName));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return std::nullopt;
    return files.front().toStdString();
}

}  // namespace pos_ui
