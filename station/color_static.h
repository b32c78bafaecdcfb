// CColorStatic: a static text control with a background colour of its own (the slots' status labels and the
// banner). It keeps the colours and writes the background into the window's control state.
#pragma once

#include "station/dialog_controls.h"

class CColorStatic {
public:
    CColorStatic() = default;
    // Binds the label to its control (the data exchange's control binding); the control takes the colours.
    void Attach(station::DialogControls* controls, int id);
    int GetDlgCtrlID() const { return m_id; }

    // Stores the colour and repaints the control with it.
    void SetBackColor(station::COLORREF color);

    station::COLORREF m_clrText = station::kColorButtonText;
    station::COLORREF m_clrBack = station::kColorButtonFace;

private:
    station::DialogControls* m_controls = nullptr;
    int m_id = 0;
};
