// The automatic start's slot choice under load: a slot whose job is still ending after its port was removed
// is not free, so a new port goes to a slot that can start at once.

#include <gtest/gtest.h>

#include <string>

#include "station/download_param.h"
#include "tests/station/dialog_fixture.h"

using namespace station;
using namespace station_test;

namespace {

PortInfo SerialRecord(int port)
{
    PortInfo info;
    info.port = port;
    info.vid = "1A86";
    info.pid = "7523";
    info.friendlyName = "USB-SERIAL CH340 (COM" + std::to_string(port) + ")";
    info.portName = "COM" + std::to_string(port);
    info.instanceId = "USB\\VID_1A86&PID_7523\\SN" + std::to_string(port);
    info.serial = "SN" + std::to_string(port);
    return info;
}

}  // namespace

class SlotChoiceThreaded : public DialogTest {};

TEST_F(SlotChoiceThreaded, ASlotWhoseJobIsStillEndingIsNotTakenForANewPort)
{
    CreateDialog();
    WriteFile(Path("app.bin"), RandomBytes(100, 1));
    AddItem("App", Path("app.bin"), 0, 0x1000);
    SetScatterInfo("MH1903", "TEST");
    m_dlg->m_bStarted = 1;
    m_dlg->UpdateStartStopButtons();
    // Slot 0's job is still ending; its port left (the removal set the slot's port to 0). It never finished a job
    // before, so by the times alone it would count as free.
    HoldJobActive(0);
    Worker(0).m_nPort = 0;
    m_dlg->HandlePortArrival(SerialRecord(7));
    EXPECT_EQ(Worker(0).m_nPort.load(), 0);
    EXPECT_EQ(Worker(1).m_nPort.load(), 7);
    EXPECT_EQ(StatusText(1), "Waiting......");
    EXPECT_EQ(StatusColor(1), kColorBusy);
    EndHeldJob(0);
}
