// The MH1903 USB disk's reply sector: the connect (identifier) and the reply polls read sectors from the input,
// 512 bytes each (a shorter last one is a short read). A reply taken as good must be an acknowledgement with the
// success code and a correct CRC, within the sector.
#include <algorithm>
#include <cstring>

#include "protocols/mh1903.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kSector = 512;

// The disk: each read of the command sector takes the next sector of the input. The job's stop is raised with the
// last one, so that a poll which wants more ends at once instead of at its time limit.
class InputDisk : public CMH1903 {
public:
    InputDisk(const uint8_t* data, size_t size) : m_data(data), m_size(size) {
        m_nPollIntervalMs = 0;
        m_nInjectDelayMs = 0;
        if (size == 0)
            m_bCancel = 1;
    }
    bool IsOpen() override { return true; }
    int ReadPort(uint8_t* buffer, int length, uint32_t, int) override {
        const size_t n = std::min<size_t>({size_t(std::max(length, 0)), size_t(kSector), m_size - m_pos});
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        if (m_pos == m_size)
            m_bCancel = 1;
        return int(n);
    }
    int WritePort(const uint8_t*, int length, uint32_t) override { return length; }

    size_t m_pos = 0;

private:
    const uint8_t* m_data;
    size_t m_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Sandbox();   // the logs go nowhere
    InputDisk disk(data, size);
    disk.Connect('E');
    while (disk.m_pos < size) {
        const size_t before = disk.m_pos;
        if (disk.ReceivePacket(1000)) {
            const uint8_t* r = disk.m_rxBuf;
            const int len = r[2] | r[3] << 8;
            FUZZ_CHECK(r[0] == MH_SYNC && r[1] == MH_REPLY_ACK && r[4] == MH_RESULT_OK);
            FUZZ_CHECK(len >= 1 && len + 6 <= kSector - 16 && disk.m_nRxLen == len + 6);
            FUZZ_CHECK((r[4 + len] | r[5 + len] << 8) == Crc16(r, size_t(4 + len)));
        }
        if (disk.m_pos == before)
            break;   // the poll read nothing more
    }
    return 0;
}
