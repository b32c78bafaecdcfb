// The simple beep of the station (the system's default sound), for the signals that have no text of their own.
//
// The program's window puts in the sound of its toolkit; without one the bell of the terminal is rung on the
// standard error stream. Any thread may beep; the sound is set before the threads that beep start.
#pragma once

#include <functional>

namespace station {

void MessageBeep();
// The sound that MessageBeep makes; an empty function brings back the terminal's bell.
void SetMessageBeep(std::function<void()> beep);

}  // namespace station
