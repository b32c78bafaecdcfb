#include "protocols/sp_frame.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/loger.h"
#include "tests/protocols/line_wait.h"
#include "tests/protocols/sp_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A reply frame as the loader sends it: 02 addr L cmd1 cmd2 status m payload check 40.
Bytes Reply(uint8_t address, uint8_t status, const Bytes& payload = {}, uint8_t cmd1 = 0x6C, uint8_t cmd2 = 0x0A)
{
    const size_t L = payload.size() + 5;
    Bytes f{0x02, address, uint8_t(L >> 8), uint8_t(L), cmd1, cmd2, status, uint8_t(payload.size() >> 8),
            uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t x = 0;
    for (size_t i = 2; i < f.size(); ++i)
        x ^= f[i];
    f.push_back(x);
    f.push_back(0x40);
    return f;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SpFrame, PackFrameByteForByte)
{
    struct Case {
        uint8_t address, cmd1, cmd2;
        Bytes data;
        Bytes frame;
    };
    const Case cases[] = {
        {0, 0x6C, 0x0A, {}, {0x02, 0x00, 0x00, 0x04, 0x6C, 0x0A, 0x00, 0x00, 0x62, 0x40}},
        {0, 0x62, 0x0D, {0x04, 0x00}, {0x02, 0x00, 0x00, 0x06, 0x62, 0x0D, 0x00, 0x02, 0x04, 0x00, 0x6F, 0x40}},
        {0, 0xE2, 0xFA, {0x00, 0x00, 0x02, 0x5A, 0x00, 0x00, 0x08, 0x01, 0x02},
         {0x02, 0x00, 0x00, 0x0D, 0xE2, 0xFA, 0x00, 0x09, 0x00, 0x00, 0x02, 0x5A, 0x00, 0x00, 0x08, 0x01, 0x02, 0x4F,
          0x40}},
        // The address byte is not covered by the check.
        {0x37, 0x6C, 0x0A, {}, {0x02, 0x37, 0x00, 0x04, 0x6C, 0x0A, 0x00, 0x00, 0x62, 0x40}},
    };
    for (const Case& c : cases) {
        uint8_t buf[SpFrame::MAX_FRAME];
        const int n = CSP_Base::PackFrame(buf, c.address, c.cmd1, c.cmd2, c.data.data(), uint32_t(c.data.size()));
        ASSERT_EQ(n, int(c.data.size() + 10));
        EXPECT_EQ(Bytes(buf, buf + n), c.frame);
    }
}

TEST(SpFrame, PackFrameTakesTheLargestDataAndRefusesMore)
{
    std::vector<uint8_t> data(SpFrame::MAX_DATA + 1, 0x5A);
    std::vector<uint8_t> buf(SpFrame::MAX_FRAME + 16, 0xEE);
    EXPECT_EQ(CSP_Base::PackFrame(buf.data(), 0, 0xE2, 0xFA, data.data(), SpFrame::MAX_DATA), int(SpFrame::MAX_FRAME));
    EXPECT_EQ(buf[SpFrame::MAX_FRAME - 1], 0x40);
    EXPECT_EQ(buf[SpFrame::MAX_FRAME], 0xEE);
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(CSP_Base::PackFrame(buf.data(), 0, 0xE2, 0xFA, data.data(), SpFrame::MAX_DATA + 1), -1);
    EXPECT_EQ(buf[0], 0xEE);
}

TEST(SpFrame, ReplyScannerCases)
{
    const Bytes good = Reply(0x05, 0x00, {0xAA, 0xBB});
    Bytes badCheck = good;
    badCheck[badCheck.size() - 2] ^= 0x01;
    Bytes badEnd = good;
    badEnd.back() = 0x41;
    Bytes badLength = good;   // m says 3 where L says 2
    badLength[8] = 3;
    badLength[badLength.size() - 2] ^= 0x02 ^ 0x03;

    struct Case {
        const char* what;
        Bytes in;
        uint32_t frame;   // length returned
        Bytes left;       // what the buffer holds afterwards
    };
    const Case cases[] = {
        {"noise before the sync byte", Bytes{0x11, 0x40, 0xFF} + good, uint32_t(good.size()), good},
        {"a sync byte followed by another address", Bytes{0x02, 0x06, 0x02, 0x07} + good, uint32_t(good.size()), good},
        {"no sync byte at all", Bytes{0x11, 0x22, 0x33}, 0, {}},
        {"a sync byte as the last byte stays", Bytes{0x11, 0x02}, 0, {0x02}},
        {"part of a frame waits", Bytes(good.begin(), good.begin() + 7), 0, Bytes(good.begin(), good.begin() + 7)},
        {"wrong check byte drops everything", badCheck + good, 0, {}},
        {"wrong end byte drops everything", badEnd + good, 0, {}},
        {"a payload length that is not L - 5: the end is found from L", badLength, uint32_t(badLength.size()),
         badLength},
        {"L too small to hold a status", Bytes{0x02, 0x05, 0x00, 0x00, 0x00, 0x40}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buf[SpFrame::MAX_FRAME] = {};
        std::memcpy(buf, c.in.data(), c.in.size());
        uint32_t held = uint32_t(c.in.size());
        EXPECT_EQ(SpFrame::TakeReply(buf, held, 0x05), c.frame);
        EXPECT_EQ(Bytes(buf, buf + held), c.left);
    }
}

TEST(SpFrame, StrayScannerCases)
{
    // What came where no reply was awaited: whole frames of any address are counted (and which of them are device
    // information replies), the start of a frame that more bytes may complete stays, everything else goes.
    const Bytes ok = Reply(0x00, 0x00);
    const Bytes refusal = Reply(0x07, 0x13, {1, 2});
    const Bytes bootInfo = Reply(0x00, 0x00, Bytes(117, 0x02), 0x6C, 0x01);
    const Bytes kernelInfo = Reply(0x00, 0x00, Bytes(161, 0x40), 0x11, 0x22);
    Bytes bad = ok;
    bad[bad.size() - 2] ^= 0x01;
    struct Case {
        const char* what;
        Bytes in;
        uint32_t frames;
        uint32_t infoReplies;
        Bytes left;
    };
    const Case cases[] = {
        {"noise only", Bytes{0x11, 0x40, 0xFF}, 0, 0, {}},
        {"a success for address 0 behind noise", Bytes{0x11} + ok, 1, 0, {}},
        {"a refusal for another address after a success", ok + refusal, 2, 0, {}},
        {"a frame with a wrong check byte", bad, 0, 0, {}},
        {"the start of a frame", Bytes(ok.begin(), ok.begin() + 7), 0, 0, Bytes(ok.begin(), ok.begin() + 7)},
        {"a whole frame and the start of the next", ok + Bytes(refusal.begin(), refusal.begin() + 3), 1, 0,
         Bytes(refusal.begin(), refusal.begin() + 3)},
        {"a sync byte whose length fits no frame", Bytes{0x02, 0x00, 0xFF, 0xFF, 0x00, 0x00}, 0, 0, {}},
        {"device information replies of both lengths, whatever their command bytes", bootInfo + ok + kernelInfo, 3, 2,
         {}},
        {"a frame whose payload length says 117 but whose L holds 118 is no device information",
         [] {
             Bytes f = Reply(0x00, 0x00, Bytes(118, 0));
             f[8] = 117;
             f[f.size() - 2] ^= 118 ^ 117;
             return f;
         }(),
         1, 0, {}},
        {"117 payload bytes with a refusal, and 118 bytes, are no device information",
         Reply(0x00, 0x13, Bytes(117, 0)) + Reply(0x00, 0x00, Bytes(118, 0)), 2, 0, {}},
        {"a device information reply whose address byte was hit is one still", Reply(0x07, 0x00, Bytes(117, 0)), 1, 1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buf[2 * SpFrame::MAX_FRAME] = {};
        std::memcpy(buf, c.in.data(), c.in.size());
        uint32_t held = uint32_t(c.in.size());
        SpFrame::Stray stray;
        SpFrame::TakeStray(buf, held, stray);
        EXPECT_EQ(stray.frames, c.frames);
        EXPECT_EQ(stray.infoReplies, c.infoReplies);
        EXPECT_EQ(Bytes(buf, buf + held), c.left);
        EXPECT_EQ(stray.bytes + held, c.in.size());
    }
}

TEST(SpStatus, EveryStatusText)
{
    const std::pair<uint8_t, const char*> table[] = {
        {0x00, "处理成功"}, {0x01, "超出次数"}, {0x02, "不允许的参数"}, {0x10, "密钥已存在"},
        {0x11, "密钥长度错误"}, {0x12, "密钥索引错误"}, {0x13, "格式错误"}, {0x14, "不存在"},
        {0x15, "没有根密钥"}, {0x16, "密钥不存在"}, {0x17, "SPI Flash出错"}, {0x18, "已存在"},
        {0x19, "安全级别错误"}, {0x1A, "密钥类型错误"}, {0x1B, "没有主密钥"}, {0x1C, "超时"},
        {0x1D, "加密错误"}, {0x1E, "缓冲区不够"}, {0x1F, "进行中"}, {0x20, "没有TEK"},
        {0x40, "有冲正"}, {0x41, "无冲正"}, {0x51, "解密数据失败"}, {0x52, "加密数据失败"},
        {0x53, "数据重放"}, {0x54, "随机数校验失败"}, {0x55, "MAC校验失败"}, {0x56, "MAC校验失败"},
        {0x57, "请求刷卡"}, {0x58, "带IC芯片卡"}, {0x59, "非法拔卡"}, {0x5A, "电量不足"},
        {0x60, "连接失败"}, {0x61, "参数错误"}, {0x62, "数据域长度错误"}, {0x63, "LEN长度错误"},
        {0x64, "TYPE错误"},
    };
    ASSERT_EQ(std::size(table), 37u);
    int known = 0;
    for (int s = 0; s < 256; ++s) {
        const char* text = CSP_Base::GetErrorText(uint8_t(s));
        ASSERT_NE(text, nullptr);
        const auto* hit = std::find_if(std::begin(table), std::end(table), [&](auto& e) { return e.first == s; });
        if (hit != std::end(table)) {
            EXPECT_STREQ(text, hit->second) << s;
            ++known;
        } else {
            EXPECT_STREQ(text, "其他未归类错误") << s;
        }
    }
    EXPECT_EQ(known, 37);
}

TEST(SpStatus, ErrorCodeInfoTextAndSignedLogValue)
{
    CSP_Boot boot;
    boot.m_nCom = 7;
    EXPECT_STREQ(boot.GetErrorCodeInfo("发送指令0xE2,0xFA", 0x80), "发送指令0xE2,0xFA失败。错误代码0x80:'其他未归类错误'");
    EXPECT_STREQ(boot.m_szSpError, "发送指令0xE2,0xFA失败。错误代码0x80:'其他未归类错误'");
    std::ifstream log(Loger::getInstance().getLogFile());
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("[COM7] CSP_Base::GetErrorCodeInfo code:-128,ERROR:发送指令0xE2,0xFA失败。"),
              std::string::npos);
}

TEST(SpStatus, LongNameIsCutAtACharacterBoundary)
{
    CSP_Boot boot;
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "指";   // 600 bytes of three-byte characters
    boot.GetErrorCodeInfo(name.c_str(), 0x55);
    const size_t len = std::strlen(boot.m_szSpError);
    EXPECT_LT(len, sizeof boot.m_szSpError);
    EXPECT_EQ(len % 3, 0u);   // whole characters only
}

// Plays the loader on the far end: answers each request frame (counted from 0) with what `answer` gives for it.
class PlayedLoader {
public:
    PlayedLoader(int master, std::function<Bytes(size_t index, const Bytes& request)> answer)
        : m_thread([this, master, answer] {
              Bytes rx;
              size_t index = 0;
              while (!m_stop) {
                  pollfd p{master, POLLIN, 0};
                  if (::poll(&p, 1, 20) != 1)
                      continue;
                  uint8_t chunk[4096];
                  const ssize_t n = ::read(master, chunk, sizeof chunk);
                  if (n <= 0)
                      continue;
                  rx.insert(rx.end(), chunk, chunk + n);
                  while (rx.size() >= 4) {
                      const size_t length = size_t(rx[2] << 8 | rx[3]) + 6;
                      if (rx.size() < length)
                          break;
                      const Bytes request(rx.begin(), rx.begin() + long(length));
                      rx.erase(rx.begin(), rx.begin() + long(length));
                      const Bytes reply = answer(index++, request);
                      m_requests = index;   // counted before the station can have the reply
                      sim::FakeSysroot::writeAll(master, reply.data(), reply.size());
                  }
              }
          })
    {
    }
    ~PlayedLoader()
    {
        m_stop = true;
        m_thread.join();
    }
    size_t requests() const { return m_requests; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_requests{0};
    std::thread m_thread;
};

// The far end of the line is played by the test itself.
class SpFrameLine : public SpLineTest {
protected:
    SpFrameLine() : SpLineTest(false) {}
    void put(const Bytes& b) { ASSERT_TRUE(sim::FakeSysroot::writeAll(unit.master, b.data(), b.size())); }
    Bytes sent() { return sim::FakeSysroot::drain(unit.master, 50); }

    // Answers the next request with `reply`: waits until the request's first byte is on the line (without taking
    // it, so sent() still sees it), then writes the reply. The exchange drains the line before it writes, so a
    // reply put there beforehand would never count.
    struct Answer {
        Answer(int master, Bytes reply)
            : thread([master, reply] {
                  pollfd p{master, POLLIN, 0};
                  if (::poll(&p, 1, 10000) == 1)
                      sim::FakeSysroot::writeAll(master, reply.data(), reply.size());
              })
        {
        }
        ~Answer() { thread.join(); }
        std::thread thread;
    };
};

TEST_F(SpFrameLine, ReceivesAfterNoiseAndOtherAddresses)
{
    const Bytes good = Reply(0x05, 0x00, {1, 2, 3});
    put(Bytes{0x33, 0x02, 0x09, 0x7F} + good);
    uint8_t status = 0xEE;
    uint8_t out[SpFrame::MAX_FRAME] = {};
    EXPECT_EQ(boot.ReceiveFrame(2000, 0x05, &status, out, sizeof out), int(good.size()));
    EXPECT_EQ(status, 0x00);
    EXPECT_EQ(Bytes(out, out + good.size()), good);
}

TEST_F(SpFrameLine, BadFrameTakesTheFollowingFrameAlong)
{
    Bytes bad = Reply(0x00, 0x00);
    bad[bad.size() - 2] ^= 0xFF;
    put(bad + Reply(0x00, 0x00));
    uint8_t status = 0xEE;
    EXPECT_EQ(boot.ReceiveFrame(300, 0x00, &status, nullptr, 0), -1);
    EXPECT_EQ(status, 0xEE);
}

TEST_F(SpFrameLine, SmallCapacityGetsNoCopyButTheStatus)
{
    const Bytes good = Reply(0x00, 0x14, {9, 9, 9, 9});
    put(good);
    uint8_t status = 0;
    uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(boot.ReceiveFrame(2000, 0x00, &status, out, sizeof out), int(good.size()));
    EXPECT_EQ(status, 0x14);
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(SpFrameLine, FullBufferWithoutAFrameFailsBeforeTheTimeOut)
{
    Bytes huge{0x02, 0x00, 0xFF, 0xFF};   // a frame longer than any buffer
    huge.resize(SpFrame::MAX_FRAME + 10, 0x11);
    put(huge);
    const auto start = Clock::now();
    EXPECT_EQ(boot.ReceiveFrame(20000, 0x00, nullptr, nullptr, 0), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SpFrameLine, ExchangeWritesTheRequestAndCopiesThePayload)
{
    uint8_t status = 0xEE;
    uint8_t rx[16] = {};
    uint32_t rxLen = sizeof rx;
    {
        Answer answer(unit.master, Reply(0x00, 0x00, {0xA1, 0xA2, 0xA3}, 0x11, 0x22));   // command bytes not compared
        EXPECT_TRUE(boot.SendCmd(0x6C, 0x01, nullptr, 0, &status, rx, &rxLen, 1000));
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rxLen, 3u);
    EXPECT_EQ(Bytes(rx, rx + 3), (Bytes{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(sent(), (Bytes{0x02, 0x00, 0x00, 0x04, 0x6C, 0x01, 0x00, 0x00, 0x69, 0x40}));
}

TEST_F(SpFrameLine, ExchangeRefusesAPayloadLargerThanTheCallersBuffer)
{
    uint8_t status = 0xEE;
    uint8_t rx[32];
    std::memset(rx, 0xEE, sizeof rx);
    uint32_t rxLen = 16;
    {
        Answer answer(unit.master, Reply(0x00, 0x00, Bytes(20, 0x77), 0x6C, 0x01));
        EXPECT_FALSE(boot.SendCmd(0x6C, 0x01, nullptr, 0, &status, rx, &rxLen, 1000));
    }
    EXPECT_EQ(rxLen, 16u);
    EXPECT_EQ(rx[0], 0xEE);
}

TEST_F(SpFrameLine, ARepliesEndIsFoundFromLAndItsPayloadNeverReadPastTheFrame)
{
    // The payload length field m may say other than L - 5. The reply is taken by L; its status counts; a payload
    // that fits in the frame is copied as m says, one that does not is refused and nothing is copied.
    const auto withM = [](uint8_t status, Bytes body, uint16_t m) {
        Bytes f = Reply(0x00, status, body, 0x6C, 0x01);
        f[7] = uint8_t(m >> 8);
        f[8] = uint8_t(m);
        f[f.size() - 2] = 0;
        for (size_t i = 2; i + 2 < f.size(); ++i)
            f[f.size() - 2] ^= f[i];
        return f;
    };
    struct Case {
        const char* what;
        Bytes reply;
        bool wantPayload;
        bool ok;
        uint8_t status;
        uint32_t rxLen;   // afterwards (16 on entry)
    };
    const Case cases[] = {
        {"m shorter than the frame holds", withM(0x00, {0xA1, 0xA2, 0xA3}, 1), true, true, 0x00, 1},
        {"m of 0 with bytes behind it", withM(0x00, {0xA1, 0xA2}, 0), true, true, 0x00, 0},
        {"m longer than the frame holds", withM(0x00, {0xA1, 0xA2}, 3), true, false, 0x00, 16},
        {"m far past the frame and the buffer", withM(0x00, {0xA1}, 0xFFFF), true, false, 0x00, 16},
        {"m longer than the frame, no payload wanted", withM(0x00, {}, 9), false, true, 0x00, 16},
        {"a refusal with m longer than the frame", withM(0x13, {}, 9), true, false, 0x13, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t status = 0xEE;
        uint8_t rx[32];
        std::memset(rx, 0xEE, sizeof rx);
        uint32_t rxLen = 16;
        {
            Answer answer(unit.master, c.reply);
            EXPECT_EQ(boot.SendCmd(0x6C, 0x01, nullptr, 0, &status, c.wantPayload ? rx : nullptr,
                                   c.wantPayload ? &rxLen : nullptr, 1000),
                      c.ok) << boot.m_szSpError;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(rxLen, c.rxLen);
        EXPECT_EQ(rx[0], c.ok && c.wantPayload && c.rxLen > 0 ? 0xA1 : 0xEE);
        EXPECT_EQ(rx[c.ok && c.wantPayload ? c.rxLen : 0], 0xEE);   // nothing past m
        sent();
    }
}

TEST_F(SpFrameLine, NonZeroStatusLeavesTheBufferAndNoReplyLeavesTheStatus)
{
    uint8_t status = 0;
    uint8_t rx[8] = {0xEE};
    uint32_t rxLen = 77;
    {
        Answer answer(unit.master, Reply(0x00, 0x55, {1, 2}, 0x6C, 0x01));
        EXPECT_FALSE(boot.SendCmd(0x6C, 0x01, nullptr, 0, &status, rx, &rxLen, 1000));
    }
    sent();
    EXPECT_EQ(status, 0x55);
    EXPECT_EQ(rxLen, 77u);
    EXPECT_EQ(rx[0], 0xEE);
    EXPECT_STREQ(boot.m_szSpError, "发送指令0x6C,0x01失败。错误代码0x55:'MAC校验失败'");

    status = 0x42;
    EXPECT_FALSE(boot.SendCmd(0x6C, 0x01, nullptr, 0, &status, rx, &rxLen, 100));
    EXPECT_EQ(status, 0x42);
    EXPECT_STREQ(boot.m_szSpError, "发送指令0x6C,0x01无响应,请检查POS机及串口线是否正常!");
}

TEST_F(SpFrameLine, ShortFormsAddressAndData)
{
    struct Case {
        const char* what;
        std::function<bool()> call;
        Bytes request;
    };
    const uint8_t data[2] = {0x04, 0x00};
    uint8_t status = 0x99;
    const Case cases[] = {
        {"with address", [&] { return boot.SendCmd(0xE2, 0xFA, uint8_t(0x12), data, 2, 1000); },
         {0x02, 0x12, 0x00, 0x06, 0xE2, 0xFA, 0x00, 0x02, 0x04, 0x00, 0x18, 0x40}},
        {"data only", [&] { return boot.SendCmd(0x62, 0x0D, data, 2, 1000); },
         {0x02, 0x00, 0x00, 0x06, 0x62, 0x0D, 0x00, 0x02, 0x04, 0x00, 0x6F, 0x40}},
        {"bare with status", [&] { return boot.SendCmd(0x6C, 0x0A, &status, 1000) && status == 0; },
         {0x02, 0x00, 0x00, 0x04, 0x6C, 0x0A, 0x00, 0x00, 0x62, 0x40}},
        {"bare", [&] { return boot.SendCmd(0x6C, 0x0A, 1000); },
         {0x02, 0x00, 0x00, 0x04, 0x6C, 0x0A, 0x00, 0x00, 0x62, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Answer answer(unit.master, Reply(c.request[1], 0x00, {}, c.request[4], c.request[5]));
            EXPECT_TRUE(c.call());
        }
        EXPECT_EQ(sent(), c.request);
    }
}

TEST_F(SpFrameLine, AReplyLeftOnTheLineDoesNotAnswerTheNextRequest)
{
    // A late success reply of an earlier request waits on the line; the loader refuses the request now sent. The
    // frame shows the line out of step: the station proves it in step first, and takes the refusal.
    const Bytes stale = Reply(0x00, 0x00, {}, 0xE2, 0xFA);
    put(stale);
    ASSERT_TRUE(WaitUntilReceived(boot, int(stale.size())));
    uint8_t status = 0xEE;
    {
        PlayedLoader loader(unit.master, [](size_t index, const Bytes&) {
            return index == 0 ? Reply(0x00, 0x00, Bytes(117, 0), 0x6C, 0x01) : Reply(0x00, 0x1C, {}, 0xE2, 0xFA);
        });
        EXPECT_FALSE(boot.SendCmd(0xE2, 0xFA, nullptr, 0, &status, 1000));
        EXPECT_EQ(loader.requests(), 2u);
    }
    EXPECT_EQ(status, 0x1C);
}

TEST_F(SpFrameLine, OnlyAFrameForTheRequestsAddressAnswersIt)
{
    // Late replies for other addresses come first: to control commands (address 0) and to another block. Each is
    // dropped and the wait goes on for the frame for the request's address.
    struct Case {
        const char* what;
        Bytes before;
    };
    const Case cases[] = {
        {"a reply to the connect", Reply(0x00, 0x00, {}, 0x6C, 0x0A)},
        {"a reply to the device information", Reply(0x00, 0x00, Bytes(117, 0x02), 0x6C, 0x01)},
        {"a reply to another block, with sync and address bytes in it",
         Reply(0x06, 0x00, {0x02, 0x07, 0x00, 0x05, 0xE2, 0xFA, 0x00}, 0xE2, 0xFA)},
        {"two of them back to back", Reply(0x00, 0x00, {}, 0x6C, 0x0A) + Reply(0x06, 0x13, {}, 0xE2, 0xFA)},
    };
    const uint8_t data[4] = {0x00, 0x07, 0x02, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t status = 0xEE;
        {
            Answer answer(unit.master, c.before + Reply(0x07, 0x1C, {}, 0xE2, 0xFA));
            EXPECT_FALSE(boot.SendCmd(0xE2, 0xFA, uint8_t(0x07), data, sizeof data, &status, nullptr, nullptr, 2000));
        }
        EXPECT_EQ(status, 0x1C);
        sent();
    }
}

// Requests of a played loader, by their first command byte and sub-command: "info" for the device information.
std::string Seen(const std::vector<Bytes>& requests)
{
    std::string out;
    for (const Bytes& r : requests)
        out += std::string(out.empty() ? "" : " ") + (r[4] == 0x6C && r[5] == 0x01 ? "info" : r[4] == 0xE2 ? "dl" : "?");
    return out;
}

TEST_F(SpFrameLine, AfterAReplyWaitRanOutTheLineIsProvenInStepBeforeTheNextRequest)
{
    // The first request goes unanswered. Before the next one the station asks for the device information and drops
    // every frame that comes before its reply: the late replies, whatever they say. Then the request goes out and
    // its own verdict is taken. A device information reply is never taken for another request's reply, and a
    // frame right behind a reply leaves that reply untaken.
    struct Case {
        const char* what;
        std::function<Bytes(size_t, const Bytes&)> answer;   // requests from the second one on, counted from 0
        bool ok;                                             // the verdict of the second exchange
        uint8_t status;
        const char* seen;                                    // the requests of the second exchange
    };
    const Bytes info = Reply(0x00, 0x00, Bytes(117, 0x11), 0x6C, 0x01);
    const Bytes ok = Reply(0x00, 0x00, {}, 0xE2, 0xFA);
    const Bytes refused = Reply(0x00, 0x55, {}, 0xE2, 0xFA);
    const Case cases[] = {
        {"late replies, a success and a refusal, before the proof's reply",
         [&](size_t i, const Bytes&) { return i == 0 ? ok + refused + info : Reply(0x00, 0x13, {}, 0xE2, 0xFA); },
         false, 0x13, "info dl"},
        {"a late refusal before the proof's reply, then the request's own success",
         [&](size_t i, const Bytes&) { return i == 0 ? refused + info : ok; }, true, 0x00, "info dl"},
        {"the proof's reply late: a second proof, then the first proof's reply, ahead of the request's",
         [&](size_t i, const Bytes&) { return i == 0 ? Bytes{} : i == 1 ? refused + info : info + ok; }, true, 0x00,
         "info info dl"},
        {"a frame right behind the proof's reply: proven again",
         [&](size_t i, const Bytes&) { return i == 0 ? info + refused : i == 1 ? info : ok; }, true, 0x00,
         "info info dl"},
        {"a frame right behind the reply: not taken, proven again, asked again",
         [&](size_t i, const Bytes&) { return i == 0 ? info : i == 1 ? ok + refused : i == 2 ? info : refused; },
         false, 0x55, "info dl info dl"},
    };
    boot.m_nTimeout = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t status = 0xEE;
        EXPECT_FALSE(boot.SendCmd(0xE2, 0xFA, nullptr, 0, &status, 0));
        sent();
        std::vector<Bytes> requests;
        std::mutex lock;
        {
            PlayedLoader loader(unit.master, [&](size_t i, const Bytes& r) {
                std::lock_guard guard(lock);
                requests.push_back(r);
                return c.answer(i, r);
            });
            // Two tries, as a step would make them.
            bool got = false;
            for (int tries = 0; tries < 2 && !got; ++tries) {
                got = boot.SendCmd(0xE2, 0xFA, nullptr, 0, &status, 0);
                if (!got && status != 0xEE)
                    break;   // a verdict
            }
            EXPECT_EQ(got, c.ok);
        }
        EXPECT_EQ(status, c.status);
        std::lock_guard guard(lock);
        EXPECT_EQ(Seen(requests), c.seen);
        boot.ClosePort();
        ASSERT_TRUE(boot.OpenPort(3, 460800));
    }
}

TEST_F(SpFrameLine, ADeviceInformationReplyAnswersNoOtherRequestWhateverItsAddressByte)
{
    // A block's reply was lost. The first proof's reply comes late, so the second proof takes it; the second proof's
    // own reply comes behind the block sent again, its address byte hit so that it reads as the block's address
    // (the check byte does not cover it). It is no verdict on the block: the block's own refusal behind it is.
    boot.m_nTimeout = 1000;
    const uint8_t data[4] = {0x00, 0x07, 0x02, 0x00};
    uint8_t status = 0xEE;
    EXPECT_FALSE(boot.SendCmd(0xE2, 0xFA, uint8_t(0x07), data, sizeof data, &status, nullptr, nullptr, 0));
    sent();
    const Bytes info = Reply(0x00, 0x00, Bytes(161, 0x20), 0x6C, 0x01);
    Bytes hitInfo = info;
    hitInfo[1] = 0x07;
    std::vector<Bytes> requests;
    std::mutex lock;
    bool got = false;
    {
        PlayedLoader loader(unit.master, [&](size_t i, const Bytes& r) {
            std::lock_guard guard(lock);
            requests.push_back(r);
            if (i < 2)
                return i == 0 ? Bytes{} : info;
            // The block's own refusal comes after the loader's work time.
            put(hitInfo);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return Reply(0x07, 0x55, {}, 0xE2, 0xFA);
        });
        for (int tries = 0; tries < 2 && !got; ++tries) {
            got = boot.SendCmd(0xE2, 0xFA, uint8_t(0x07), data, sizeof data, &status, nullptr, nullptr, 0);
            if (!got && status != 0xEE)
                break;   // a verdict
        }
    }
    EXPECT_FALSE(got);
    EXPECT_EQ(status, 0x55);
    std::lock_guard guard(lock);
    EXPECT_EQ(Seen(requests), "info info dl");
}

TEST_F(SpFrameLine, AProofOwedEndsWithItsPortSession)
{
    // A reply wait ran out: the next request on this port would be preceded by a proof. A port opened again owes
    // nothing: its first request goes out at once.
    boot.m_nTimeout = 100;
    EXPECT_FALSE(boot.SendCmd(0xE2, 0xFA, nullptr, 0, uint32_t(0)));
    boot.ClosePort();
    ASSERT_TRUE(boot.OpenPort(3, 460800));
    sent();
    std::vector<Bytes> requests;
    std::mutex lock;
    {
        PlayedLoader loader(unit.master, [&](size_t, const Bytes& r) {
            std::lock_guard guard(lock);
            requests.push_back(r);
            return Reply(0x00, 0x00, {}, 0xE2, 0xFA);
        });
        EXPECT_TRUE(boot.SendCmd(0xE2, 0xFA, nullptr, 0, uint32_t(0)));
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(Seen(requests), "dl");
}

TEST_F(SpFrameLine, BareFormWithStatusClearsTheStatusFirst)
{
    uint8_t status = 0x42;
    EXPECT_FALSE(boot.SendCmd(0x6C, 0x0A, &status, 100));
    EXPECT_EQ(status, 0x00);
}

class SpFrameLineThreaded : public SpFrameLine {};

TEST_F(SpFrameLineThreaded, LaterGoodFrameIsAcceptedAfterABadOne)
{
    Bytes bad = Reply(0x00, 0x00);
    bad.back() = 0x00;
    put(bad);
    ASSERT_TRUE(WaitUntilReceived(boot, int(bad.size())));
    std::thread later([&] {
        // Once the receiver took the bad frame (and dropped it), the good one comes on its own.
        while (boot.m_serialPort.m_hComm.pending() > 0)
            ::poll(nullptr, 0, 1);
        put(Reply(0x00, 0x00, {0x42}));
    });
    uint8_t status = 0xEE;
    uint8_t out[SpFrame::MAX_FRAME];
    EXPECT_EQ(boot.ReceiveFrame(3000, 0x00, &status, out, sizeof out), 12);
    EXPECT_EQ(out[9], 0x42);
    later.join();
}

TEST_F(SpFrameLineThreaded, SyncByteAsLastByteIsCompletedByTheNextRead)
{
    const Bytes good = Reply(0x03, 0x00, {0x10, 0x20});
    put(Bytes{0x55, 0x02});
    ASSERT_TRUE(WaitUntilReceived(boot, 2));
    std::thread later([&] {
        // Once the receiver holds the sync byte as its last byte, the rest of the frame follows.
        while (boot.m_serialPort.m_hComm.pending() > 0)
            ::poll(nullptr, 0, 1);
        put(Bytes(good.begin() + 1, good.end()));
    });
    EXPECT_EQ(boot.ReceiveFrame(3000, 0x03, nullptr, nullptr, 0), int(good.size()));
    later.join();
}

TEST_F(SpFrameLineThreaded, ALateBlockReplyNeverGivesTheChecksumAnotherRequestsVerdict)
{
    // Block 256 has address 0, as the checksum. Its reply comes after its wait, ahead of the reply to the station's
    // next request; the loader refuses the checksum. The late reply is dropped before the proof's reply, the block
    // goes again, and the image fails at its checksum; the end is never sent.
    boot.m_nTimeout = 200;
    const Bytes image(256 * SP_BLOCK_SIZE, 0x5A);
    const uint8_t sha[32] = {};
    constexpr size_t kBlock256 = 2 + 255, kProof = kBlock256 + 1, kRetry = kProof + 1, kChecksum = kRetry + 1;
    PlayedLoader loader(unit.master, [&](size_t index, const Bytes& request) {
        const uint8_t address = request[1];
        const Bytes ok = Reply(address, 0x00, {}, 0xE2, 0xFA);
        if (index == kBlock256)
            return Bytes{};
        if (index == kProof)
            return ok + Reply(0x00, 0x00, Bytes(161, 0x20), 0x6C, 0x01);
        if (index >= kChecksum)
            return Reply(0x00, 0x55, {}, 0xE2, 0xFA);
        return ok;
    });
    EXPECT_FALSE(boot.DownloadBin(image.data(), uint32_t(image.size()), SP_BIN_KERNEL, "Kernel", 0, 0x1000, sha,
                                  false, false, false));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CHECKSUM, DL_STEP_FAIL, 100, ""}));
    EXPECT_STREQ(boot.m_szSpError, "[COM3] DownloadBinSetChecksum Fail! 0x55");
    for (const ProgressRecord& r : records)
        EXPECT_NE(r.result, DL_STEP_PASS);
    EXPECT_EQ(loader.requests(), kChecksum + 32);   // the checksum's tries, no end
}

TEST_F(SpFrameLineThreaded, ALineThatNeverFallsQuietFailsAControlStepWithinItsOwnTries)
{
    // The first block-size request goes unanswered; from then on only noise comes, every 20 ms, and no proof is
    // answered. Each try's proof waits as long as the try would: the step ends within about the time of its 32
    // tries.
    boot.m_nTimeout = 100;
    std::atomic<bool> done{false};
    std::thread noise([&] {
        pollfd p{unit.master, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);   // the first request
        while (!done) {
            put(Bytes{0x11, 0x22});
            ::poll(nullptr, 0, 20);
        }
    });
    std::atomic<bool> stop{false};
    boot.m_pJobStop = &stop;   // ends a step that overran, so that the test ends
    std::promise<bool> result;
    std::thread step([&] { result.set_value(boot.DownloadBinSetBlockSize(SP_BLOCK_SIZE)); });
    auto ended = result.get_future();
    const auto limit = std::chrono::milliseconds(32 * 100 + 1500);   // the tries of the step, and some slack
    const bool endedInTime = ended.wait_for(limit) == std::future_status::ready;
    stop = !endedInTime;
    done = true;
    step.join();
    noise.join();
    boot.m_pJobStop = nullptr;
    EXPECT_TRUE(endedInTime) << "the step held the line past its tries' time";
    EXPECT_FALSE(ended.get());
    EXPECT_STREQ(boot.m_szSpError, "[COM3] DownloadBinSetBlockSize Timeout!");
}

TEST_F(SpFrameLineThreaded, TimeoutZeroWaitsTheDefaultTimeout)
{
    boot.m_nTimeout = 4000;
    std::thread later([&] {
        // 300 ms after the request: well inside the default time-out, long after a time-out of 0.
        pollfd p{unit.master, POLLIN, 0};
        ::poll(&p, 1, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        put(Reply(0x00, 0x00));
    });
    uint8_t status = 0x99;
    EXPECT_TRUE(boot.SendCmd(0x6C, 0x0A, nullptr, 0, &status, 0));
    EXPECT_EQ(status, 0);
    later.join();
}

}  // namespace
