// The ROM-boot frame receivers: the generic one (frames from 0x02 or 0xAA) and the old MH1902's (only 0xAA,
// bytes of an unfinished receive kept), fed from the input through the port that their chip object reads.
// Every frame they take must be whole, in the buffer, and carry a correct CRC.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "protocols/mega_hunt.h"
#include "protocols/mh1902.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The worker's generic object: its port is the input. The job's stop is raised with the last byte, so that a
// receiver which wants more ends its wait at once instead of at its time limit. Every read of the port lands
// here: the plain reads, and the waiting read and the failure test where the port has them (declared without
// "override" so that this builds with either port interface).
class InputPort : public CMegaHunt {
public:
    InputPort(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool IsOpen() { return true; }
    bool PortFailed() { return false; }
    int ReadPort(uint8_t* buf, uint32_t len) {
        const size_t n = std::min<size_t>(len, m_size - m_pos);
        std::memcpy(buf, m_data + m_pos, n);
        m_pos += n;
        if (m_pos == m_size)
            m_exhausted = true;
        return int(n);
    }
    int ReadPort(uint8_t* buf, uint32_t len, uint32_t) { return ReadPort(buf, len); }
    // A read that does not wait (draining the line) finds nothing: the input is what comes while one waits.
    int ReadPortWait(uint8_t* buf, uint32_t len, uint32_t waitMs) { return waitMs == 0 ? 0 : ReadPort(buf, len); }
    int WritePort(const uint8_t*, uint32_t len, uint32_t) { return int(len); }

    size_t m_pos = 0;
    std::atomic<bool> m_exhausted{false};

private:
    const uint8_t* m_data;
    size_t m_size;
};

void CheckFrame(const uint8_t* frame, bool acceptNewSync) {
    FUZZ_CHECK(frame[0] == MH_SYNC_OLD || (acceptNewSync && frame[0] == MH_SYNC));
    const int field = frame[2] | frame[3] << 8;
    const int total = (frame[0] == MH_SYNC ? 6 : 2) + field;
    FUZZ_CHECK(total >= 6 && total <= MH_RX_BUF_SIZE);
    FUZZ_CHECK((frame[total - 2] | frame[total - 1] << 8) == Crc16(frame, size_t(total - 2)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Sandbox();   // the logs go nowhere
    if (size < 1)
        return 0;
    const bool oldReceiver = data[0] & 1;
    InputPort port(data + 1, size - 1);
    if (size == 1)
        port.m_exhausted = true;
    std::unique_ptr<CMegaHunt> chip = oldReceiver ? std::make_unique<CMH1902>(&port)
                                                  : std::make_unique<CMegaHunt>(&port);
    chip->m_pJobStop = &port.m_exhausted;
    while (!port.m_exhausted) {
        const size_t before = port.m_pos;
        if (chip->ReceivePacket(500))
            CheckFrame(chip->m_rxBuf, !oldReceiver);
        if (port.m_pos == before)
            break;   // a receiver that reads nothing more has nothing more to take
    }
    FUZZ_CHECK(port.m_pos == size - 1);   // the receivers read the whole input through the port
    return 0;
}
