#pragma once
// The station's one-shot driver installation at start-up.
//
// DriverInstallThreadProc runs on a thread of its own: it loads the driver database "DriversDB.xml" from the
// working folder and, by its mode, removes every package (1), installs every package (2), does both (3), or
// runs the command queue "installif" "Megahunt Serial Port" "silent" "1" (4: installs that package when it is
// not installed yet); any other mode does nothing after loading. The outcome goes to the installer's log
// only. Always returns 0.

#include <cstdint>

#include "installer/export.h"

POS_EXPORT uint32_t DriverInstallThreadProc(void* pMode);
