/*
 * Builds the About box once, in its constructor: the drawn program icon, the version text and a
 * default OK button that accepts the dialog. Each is placed in dialog units of the dialog's own
 * font, so the layout grows with that font.
 */
#include "station/ui/about_box.h"

#include <QLabel>
#include <QPushButton>

#include "station/ui/look.h"

namespace pos_ui {

AboutBox::AboutBox(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("关于 POS_VKR"));
    setFont(DialogFont());
    setWindowIcon(AppIcon());
    const DialogUnits du(font());
    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setGeometry(du.x(14), du.y(14), 32, 32);
    m_text = new QLabel(QStringLiteral("POS_VKR，1.0 版"), this);
    // The label is two vertical units taller than its template height, so the text's lower strokes
    // are not cut off.
    m_text->setGeometry(du.rect(42, 14, 114, 8).adjusted(0, 0, 0, du.y(2)));
    m_ok = new QPushButton(QStringLiteral("确定"), this);
    m_ok->setGeometry(du.rect(113, 41, 50, 14));
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    setFixedSize(du.x(170), du.y(62));
}

}  // namespace pos_ui
