#pragma once

#include <QObject>

// Every text of the window shows whole: the port labels keep their ports, the banner's font fits its text, a cut
// status text ends in "…" with the whole text in its tool tip, and the labels fit at the default size.
class WindowTextsTest : public QObject {
    Q_OBJECT
private slots:
    void portLabelsKeepTheirPortsWhenTheWindowIsTranslatedAgain();
    void portLabelsShowThePortsAfterAnEfuseOnlyStartInEnglish();
    void bannerFontShrinksUntilTheTextFits_data();
    void bannerFontShrinksUntilTheTextFits();
    void statusTextWholeInToolTipCutTextEndsInEllipsis();
    void labelsFitAtTheDefaultSize_data();
    void labelsFitAtTheDefaultSize();
    void captionsWholeAtEverySizeTheWindowAllows_data();
    void captionsWholeAtEverySizeTheWindowAllows();
    void newTextsSpeakTheWindowsLanguage_data();
    void newTextsSpeakTheWindowsLanguage();
};
