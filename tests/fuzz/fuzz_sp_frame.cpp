// The secure processor's reply receiver and exchange, fed from the input through the port reads. The port is
// also open on a quiet pty, so the receiver takes its path for an open line, but the bytes come from the input.
// Input: address, read size - 1, capacity / 8, mode (even: the receiver; odd: a whole exchange), then the bytes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "protocols/sp_frame.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class InputLine : public CSP_Base {
public:
    InputLine() {
        if (m_serialPort.m_hComm.openPath(fuzz::QuietLine()) != 0)
            fuzz::Fail("open the pty");
    }
    void Feed(const uint8_t* data, size_t size, size_t step) {
        m_data = data;
        m_size = size;
        m_step = step;
        m_exhausted = size == 0;
        m_pJobStop = &m_exhausted;
    }
    // Every read of the port lands here: the plain reads, and the waiting read and the failure test where the
    // port has them (declared without "override" so that this builds with either port interface).
    bool PortFailed() { return false; }
    int ReadPort(uint8_t* buf, uint32_t len) {
        const size_t n = std::min({size_t(len), m_step, m_size - m_pos});
        std::memcpy(buf, m_data + m_pos, n);
        m_pos += n;
        if (m_pos == m_size)
            m_exhausted = true;
        return int(n);
    }
    int ReadPort(uint8_t* buf, uint32_t len, uint32_t) { return ReadPort(buf, len); }
    // A read that does not wait (draining the line before a request) finds nothing: the input is the reply.
    int ReadPortWait(uint8_t* buf, uint32_t len, uint32_t waitMs) { return waitMs == 0 ? 0 : ReadPort(buf, len); }
    int WritePort(const uint8_t*, uint32_t len, uint32_t) { return int(len); }
    // Nothing of an earlier input is left on the line.
    void Fresh() { LineReset(); }

    size_t m_pos = 0;
    std::atomic<bool> m_exhausted{false};

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_step = 1;
};

// A frame the receiver returns is a whole, correct reply for the address.
void CheckReply(const uint8_t* f, int length, uint8_t address, uint8_t status) {
    FUZZ_CHECK(length >= int(SpFrame::REPLY_OVERHEAD) && length <= int(SpFrame::MAX_FRAME));
    FUZZ_CHECK(f[0] == SpFrame::SYNC && f[1] == address);
    const uint32_t L = SpFrame::GetU16BE(f + 2);
    FUZZ_CHECK(uint32_t(length) == L + 6);
    FUZZ_CHECK(f[L + 5] == SpFrame::END && f[L + 4] == SpFrame::Check(f, 2, L + 3));
    FUZZ_CHECK(L >= 5);
    FUZZ_CHECK(status == SpFrame::ReplyStatus(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Sandbox();   // the logs go nowhere
    fuzz::Reader in(data, size);
    const uint8_t address = in.Byte();
    const size_t step = size_t(in.Byte()) + 1;
    const uint32_t capacity = uint32_t(in.Byte()) * 8 + 3;
    const bool exchange = in.Byte() & 1;
    static InputLine line;
    line.m_pos = 0;
    line.Fresh();
    line.Feed(in.Rest(), in.RestSize(), step);

    std::vector<uint8_t> out(SpFrame::MAX_FRAME, 0xEE);
    while (!line.m_exhausted) {
        const size_t before = line.m_pos;
        uint8_t status = 0xEE;
        bool answered = false;   // a reply came: bytes read before may still hold the next one
        if (exchange) {
            std::vector<uint8_t> payload(capacity, 0xEE);
            uint32_t got = capacity;
            answered = line.SendCmd(0x6C, 0x01, address, nullptr, 0, &status, payload.data(), &got, 500);
            if (answered) {
                // The payload handed over fits the caller's buffer and lies inside the reply frame.
                const int length = int(SpFrame::GetU16BE(line.m_spFrame + 2)) + 6;
                FUZZ_CHECK(status == 0 && got <= capacity && got + SpFrame::REPLY_OVERHEAD <= uint32_t(length));
                FUZZ_CHECK(got == SpFrame::ReplyPayloadLength(line.m_spFrame));
                CheckReply(line.m_spFrame, length, address, status);
            }
        } else {
            const uint32_t room = std::min<uint32_t>(capacity, SpFrame::MAX_FRAME);
            const int length = line.ReceiveFrame(500, address, &status, out.data(), room, 20);
            answered = length > 0;
            if (length > 0 && uint32_t(length) <= room)
                CheckReply(out.data(), length, address, status);
        }
        if (line.m_pos == before && !answered)
            break;   // the receiver took nothing more
    }
    FUZZ_CHECK(line.m_pos == in.RestSize());   // the receiver read the whole input through the port
    return 0;
}
