#include "station/ui/qt_dialog_presenter.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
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

int TitleBarReserve(int titleFontHeight)
{
    // The icon and three buttons of about twice the font's height each, and the margins between them.
    return 10 * titleFontHeight;
}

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
    // A worker's box without an owner window blocks only the worker (on the user-interface thread itself a box
    // can only wait in a loop of its own).
    if (request.ownerless && QThread::currentThread() != thread()) {
        runOnUiThread(
            [&](std::function<void()> done) -> std::function<void()> {
                QPointer<QWidget> box = OpenOwnerlessMessageBox(request, [&answer, done](int chosen) {
                    answer = chosen;
                    done();
                });
                return [box] {
                    if (box)
                        box->close();
                };
            },
            [] {});
        return answer;
    }
    runOnUiThread(Modal([&] { answer = ShowMessageBox(request); }), [] {});
    return answer;
}

std::optional<std::string> QtDialogPresenter::openFile(const platform::FileDialogRequest& request)
{
    std::optional<std::string> path;
    runOnUiThread(Modal([&] { path = ShowOpenFile(request); }), [] {});
    return path;
}

QtDialogPresenter::Show QtDialogPresenter::Modal(std::function<void()> show)
{
    return [show = std::move(show)](std::function<void()> done) -> std::function<void()> {
        show();
        done();
        return {};
    };
}

void QtDialogPresenter::runOnUiThread(Show show, std::function<void()> unattended)
{
    if (QThread::currentThread() == thread()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_shutdown) {
                unattended();
                return;
            }
        }
        show([] {});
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
    auto close = pending->show([this, pending] { finishPending(pending); });
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pending->state == Pending::State::Running)
        pending->close = std::move(close);
}

void QtDialogPresenter::finishPending(const std::shared_ptr<Pending>& pending)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending->state = Pending::State::Done;
        pending->close = nullptr;
        std::erase(m_pending, pending);
    }
    m_done.notify_all();
}

void QtDialogPresenter::shutdown()
{
    std::vector<std::function<void()>> openBoxes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if ((*it)->state == Pending::State::Waiting) {
                (*it)->unattended();
                (*it)->state = Pending::State::Done;
                it = m_pending.erase(it);
            } else {
                if ((*it)->close)
                    openBoxes.push_back((*it)->close);
                ++it;
            }
        }
    }
    m_done.notify_all();
    // A worker's box without an owner has no loop that ends with the program's: it is closed, which answers it.
    if (QThread::currentThread() == thread())
        for (const auto& close : openBoxes)
            close();
}

namespace {

using BoxButtons = std::vector<std::pair<QMessageBox::StandardButton, int>>;

// The window manager draws a box's title in a title bar that also holds the box's icon and its buttons; a box
// that is only as wide as a short text ("Load boot file error!") gets its title cut ("POS...KR"). The box is made
// wide enough for the whole title in a bold title font, with room for the icon and three buttons beside it.
void ReserveTitleWidth(QMessageBox& box)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(box.windowTitle()) + TitleBarReserve(metrics.height());
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

// Title, text, icon and buttons of a box as the request asks; the buttons with the answer of each.
BoxButtons ConfigureBox(QMessageBox& box, const platform::MessageBoxRequest& request)
{
    using platform::IDABORT, platform::IDCANCEL, platform::IDIGNORE, platform::IDNO, platform::IDOK,
        platform::IDRETRY, platform::IDYES;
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
    ReserveTitleWidth(box);
    return buttons;
}

// The answer of a closed box.
int AnswerOf(const QMessageBox& box, const BoxButtons& buttons, uint32_t type)
{
    const auto clicked = box.standardButton(box.clickedButton());
    for (const auto& [button, answer] : buttons)
        if (button == clicked)
            return answer;
    return platform::unattendedAnswer(type);
}

}  // namespace

int QtDialogPresenter::ShowMessageBox(const platform::MessageBoxRequest& request)
{
    QMessageBox box(BoxParent());
    const BoxButtons buttons = ConfigureBox(box, request);
    box.exec();
    return AnswerOf(box, buttons, request.type);
}

QWidget* QtDialogPresenter::OpenOwnerlessMessageBox(const platform::MessageBoxRequest& request,
                                                   std::function<void(int)> answered)
{
    auto* box = new QMessageBox;
    const BoxButtons buttons = ConfigureBox(*box, request);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    const uint32_t type = request.type;
    QObject::connect(box, &QDialog::finished, box, [box, buttons, type, answered = std::move(answered)] {
        answered(AnswerOf(*box, buttons, type));
    });
    box->show();
    return box;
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
