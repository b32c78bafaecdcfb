// The About box: the program icon, "POS_VKR，1.0 版" and an OK button, laid out in dialog units.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace pos_ui {

class AboutBox : public QDialog {
    Q_OBJECT
public:
    explicit AboutBox(QWidget* parent = nullptr);

    QLabel* textLabel() const { return m_text; }
    QPushButton* okButton() const { return m_ok; }

private:
    QLabel* m_text;
    QPushButton* m_ok;
};

}  // namespace pos_ui
