/*
 * Declares the main window's test case as a QObject whose private slots Qt Test runs as its test
 * functions, one after another in declaration order; each slot's name states the window behaviour
 * it checks.
 */
#pragma once

#include <QObject>

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void windowDrawsTheState();
    void windowScalesWhenResized();
    void recordFromAnotherThreadIsShown();
    void slotColoursBusyPassFail();
    void startStopCaptionFromStateAndTimer();
    void listRowsAndCheckBoxes();
    void checkBoxReachesTheDialog();
    void listViewReachesTheListHandlers();
    void onlyAPlainLocationClickOpensAFileDialog();
    void listDrawsGridLinesAndInfoTips();
    void typedScatterPathSavedAtCloseAndLoadedAtNextStart();
    void typedScatterPathLoadedWhenConfirmed();
    void typedPathToNoFileKeepsTheLoadedScatterFile();
    void acceptedCloseEndsTheLoop();
    void escapeGoesThroughCloseRuleEnterDoesNothing();
    void chineseTextsHaveGlyphs();
    void aboutBox();
    void screenshot();
};
