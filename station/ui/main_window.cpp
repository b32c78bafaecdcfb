/*
 * Builds Qt widgets for each control of the dialog template, places them scaled to the window, and
 * draws CPOS_VKRDlg's control state into them whenever its revision changes. buildControls records
 * each control's template rectangle and, for captions and status texts, how far right it may grow;
 * placeControls scales those rectangles on every resize, and fitText widens a text or shrinks its
 * font within them. User actions go through handle(), which calls the dialog's handler and then
 * redraws everything. Closing asks the dialog's OnClose; once the dialog has ended (m_ended),
 * handlers are dropped and RunMainWindow's event loop quits.
 */
#include "station/ui/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <vector>

#include "station/pos_vkr_dlg.h"
#include "station/ui/about_box.h"
#include "station/ui/look.h"
#include "station/ui/message_pump.h"

using namespace station;

namespace pos_ui {
namespace {

// fromStdString reads the bytes as UTF-8.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Takes the red, green and blue bytes of the COLORREF; the alpha stays opaque.
QColor ToQColor(COLORREF color)
{
    return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

// The text of the system menu's About entry.
const char* const kAboutEntry = "关于 POS_VKR(&A)...";

// The window shrinks to three quarters of the template's size at the most.
constexpr double kSmallestScale = 0.75;

// The cells of the download list with grid lines on their right and bottom edges, as a list control in report mode
// with grid lines draws them; each row a little higher than its text, so the lines never touch it.
class GridDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Four pixels more than the base hint: a 16-pixel row of text gets a 20-pixel row.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(0, 4);
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The base paints first, so the grid lines lie over the cell's background and selection.
        QStyledItemDelegate::paint(painter, option, index);
        // Saved and restored so the grid pen does not leak into later painting with the same
        // painter.
        painter->save();
        painter->setPen(GridLineColor());
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }
};

}  // namespace

MainWindow::MainWindow(CPOS_VKRDlg& dlg, QWidget* parent) : QMainWindow(parent), m_dlg(dlg)
{
    // Set before buildControls, which converts dialog units through font().
    setFont(DialogFont());
    setWindowIcon(AppIcon());
    m_client = new QWidget(this);
    setCentralWidget(m_client);
    buildControls();

    m_about = menuBar()->addAction(QString::fromUtf8(kAboutEntry));
    // Through handle(), so the entry does nothing once the dialog has ended, and the window
    // redraws afterwards.
    connect(m_about, &QAction::triggered, this, [this] { handle([this] { m_dlg.OnSysCommand(IDM_ABOUTBOX); }); });

    // Escape goes through the close rule; Enter is left to the focused control (no default button here).
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // close() runs closeEvent, which leaves the decision to the dialog's OnClose.
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // The destructor clears both callbacks, so the dialog never calls a destroyed window.
    m_dlg.SetOnEndDialog([this] { onDialogEnded(); });
    m_dlg.SetOnAboutBox([this] {
        AboutBox box(this);
        box.exec();
    });
    // Unforced refresh: after serving the queue the window redraws only if the state's revision
    // moved.
    m_pump = new MessagePump([this] { refresh(); }, this);

    // Adds the menu bar's height, so the client area starts at the template's size.
    resize(m_templateSize.width(), m_templateSize.height() + menuBar()->sizeHint().height());
    refresh(true);
}

MainWindow::~MainWindow()
{
    // Cleared before the window's members go away.
    m_dlg.SetOnEndDialog({});
    m_dlg.SetOnAboutBox({});
}

void MainWindow::buildControls()
{
    const DialogUnits du(font());
    // The template's pixel size in this font; placeControls scales everything against it.
    m_templateSize = QSize(du.x(kDialogWidthDlu), du.y(kDialogHeightDlu));
    for (const ControlTemplate& t : MainDialogTemplate()) {
        // These two get no widget, no entry in m_controls and no place.
        if (t.id == IDOK_BUTTON || t.id == IDCANCEL_BUTTON)
            continue;   // the template's hidden OK and Cancel: Enter and Escape do not end this window
        QWidget* widget = nullptr;
        switch (t.kind) {
        case ControlKind::Static: widget = new QLabel(m_client); break;
        case ControlKind::Edit: {
            // A typed path is the box's text at once (the dialog reads it, as at a close that saves it). Enter, and
            // the focus leaving the box (eventFilter), hand it over as confirmed.
            auto* edit = new QLineEdit(m_client);
            const int id = t.id;
            // textEdited fires only for the user's typing, not for setText in drawControl, so
            // redrawing never loops back into the dialog.
            connect(edit, &QLineEdit::textEdited, this, [this, id](const QString& text) {
                handle([this, id, text] {
                    m_dlg.Controls().SetText(id, text.toStdString());
                    m_dlg.UpdateData(true);
                });
            });
            if (id == IDC_EDIT_SCAFILE) {
                connect(edit, &QLineEdit::returnPressed, this, [this, edit] {
                    // The text is taken when Enter is pressed, not when the handler later runs.
                    handle([this, path = edit->text().toStdString()] { m_dlg.OnScaFileEntered(path); });
                });
                // eventFilter watches this box for FocusOut.
                edit->installEventFilter(this);
            }
            widget = edit;
            break;
        }
        case ControlKind::Button: {
            auto* button = new QPushButton(m_client);
            // Not auto-default, so Enter with a button focused does not press it.
            button->setAutoDefault(false);
            const int id = t.id;
            // Every button click redraws through handle(); buttons other than these three call no
            // handler.
            connect(button, &QPushButton::clicked, this, [this, id] {
                handle([this, id] {
                    switch (id) {
                    case IDC_BTN_START: m_dlg.OnBnClickedStart(); break;
                    case IDC_BTN_REFRESH: m_dlg.OnBnClickedRefreshPorts(); break;
                    case IDC_BTN_CHOOSE: m_dlg.OnBnClickedChoose(); break;
                    default: break;
                    }
                });
            });
            widget = button;
            break;
        }
        case ControlKind::CheckBox: {
            auto* check = new QCheckBox(m_client);
            const int id = t.id;
            connect(check, &QCheckBox::clicked, this, [this, id](bool checked) {
                handle([this, id, checked] {
                    // The control state holds the new check before OnBnClickedAutoPolling reads
                    // it.
                    m_dlg.Controls().SetCheck(id, checked ? 1 : 0);
                    if (id == IDC_CHECK_AUTOPOLLING)
                        m_dlg.OnBnClickedAutoPolling();
                });
            });
            widget = check;
            break;
        }
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(m_client);
            bar->setRange(0, 100);
            bar->setTextVisible(false);
            widget = bar;
            break;
        }
        case ControlKind::ColorStatic: {
            auto* label = new QLabel(m_client);
            label->setTextFormat(Qt::PlainText);
            // Without this the palette's Window colour set in drawControl would not be painted
            // behind the text.
            label->setAutoFillBackground(true);
            if (t.id == IDC_BANNER)
                label->setFont(BannerFont());
            else
                label->setIndent(du.x(2));
            label->setAlignment(t.centred ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));
            widget = label;
            break;
        }
        case ControlKind::ListView: {
            m_list = new QTreeWidget(m_client);
            m_list->setRootIsDecorated(false);
            m_list->setUniformRowHeights(true);
            m_list->setAllColumnsShowFocus(true);
            m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
            m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
            // The list owns the delegate as its parent.
            m_list->setItemDelegate(new GridDelegate(m_list));
            m_list->header()->setStretchLastSection(false);
            m_list->header()->setSectionsMovable(false);
            // itemChanged also fires for check-box changes; drawList blocks the list's signals so
            // its own writes do not reach this slot.
            connect(m_list, &QTreeWidget::itemChanged, this, &MainWindow::onListItemChanged);
            connect(m_list, &QTreeWidget::clicked, this, &MainWindow::onListClicked);
            // Mouse presses go to the viewport, not the tree widget, so the modifiers are read
            // there.
            m_list->viewport()->installEventFilter(this);
            widget = m_list;
            break;
        }
        }
        if (t.kind == ControlKind::Static)
            static_cast<QLabel*>(widget)->setTextFormat(Qt::PlainText);
        // The object name is "IDC_" and the ID, e.g. "IDC_1001" for ID 1001.
        widget->setObjectName(QStringLiteral("IDC_%1").arg(t.id));
        m_controls[t.id] = {widget, t.kind};
        // Kept at the template's size; the one-line height is applied here and again after
        // scaling.
        m_templateRects[t.id] = oneLineHigh(du.rect(t.x, t.y, t.width, t.height), t.kind);
    }
    // A caption or status text may grow to the right up to the next control beside it, or to the window's margin
    // (where the right-most control of the template ends).
    int rightMost = 0;
    for (const auto& [id, rect] : m_templateRects)
        rightMost = std::max(rightMost, rect.left() + rect.width());
    for (const auto& [id, rect] : m_templateRects) {
        const ControlKind kind = m_controls[id].second;
        // Only labels, check boxes and status texts may grow; the banner is fitted by its font
        // instead.
        if (kind != ControlKind::Static && kind != ControlKind::CheckBox &&
            !(kind == ControlKind::ColorStatic && id != IDC_BANNER))
            continue;
        int limit = rightMost;
        for (const auto& [other, o] : m_templateRects) {
            // Vertical overlap: a rectangle at 10..22 and one at 20..34 overlap, since 20 < 22 and
            // 10 < 34.
            const bool beside = o.top() < rect.top() + rect.height() && rect.top() < o.top() + o.height();
            if (other != id && beside && o.left() > rect.left())
                limit = std::min(limit, o.left() - du.x(1));
        }
        m_roomRight[id] = limit;
    }
    placeControls();
}

void MainWindow::placeControls()
{
    if (m_templateSize.isEmpty())
        return;
    // Clamped above zero so a client of zero width still gives a usable factor; a 600-pixel client
    // over a 400-pixel template gives 1.5.
    const double sx = std::max(1e-3, static_cast<double>(m_client->width()) / m_templateSize.width());
    const double sy = std::max(1e-3, static_cast<double>(m_client->height()) / m_templateSize.height());
    for (const auto& [id, entry] : m_controls) {
        const QRect r = m_templateRects[id];
        // Edges are rounded, not widths, so neighbouring controls still meet: left 10 and width 15
        // at 1.5 give left 15 and right lround(37.5) = 38, width 23.
        const int left = static_cast<int>(std::lround(r.left() * sx));
        const int top = static_cast<int>(std::lround(r.top() * sy));
        const int right = static_cast<int>(std::lround((r.left() + r.width()) * sx));
        const int bottom = static_cast<int>(std::lround((r.top() + r.height()) * sy));
        // Applied again because scaling down can make a caption lower than one line of the font.
        m_placedRects[id] = oneLineHigh(QRect(left, top, right - left, bottom - top), entry.second);
        entry.first->setGeometry(m_placedRects[id]);
        fitText(id, entry.second);
    }
}

QRect MainWindow::oneLineHigh(QRect rect, ControlKind kind) const
{
    if (kind == ControlKind::Static || kind == ControlKind::CheckBox) {
        const int grow = std::max(0, QFontMetrics(font()).height() + 2 - rect.height());
        // The growth is split over top and bottom: a 12-pixel rect with a 16-pixel font needs 6,
        // so 3 up and 3 down; 5 would give 2 up and 3 down.
        rect.adjust(0, -grow / 2, 0, grow - grow / 2);
    }
    return rect;
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    placeControls();
}

QWidget* MainWindow::control(int id) const
{
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second.first;
}

void MainWindow::refresh(bool force)
{
    const DialogControls& controls = m_dlg.Controls();
    // Unforced, nothing is redrawn while the dialog's revision equals the last one drawn.
    if (!force && controls.revision() == m_drawnRevision)
        return;
    m_drawnRevision = controls.revision();
    setWindowTitle(Q(controls.Title()));
    for (const auto& [id, entry] : m_controls)
        drawControl(id, entry.second);
    drawList();
    // Last, because it measures the captions just drawn.
    fitMinimumSize();
}

void MainWindow::drawControl(int id, ControlKind kind)
{
    const ControlState& state = m_dlg.Controls().Get(id);
    QWidget* widget = control(id);
    // Shown or hidden explicitly once, so that showing the window does not show a hidden control.
    if (!widget->testAttribute(Qt::WA_WState_ExplicitShowHide) || widget->isHidden() == state.visible)
        widget->setVisible(state.visible);
    widget->setEnabled(state.enabled);
    const QString text = Q(state.text);
    switch (kind) {
    case ControlKind::Static: static_cast<QLabel*>(widget)->setText(text); break;   // fitText below
    case ControlKind::Edit: {
        auto* edit = static_cast<QLineEdit*>(widget);
        // Set only when different, because setText moves the cursor to the end and would disturb
        // typing.
        if (edit->text() != text)
            edit->setText(text);
        break;
    }
    case ControlKind::Button: static_cast<QPushButton*>(widget)->setText(text); break;
    case ControlKind::CheckBox: {
        auto* check = static_cast<QCheckBox*>(widget);
        // Keeps the check box's signals quiet while the state is written back into it.
        const QSignalBlocker block(check);
        check->setText(text);
        check->setChecked(state.check != 0);
        break;
    }
    case ControlKind::Progress: static_cast<QProgressBar*>(widget)->setValue(state.progress); break;
    case ControlKind::ColorStatic: {
        auto* label = static_cast<QLabel*>(widget);
        if (id == IDC_BANNER)
            label->setText(text);   // whole; fitText sets a status text as far as it fits
        QPalette palette = label->palette();
        // Window is the background (shown because of autoFillBackground), WindowText the text
        // colour.
        palette.setColor(QPalette::Window, ToQColor(state.backColor));
        palette.setColor(QPalette::WindowText, ToQColor(state.textColor));
        label->setPalette(palette);
        break;
    }
    case ControlKind::ListView: break;   // drawList
    }
    // Runs after every drawing, as the text or visibility may have changed the fit.
    fitText(id, kind);
}

void MainWindow::fitText(int id, ControlKind kind)
{
    QWidget* widget = control(id);
    const QString text = Q(m_dlg.Controls().Get(id).text);
    if (kind == ControlKind::ColorStatic && id == IDC_BANNER) {
        // Fitted again only when the text or the label's size changed (status records redraw the window often).
        const QSize room = widget->contentsRect().size() - QSize(DialogUnits(font()).x(2), 0);
        if (text == m_bannerFitted.first && room == m_bannerFitted.second)
            return;
        m_bannerFitted = {text, room};
        // The banner's font is fitted from BannerFont each time, not from its last fitted font.
        const QFont fitted = FontToFit(BannerFont(), text, room);
        if (widget->font() != fitted)
            widget->setFont(fitted);
        return;
    }
    // Edits, buttons, progress bars and the list have no room to the right and keep their placed
    // geometry.
    if (m_placedRects.count(id) == 0 || m_roomRight.count(id) == 0)
        return;
    const int extra = besideText(id, kind);
    // The text's width in the window's font plus what sits beside it.
    const int needed = QFontMetrics(font()).horizontalAdvance(text) + extra;
    QRect rect = m_placedRects[id];
    if (needed > rect.width()) {
        const double sx = static_cast<double>(m_client->width()) / m_templateSize.width();
        // The limit is scaled like the places: a limit of 198 at 1.5 is 297, so a caption at left
        // 15 may be at most 282 wide.
        const int limit = static_cast<int>(std::lround(m_roomRight[id] * sx));
        // Never narrower than its place, and never past the limit.
        rect.setWidth(std::max(rect.width(), std::min(needed, limit - rect.left())));
    }
    // Compared first so an unchanged caption causes no move or resize.
    if (widget->geometry() != rect)
        widget->setGeometry(rect);
    if (kind == ControlKind::ColorStatic) {
        // A status text keeps the window's font; what does not fit is cut with "…", whole in the tool tip.
        auto* label = static_cast<QLabel*>(widget);
        // Elided within the width left after the indent.
        const QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, rect.width() - extra);
        if (label->text() != shown)
            label->setText(shown);
        if (label->toolTip() != text)
            label->setToolTip(text);
        return;
    }
    // A caption that still does not fit gets a smaller font.
    const QFont fitted =
        needed > rect.width() ? FontToFit(font(), text, QSize(rect.width() - extra, rect.height())) : font();
    if (widget->font() != fitted)
        widget->setFont(fitted);
}

int MainWindow::besideText(int id, ControlKind kind) const
{
    QWidget* widget = control(id);
    if (kind == ControlKind::CheckBox) {
        const QString text = static_cast<QCheckBox*>(widget)->text();
        // A check box's size hint less its text width leaves the indicator and spacing: a
        // 120-pixel hint with 100 pixels of text gives 20.
        return std::max(0, widget->sizeHint().width() - widget->fontMetrics().horizontalAdvance(text));
    }
    if (auto* label = qobject_cast<QLabel*>(widget))
        return std::max(0, label->indent());
    return 0;
}

void MainWindow::fitMinimumSize()
{
    // The captions: labels, check boxes and buttons that show.
    const DialogControls& controls = m_dlg.Controls();
    std::vector<std::pair<int, ControlKind>> shown;
    QStringList texts;
    for (const auto& [id, entry] : m_controls) {
        const ControlKind kind = entry.second;
        const bool caption = kind == ControlKind::Static || kind == ControlKind::CheckBox || kind == ControlKind::Button;
        // Hidden or empty captions do not raise the smallest size.
        if (caption && controls.Get(id).visible && !controls.Get(id).text.empty()) {
            shown.emplace_back(id, kind);
            // The ID is part of the key, so the same text moving to another control counts as a
            // change.
            texts << QString::number(id) + QLatin1Char(' ') + Q(controls.Get(id).text);
        }
    }
    // Skipped when the same captions show, since refresh runs often.
    if (texts == m_minimumFittedTo)
        return;
    m_minimumFittedTo = texts;
    // The scale of the template at which each caption fits: a label or check box in the smallest font with the
    // room it may take to its right, a button in its own font within its frame.
    QFont smallest = font();
    smallest.setPointSizeF(kSmallestPointSize);
    const QFontMetrics smallestMetrics(smallest);
    // The scale starts at the smallest allowed and only grows.
    double scale = kSmallestScale;
    for (const auto& [id, kind] : shown) {
        QWidget* widget = control(id);
        const QString text = Q(controls.Get(id).text);
        int needed = 0;
        int room = 0;
        if (kind == ControlKind::Button) {
            QStyleOptionButton option;
            option.initFrom(widget);
            const int frame =
                widget->width() - style()->subElementRect(QStyle::SE_PushButtonContents, &option, widget).width();
            needed = widget->fontMetrics().horizontalAdvance(text) + frame;
            room = m_templateRects[id].width();
        } else {
            needed = smallestMetrics.horizontalAdvance(text) + besideText(id, kind);
            // Room and text are both taken at the template's size, so their ratio is the scale the
            // caption needs.
            room = m_roomRight[id] - m_templateRects[id].left();
        }
        if (room > 0)
            scale = std::max(scale, (needed + 1.0) / room);   // a pixel more for rounding the places
    }
    // Only the width follows the captions; the height is always three quarters: a 400 by 300
    // template at scale 0.75 gives 300 by 225.
    m_client->setMinimumSize(static_cast<int>(std::ceil(m_templateSize.width() * scale)),
                             static_cast<int>(std::ceil(m_templateSize.height() * kSmallestScale)));
}

void MainWindow::drawList()
{
    if (!m_list)
        return;
    const DialogControls& controls = m_dlg.Controls();
    // Programmatic check and text changes would otherwise reach onListItemChanged as user changes.
    const QSignalBlocker block(m_list);
    const auto& columns = controls.Columns();
    const bool columnsChanged =
        columns.size() != m_drawnColumns.size() ||
        !std::equal(columns.begin(), columns.end(), m_drawnColumns.begin(),
                    [](const ListColumn& a, const ListColumn& b) { return a.title == b.title && a.widthPx == b.widthPx; });
    if (columnsChanged) {
        m_drawnColumns = columns;
        m_list->setColumnCount(static_cast<int>(columns.size()));
        QStringList titles;
        for (const auto& c : columns)
            titles << Q(c.title);
        m_list->setHeaderLabels(titles);
        // Widths are written only when the columns change, so a width the user dragged stays until
        // then.
        for (int i = 0; i < static_cast<int>(columns.size()); ++i)
            m_list->setColumnWidth(i, columns[static_cast<size_t>(i)].widthPx);
    }
    const auto& rows = controls.Rows();
    // Surplus rows are removed from the end, and missing rows added there.
    while (m_list->topLevelItemCount() > static_cast<int>(rows.size()))
        delete m_list->takeTopLevelItem(m_list->topLevelItemCount() - 1);
    while (m_list->topLevelItemCount() < static_cast<int>(rows.size())) {
        auto* item = new QTreeWidgetItem(m_list);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);   // a row without a check state has no check box
    }
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const ListRow& row = rows[static_cast<size_t>(r)];
        QTreeWidgetItem* item = m_list->topLevelItem(r);
        const Qt::CheckState check = row.checked ? Qt::Checked : Qt::Unchecked;
        if (item->checkState(0) != check)
            item->setCheckState(0, check);
        for (int c = 0; c < m_list->columnCount(); ++c) {
            // A row with fewer cells than columns shows the rest empty.
            const QString text = c < static_cast<int>(row.cells.size()) ? Q(row.cells[static_cast<size_t>(c)]) : QString();
            if (item->text(c) != text)
                item->setText(c, text);
            if (item->toolTip(c) != text)
                item->setToolTip(c, text);   // the info tip: a cut cell is read there
        }
    }
}

void MainWindow::onListItemChanged(QTreeWidgetItem* item, int column)
{
    // Only column 0 holds the check box.
    if (column != 0)
        return;
    const int row = m_list->indexOfTopLevelItem(item);
    const auto& rows = m_dlg.Controls().Rows();
    if (row < 0 || row >= static_cast<int>(rows.size()))
        return;
    const bool oldChecked = rows[static_cast<size_t>(row)].checked;
    const bool newChecked = item->checkState(0) == Qt::Checked;
    // Nothing happens when the item's check matches the state, e.g. an item written from the state
    // itself.
    if (oldChecked == newChecked)
        return;
    handle([this, row, oldChecked, newChecked] {
        // As in a list control: the row's check has changed when the handler hears of it (it may set it back).
        m_dlg.Controls().SetRowChecked(row, newChecked);
        m_dlg.OnLvnItemchangedListDl(row, oldChecked, newChecked);
    });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Press replaces the remembered modifiers; release adds its own, so Ctrl held at either end of
    // a click counts.
    if (m_list && watched == m_list->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
        const Qt::KeyboardModifiers modifiers = static_cast<QMouseEvent*>(event)->modifiers();
        m_listClickModifiers = event->type() == QEvent::MouseButtonPress ? modifiers : m_listClickModifiers | modifiers;
    }
    if (watched == control(IDC_EDIT_SCAFILE) && event->type() == QEvent::FocusOut) {
        // Leaving the path box for another control of the window; not the window losing the focus (to a box, a
        // dialog, another program) or a menu, and not the box being disabled.
        auto* edit = static_cast<QLineEdit*>(watched);
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Focus lost to another window, a popup, or through disabling the box hands nothing over.
        if (edit->isEnabled() && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            handle([this, path = edit->text().toStdString()] { m_dlg.OnEnKillfocusScaFile(path); });
    }
    // The event always goes on; nothing is filtered out.
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::onListClicked(const QModelIndex& index)
{
    // Ctrl and Shift make the click select or deselect rows, and nothing more.
    if (m_listClickModifiers & (Qt::ControlModifier | Qt::ShiftModifier))
        return;
    // Row and column are copied now, as the index may not outlive the click.
    handle([this, row = index.row(), column = index.column()] { m_dlg.OnNMClickListDl(row, column); });
}

void MainWindow::handle(const std::function<void()>& handler)
{
    // After the dialog ended, no handler runs.
    if (m_ended)
        return;
    handler();
    // Forced, so a change the handler refused, such as a check it did not store, is redrawn from
    // the state.
    refresh(true);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // After the end, every close goes through without asking the dialog.
    if (m_ended) {
        event->accept();
        return;
    }
    // Tells onDialogEnded, should OnClose end the dialog, not to call close() from inside this
    // close.
    m_inCloseEvent = true;
    const bool accepted = m_dlg.OnClose();
    m_inCloseEvent = false;
    if (accepted) {
        // OnClose accepted without ending the dialog through its callback: the window ends it
        // here.
        if (!m_ended)
            onDialogEnded();
        event->accept();
    } else {
        event->ignore();
        // Unforced: redraws only what the refused close changed in the state.
        refresh();
    }
}

void MainWindow::onDialogEnded()
{
    if (m_ended)
        return;
    // Set before close(), so the closeEvent it causes accepts at once.
    m_ended = true;
    refresh();
    if (!m_inCloseEvent)
        close();
    // Emitted last; RunMainWindow's loop quits on it.
    emit dialogEnded();
}

void RunMainWindow(CPOS_VKRDlg& dlg, int closeAfterMs, const std::function<void()>& onShown)
{
    // The window exists before OnInitDialog, so its callbacks and message pump are in place for
    // the dialog's first steps.
    MainWindow window(dlg);
    dlg.OnInitDialog();
    window.refresh(true);
    window.show();
    if (onShown)
        onShown();
    if (closeAfterMs >= 0)
        QTimer::singleShot(closeAfterMs, &window, &QWidget::close);
    // The dialog may have ended during OnInitDialog or onShown; the loop would then never be told
    // to quit.
    if (!window.dialogHasEnded()) {
        QEventLoop loop;
        QObject::connect(&window, &MainWindow::dialogEnded, &loop, &QEventLoop::quit);
        // Returns once dialogEnded is emitted; the window is then destroyed, clearing the dialog's
        // callbacks.
        loop.exec();
    }
}

}  // namespace pos_ui
