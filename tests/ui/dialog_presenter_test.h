/*
 * Declares the QtTest private slots of the dialog presenter tests; each _data slot supplies rows
 * to the slot of the same name without the suffix.
 */
#pragma once

#include <QObject>

class DialogPresenterTest : public QObject {
    Q_OBJECT
private slots:
    void nameFiltersFromWindowsFilters_data();
    void nameFiltersFromWindowsFilters();
    void messageBoxFromWorkerWhileSendsAreServed();
    void messageBoxButtonsAndAnswers_data();
    void messageBoxButtonsAndAnswers();
    void openFileFromWorkerMatchesWithoutCase();
    void shutdownAnswersWaitingAndLaterCalls();
    void aShortBoxLeavesRoomForItsWholeTitle();
};
