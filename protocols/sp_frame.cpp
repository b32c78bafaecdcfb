#include "protocols/sp_frame.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kit/loger.h"
#include "kit/string_utils.h"

uint8_t SpFrame::Check(const uint8_t* frame, size_t from, size_t to)
{
    uint8_t x = 0;
    for (size_t i = from; i <= to; ++i)
        x ^= frame[i];
    return x;
}

void SpFrame::PutU32BE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void SpFrame::PutU32LE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t SpFrame::GetU32LE(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t SpFrame::WholeFrame(const uint8_t* p, uint32_t n)
{
    if (n < 6 || p[0] != SYNC)
        return 0;
    const uint32_t L = GetU16BE(p + 2);
    const uint32_t length = L + 6;
    if (L < 5 || n < length)
        return 0;
    if (p[L + 5] == END && p[L + 4] == Check(p, 2, L + 3) && GetU16BE(p + 7) == L - 5)
        return length;
    return 0;
}

uint32_t SpFrame::TakeReply(uint8_t* buf, uint32_t& held, uint8_t address, uint32_t* dropped)
{
    uint32_t i = 0;
    while (i < held && !(buf[i] == SYNC && (i + 1 == held || buf[i + 1] == address))) {
        // A whole reply for another address (a late one for another block) goes at once: none of its bytes may
        // pass for the start of the reply waited for.
        const uint32_t other = WholeFrame(buf + i, held - i);
        i += other > 0 ? other : 1;
    }
    if (i > 0) {
        std::memmove(buf, buf + i, held - i);
        held -= i;
        if (dropped)
            *dropped += i;
    }
    if (held < 6)
        return 0;
    const uint32_t length = GetU16BE(buf + 2) + 6u;
    if (held < length)
        return 0;   // a frame longer than the buffer never completes: the caller stops when the buffer is full
    if (WholeFrame(buf, held) == length)
        return length;
    if (dropped)
        *dropped += held;
    held = 0;       // a bad frame takes everything received behind it along
    return 0;
}

CSP_Base::CSP_Base() : m_szSpError{}, m_spFrame{}
{
    m_bCancel = 0;
}

int CSP_Base::PackFrame(uint8_t* buffer, uint8_t address, uint8_t cmd1, uint8_t cmd2, const uint8_t* data,
                        uint32_t n)
{
    if (n > SpFrame::MAX_DATA || (n > 0 && !data))
        return -1;
    buffer[0] = SpFrame::SYNC;
    buffer[1] = address;
    SpFrame::PutU16BE(buffer + 2, uint16_t(n + 4));
    buffer[4] = cmd1;
    buffer[5] = cmd2;
    SpFrame::PutU16BE(buffer + 6, uint16_t(n));
    if (n > 0)
        std::memcpy(buffer + 8, data, n);
    buffer[8 + n] = SpFrame::Check(buffer, 2, 7 + n);
    buffer[9 + n] = SpFrame::END;
    return int(n + SpFrame::REQUEST_OVERHEAD);
}

int CSP_Base::ReceiveFrame(uint32_t timeoutMs, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity,
                           uint32_t pollMs)
{
    using Clock = std::chrono::steady_clock;
    uint8_t buf[SpFrame::MAX_FRAME] = {};
    uint32_t held = 0;
    const uint32_t step = std::max<uint32_t>(1, std::min(timeoutMs, pollMs));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (timeoutMs == 0)
        return -1;

    // Each read waits on the port for up to one step and returns as soon as a byte is there. A failed port (the
    // unit is gone) answers at once: it ends the wait, so the loop never spins.
    int result = -1;
    for (;;) {
        if (held >= SpFrame::MAX_FRAME)
            break;
        // A stop of the job ends the wait: no reply matters any more, and a silent line must not hold the slot.
        if ((m_pJobStop && m_pJobStop->load()) || PortFailed())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const uint32_t wait = uint32_t(std::clamp<int64_t>(left, 1, step));
        const int n = ReadPortWait(buf + held, SpFrame::MAX_FRAME - held, wait);
        if (n > 0) {
            held += uint32_t(n);
            for (;;) {
                uint32_t dropped = 0;
                const uint32_t length = SpFrame::TakeReply(buf, held, address, &dropped);
                if (dropped > 0)
                    NoteDropped("bytes", dropped);
                if (length == 0)
                    break;
                if (!m_bExpectCommand || (buf[4] == m_expectCmd[0] && buf[5] == m_expectCmd[1])) {
                    result = int(length);
                    break;
                }
                // The reply to another command (a late one to an earlier request): not this request's answer.
                char what[64];
                std::snprintf(what, sizeof what, "a reply to 0x%02X,0x%02X (waiting for 0x%02X,0x%02X)", buf[4],
                              buf[5], m_expectCmd[0], m_expectCmd[1]);
                NoteDropped(what, length);
                std::memmove(buf, buf + length, held - length);
                held -= length;
            }
            if (result > 0)
                break;
        }
        if (Clock::now() >= deadline)
            break;
    }

    if (result > 0) {
        if (out && capacity >= uint32_t(result))
            std::memcpy(out, buf, size_t(result));
        if (status)
            *status = SpFrame::ReplyStatus(buf);
    }
    return result;
}

int CSP_Base::ReceiveFrame(uint32_t timeoutMs, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity)
{
    return ReceiveFrame(timeoutMs, address, status, out, capacity, 20);
}

void CSP_Base::NeedQuiet(uint32_t quietMs)
{
    m_settleMs = std::max(m_settleMs, quietMs);
}

void CSP_Base::NoteDropped(const char* what, uint32_t bytes)
{
    POS_LOG(LOG_WARNING, "[COM%d] CSP_Base::ReceiveFrame() dropped %s (%u bytes) that answer no request now\n",
            m_nCom, what, bytes);
    NeedQuiet(m_nTimeout);
}

bool CSP_Base::SettleLine()
{
    if (m_settleMs == 0)
        return true;
    const auto jobStopped = [this] { return m_pJobStop && m_pJobStop->load(); };
    uint32_t dropped = 0;
    POS_LOG(LOG_INFO, "[COM%d] CSP_Base::SettleLine() waiting for %u ms of quiet\n", m_nCom, m_settleMs);
    if (!DropUntilQuiet(m_settleMs, 4 * int64_t(m_settleMs), jobStopped, &dropped)) {
        if (!jobStopped() && !PortFailed())
            POS_LOG(LOG_ERROR, "[COM%d] CSP_Base::SettleLine() the line did not fall quiet (%u bytes dropped)\n",
                    m_nCom, dropped);
        return false;
    }
    if (dropped > 0)
        POS_LOG(LOG_WARNING, "[COM%d] CSP_Base::SettleLine() dropped %u late bytes\n", m_nCom, dropped);
    m_settleMs = 0;
    return true;
}

void CSP_Base::CommandName(char (&out)[64], uint8_t cmd1, uint8_t cmd2)
{
    std::snprintf(out, sizeof out, "发送指令0x%02X,0x%02X", cmd1, cmd2);
}

void CSP_Base::SetSpError(const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    utf8CopyTo(m_szSpError, sizeof m_szSpError, text);
}

void CSP_Base::SetNoReplyError(const char* name)
{
    SetSpError("%s无响应,请检查POS机及串口线是否正常!", name);
}

CSP_Base::SpSent CSP_Base::Transact(int n, uint32_t writeMs, uint32_t timeoutMs, bool zeroWriteEnds, uint8_t& status)
{
    // Whatever the line holds now is a late answer to an earlier request, never a reply to this one; while
    // another may still be on its way, the line must first fall quiet.
    if (const uint32_t stale = DropPending(); stale > 0)
        NoteDropped("bytes left on the line", stale);
    if (!SettleLine())
        return (m_pJobStop && m_pJobStop->load()) || PortFailed() ? SpSent::NoReply : SpSent::LineBusy;
    const bool written = WritePort(m_spFrame, uint32_t(n), writeMs) > 0;
    if (!written && (zeroWriteEnds || PortFailed()))
        return SpSent::NotWritten;

    const uint8_t address = m_spFrame[1];
    m_bExpectCommand = true;
    m_expectCmd[0] = m_spFrame[4];
    m_expectCmd[1] = m_spFrame[5];
    const int got = ReceiveFrame(timeoutMs, address, &status, m_spFrame, sizeof m_spFrame);
    m_bExpectCommand = false;
    if (got < 0) {
        // The reply may still come: the next request waits until it cannot be taken for that one's.
        NeedQuiet(timeoutMs);
        return SpSent::NoReply;
    }
    return SpSent::Reply;
}

bool CSP_Base::Exchange(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len,
                        uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs, bool boot)
{
    const char* who = boot ? "CSP_Boot::SendCmd" : "CSP_Base::SendCmd";
    std::memset(m_spFrame, 0, sizeof m_spFrame);
    char name[64];
    CommandName(name, cmd1, cmd2);
    if (timeoutMs == 0)
        timeoutMs = m_nTimeout;

    const int n = PackFrame(m_spFrame, address, cmd1, cmd2, data, len);
    if (n < 0) {
        SetSpError("%s: %u data bytes do not fit a frame", name, len);
        POS_LOG(LOG_ERROR, "[COM%d] %s() %s\n", m_nCom, who, m_szSpError);
        return false;
    }
    uint8_t st = 0;
    const SpSent sent = Transact(n, 1000, timeoutMs, false, st);
    if (sent == SpSent::LineBusy) {
        SetSpError("%s: the line did not fall quiet; not sent", name);
        POS_LOG(LOG_ERROR, "[COM%d] %s() %s\n", m_nCom, who, m_szSpError);
        return false;
    }
    if (sent != SpSent::Reply) {
        SetNoReplyError(name);
        if (!boot)
            POS_LOG(LOG_INFO, "%s Failed COM not response\n", who);
        return false;
    }
    if (status)
        *status = st;
    if (st != 0) {
        GetErrorCodeInfo(name, st);
        if (boot)
            POS_LOG(LOG_ERROR, "[COM%d] %s() SP Error Code:0x%02X\n", m_nCom, who, st);
        else
            POS_LOG(LOG_ERROR, "%s() SP Error Code:0x%02X\n", who, st);
        return false;
    }
    if (rxBuf && rxLen) {
        const uint32_t m = SpFrame::ReplyPayloadLength(m_spFrame);
        if (m > *rxLen) {
            SetSpError("%s: reply of %u bytes exceeds %u", name, m, *rxLen);
            POS_LOG(LOG_ERROR, "[COM%d] %s() %s\n", m_nCom, who, m_szSpError);
            return false;
        }
        std::memcpy(rxBuf, SpFrame::ReplyPayload(m_spFrame), m);
        *rxLen = m;
    }
    return true;
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len,
                       uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs)
{
    return Exchange(cmd1, cmd2, address, data, len, status, rxBuf, rxLen, timeoutMs, false);
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, const uint8_t* data, uint32_t len, uint8_t* status,
                       uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs)
{
    return SendCmd(cmd1, cmd2, uint8_t(0), data, len, status, rxBuf, rxLen, timeoutMs);
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, const uint8_t* data, uint32_t len, uint8_t* status,
                       uint32_t timeoutMs)
{
    return SendCmd(cmd1, cmd2, uint8_t(0), data, len, status, nullptr, nullptr, timeoutMs);
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len,
                       uint32_t timeoutMs)
{
    return SendCmd(cmd1, cmd2, address, data, len, nullptr, nullptr, nullptr, timeoutMs);
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, const uint8_t* data, uint32_t len, uint32_t timeoutMs)
{
    uint8_t status = 0;
    return SendCmd(cmd1, cmd2, uint8_t(0), data, len, &status, nullptr, nullptr, timeoutMs);
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen,
                       uint32_t timeoutMs)
{
    return SendCmd(cmd1, cmd2, uint8_t(0), nullptr, 0, status, rxBuf, rxLen, timeoutMs);
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t* status, uint32_t timeoutMs)
{
    *status = 0;
    return Exchange(cmd1, cmd2, 0, nullptr, 0, status, nullptr, nullptr, timeoutMs, false);
}

bool CSP_Base::SendCmd(uint8_t cmd1, uint8_t cmd2, uint32_t timeoutMs)
{
    uint8_t status = 0;
    return SendCmd(cmd1, cmd2, &status, timeoutMs);
}

const char* CSP_Base::GetErrorText(uint8_t status)
{
    switch (status) {
    case 0x00: return "处理成功";
    case 0x01: return "超出次数";
    case 0x02: return "不允许的参数";
    case 0x10: return "密钥已存在";
    case 0x11: return "密钥长度错误";
    case 0x12: return "密钥索引错误";
    case 0x13: return "格式错误";
    case 0x14: return "不存在";
    case 0x15: return "没有根密钥";
    case 0x16: return "密钥不存在";
    case 0x17: return "SPI Flash出错";
    case 0x18: return "已存在";
    case 0x19: return "安全级别错误";
    case 0x1A: return "密钥类型错误";
    case 0x1B: return "没有主密钥";
    case 0x1C: return "超时";
    case 0x1D: return "加密错误";
    case 0x1E: return "缓冲区不够";
    case 0x1F: return "进行中";
    case 0x20: return "没有TEK";
    case 0x40: return "有冲正";
    case 0x41: return "无冲正";
    case 0x51: return "解密数据失败";
    case 0x52: return "加密数据失败";
    case 0x53: return "数据重放";
    case 0x54: return "随机数校验失败";
    case 0x55: return "MAC校验失败";
    case 0x56: return "MAC校验失败";
    case 0x57: return "请求刷卡";
    case 0x58: return "带IC芯片卡";
    case 0x59: return "非法拔卡";
    case 0x5A: return "电量不足";
    case 0x60: return "连接失败";
    case 0x61: return "参数错误";
    case 0x62: return "数据域长度错误";
    case 0x63: return "LEN长度错误";
    case 0x64: return "TYPE错误";
    default: return "其他未归类错误";
    }
}

const char* CSP_Base::GetErrorCodeInfo(const char* name, uint8_t status)
{
    SetSpError("%s失败。错误代码0x%02X:'%s'", name, status, GetErrorText(status));
    POS_LOG(LOG_ERROR, "[COM%d] %s code:%d,ERROR:%s\n", m_nCom, "CSP_Base::GetErrorCodeInfo",
            int(int8_t(status)), m_szSpError);
    return m_szSpError;
}
