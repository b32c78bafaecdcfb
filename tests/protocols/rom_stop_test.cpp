// A stop while a ROM-boot step waits for the chip's reply ends the step at once with one record: the stop
// (DL_STATE_CANCEL), never a time-out first; and nothing more goes to the chip.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "protocols/mh1902.h"
#include "protocols/mh_chips.h"
#include "tests/protocols/rom_fixture.h"

namespace {

struct StopCase {
    const char* name;
    bool old;           // the old MH1902, else the MH1902S
    int step;           // the request whose reply never comes (sim::kRomVerify: the old loader's check)
};

class RomStopThreaded : public RomLineTest {};

TEST_F(RomStopThreaded, AStopDuringAStepRecordsOnlyTheStop) {
    const StopCase cases[] = {
        {"flash identifier", false, MH_CMD_READ_FLASH_ID},
        {"key", false, MH_CMD_INJECT_RSA_1902},
        {"parameter block", false, MH_CMD_WRITE_FILE_PARAM},
        {"erase", false, MH_CMD_FORMAT},
        {"serial-number block", true, MH_CMD_WRITE_SN_PARAM},
        {"erase map", true, MH_CMD_OLD_WRITE_FILE_PARAM},
        {"check of the image", true, sim::kRomVerify},
    };
    for (const StopCase& c : cases) {
        // The worker's stop sets the device's flag and the job's; a device stop alone ends the step as well.
        for (bool jobStop : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (jobStop ? ", job stop" : ", device stop"));
            auto config = sim::DefaultRomConfig(c.old ? sim::RomChip::MH1902 : sim::RomChip::MH1902S);
            sim.reset();
            StartSim(config);
            ASSERT_TRUE(generic.Connect(30000, 500));
            std::unique_ptr<CMegaHunt> chip;
            if (c.old)
                chip = std::make_unique<CMH1902>(&generic);
            else
                chip = std::make_unique<CMH1902S>(&generic);
            chip->CopyConnectState(&generic);
            std::atomic<bool> stop{false};
            chip->m_pJobStop = &stop;
            const Bytes image = FamilyBytes(0x180, 'S', 5);   // two blocks of the old loader, one of the newer
            if (c.old) {
                chip->m_bootInfo = FormBImage(0x01000000, image, 0x00);
            } else {
                chip->m_bootInfo = SignedImage(0x01000000, image);
                const RsaPublicKey key = KnownKey();
                chip->SetRsaKey(&key);
                g_bRsaLoaded = 1;
            }
            // The step's reply never comes (the erase would wait 30 s for it); the stop comes from the operator's
            // thread as the loader takes the request, so it falls into the step's wait.
            sim->addFault({c.step, sim::RomFaultKind::Drop, 0, {}, 0, 1, 0, 0});
            CMegaHunt* device = chip.get();
            sim->onRequest([&stop, device, jobStop, step = c.step](int cmd) {
                if (cmd != step)
                    return;
                device->m_bCancel = 1;
                if (jobStop)
                    stop = true;
            });
            records.clear();
            const bool passed = chip->Download(-1);
            sim->onRequest(nullptr);
            g_bRsaLoaded = 0;

            EXPECT_FALSE(passed);
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}));
            for (const ProgressRecord& r : records)
                EXPECT_TRUE(r.result != DL_STEP_TIMEOUT && r.result != DL_STEP_FAIL) << r;
            EXPECT_EQ(chip->m_bCancel.load(), 0) << "the step took the stop";
            // Nothing after the stopped step went to the chip.
            const auto all = sim->requests();
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back().cmd, c.step == sim::kRomVerify ? MH_CMD_OLD_WRITE_FILE : c.step);
        }
    }
}

}  // namespace
