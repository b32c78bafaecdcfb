/*
 * Keeps a label's colours; the background goes into the bound DialogControls, and before Attach it
 * is only stored.
 */
#include "station/color_static.h"

void CColorStatic::Attach(station::DialogControls* controls, int id)
{
    m_controls = controls;
    m_id = id;
    if (m_controls)
        m_controls->SetBackColor(m_id, m_clrBack);
}

void CColorStatic::SetBackColor(station::COLORREF color)
{
    m_clrBack = color;
    if (m_controls)
        m_controls->SetBackColor(m_id, color);
}
