// The station's tests write their image files an instant before the window loads them. A file changed within the
// writer's pause is not whole, so for these tests the whole-file step's wall clock runs two seconds ahead: the
// files they wrote count as settled, and the tests hold the window's own clock (the pause after a notice) where
// they need to. Tests of the pause after a file's change time put the real clock back (RealFileClock, whole_file_seams.h).
#include <gtest/gtest.h>

#include "station/whole_file.h"
#include "tests/station/whole_file_seams.h"

namespace station_test {

int64_t SettledWallNowNs()
{
    return station::WallNowNs() + 2 * station::kWriterPauseNs;
}

namespace {

class SettledFiles : public ::testing::Environment {
public:
    void SetUp() override { station::WholeFile().wallNowNs = &SettledWallNowNs; }
};

[[maybe_unused]] ::testing::Environment* const g_settledFiles =
    ::testing::AddGlobalTestEnvironment(new SettledFiles);

}  // namespace

}  // namespace station_test
