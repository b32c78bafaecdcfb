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
    if (p[L + 5] == END && p[L + 4] == Check(p, 2, L + 3))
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

bool SpFrame::IsInfoReply(const uint8_t* frame)
{
    const uint32_t m = ReplyPayloadLength(frame);
    // The address byte is not looked at: the check byte does not cover it, so a device information reply whose
    // address byte was hit still has the shape that no other reply has.
    return ReplyStatus(frame) == 0 && (m == BOOT_INFO_LEN || m == KERNEL_INFO_LEN) &&
           ReplyLength(frame) == m + REPLY_OVERHEAD;
}

void SpFrame::TakeStray(uint8_t* buf, uint32_t& held, Stray& stray)
{
    uint32_t i = 0;
    while (i < held) {
        if (buf[i] != SYNC) {
            ++i;
            continue;
        }
        const uint32_t whole = WholeFrame(buf + i, held - i);
        if (whole > 0) {
            ++stray.frames;
            if (IsInfoReply(buf + i))
                ++stray.infoReplies;
            i += whole;
            continue;
        }
        // A frame that more bytes may still complete stays; a sync byte that starts none is dropped.
        const uint32_t have = held - i;
        const uint32_t length = have >= 4 ? GetU16BE(buf + i + 2) + 6u : 0;   // 0: not known yet
        if (have < 4 || (length >= REPLY_OVERHEAD && length <= MAX_FRAME && have < length))
            break;
        ++i;
    }
    std::memmove(buf, buf + i, held - i);
    held -= i;
    stray.bytes += i;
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

    // Bytes read behind an earlier reply came before anything the port holds now.
    uint32_t length = 0;
    if (m_line.unreadLen > 0) {
        std::memcpy(buf, m_line.unread, m_line.unreadLen);
        held = m_line.unreadLen;
        m_line.unreadLen = 0;
        uint32_t dropped = 0;
        length = SpFrame::TakeReply(buf, held, address, &dropped);
        if (dropped > 0)
            NoteDropped("bytes", dropped);
    }
    // Each read waits on the port for up to one step and returns as soon as a byte is there. A failed port (the
    // unit is gone) answers at once: it ends the wait, so the loop never spins.
    while (length == 0) {
        if (held >= SpFrame::MAX_FRAME)
            break;
        // A stop of the job ends the wait: no reply matters any more, and a silent line must not hold the slot.
        if (JobStopped() || PortFailed())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const uint32_t wait = uint32_t(std::clamp<int64_t>(left, 1, step));
        const int n = ReadPortWait(buf + held, SpFrame::MAX_FRAME - held, wait);
        if (n > 0) {
            held += uint32_t(n);
            uint32_t dropped = 0;
            length = SpFrame::TakeReply(buf, held, address, &dropped);
            if (dropped > 0)
                NoteDropped("bytes", dropped);
            if (length > 0)
                break;
        }
        if (Clock::now() >= deadline)
            break;
    }
    if (length == 0)
        return -1;
    if (out && capacity >= length)
        std::memcpy(out, buf, length);
    if (status)
        *status = SpFrame::ReplyStatus(buf);
    // What came behind the reply is still the line's: whatever reads it next while no reply is awaited takes it.
    m_line.unreadLen = held - length;
    std::memcpy(m_line.unread, buf + length, m_line.unreadLen);
    return int(length);
}

int CSP_Base::ReceiveFrame(uint32_t timeoutMs, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity)
{
    return ReceiveFrame(timeoutMs, address, status, out, capacity, 20);
}

void CSP_Base::ProofOwed(const char* why)
{
    if (!m_line.proofOwed)
        POS_LOG(LOG_WARNING, "[COM%d] CSP_Base::Transact() %s: the line is to be proven in step before the next "
                "request\n", m_nCom, why);
    m_line.proofOwed = true;
}

void CSP_Base::LineReset()
{
    m_line = {};
}

void CSP_Base::NoteDropped(const char* what, uint32_t bytes)
{
    POS_LOG(LOG_WARNING, "[COM%d] CSP_Base::ReceiveFrame() dropped %s (%u bytes) that answer no request now\n",
            m_nCom, what, bytes);
}

SpFrame::Stray CSP_Base::Listen(uint32_t waitMs)
{
    using Clock = std::chrono::steady_clock;
    SpFrame::Stray stray;
    uint8_t buf[2 * SpFrame::MAX_FRAME];
    uint32_t held = m_line.unreadLen;
    if (held > 0) {
        std::memcpy(buf, m_line.unread, held);
        m_line.unreadLen = 0;
        SpFrame::TakeStray(buf, held, stray);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (JobStopped() || PortFailed())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // What the line holds is read at once; then it is listened to in short steps, so that a stop ends the
        // listening at once.
        const int n = ReadPortWait(buf + held, uint32_t(sizeof buf) - held, uint32_t(std::clamp<int64_t>(left, 0, 20)));
        if (n > 0) {
            held += uint32_t(n);
            SpFrame::TakeStray(buf, held, stray);
        } else if (left <= 0) {
            break;
        }
    }
    stray.bytes += held;   // the start of a frame that did not come whole
    if (stray.bytes > 0)
        NoteDropped(stray.otherFrames() > 0 ? "reply frames" : stray.infoReplies > 0 ? "device information replies"
                                                                                      : "bytes",
                    stray.bytes);
    return stray;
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

int CSP_Base::ReceiveWanted(uint32_t timeoutMs, uint8_t address, bool (*wanted)(const uint8_t* frame),
                            const char* other, uint8_t& status, uint8_t* out)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (uint32_t wait = timeoutMs;;) {
        const int length = ReceiveFrame(wait, address, &status, out, SpFrame::MAX_FRAME);
        if (length < 0 || wanted(out))
            return length;
        NoteDropped(other, uint32_t(length));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return -1;
        wait = uint32_t(left);
    }
}

int CSP_Base::ReceiveReply(uint32_t timeoutMs, uint8_t& status)
{
    const bool infoRequest = m_spFrame[4] == SpFrame::INFO_CMD1 && m_spFrame[5] == SpFrame::INFO_CMD2;
    // A proof's reply that came after its wait answers no request now.
    const auto notProof = [](const uint8_t* frame) { return !SpFrame::IsInfoReply(frame); };
    const auto any = [](const uint8_t*) { return true; };
    return ReceiveWanted(timeoutMs, m_spFrame[1], infoRequest ? +any : +notProof, "a device information reply",
                         status, m_spFrame);
}

bool CSP_Base::ProveInStep(uint32_t waitMs)
{
    uint8_t request[SpFrame::REQUEST_OVERHEAD];
    const int n = PackFrame(request, 0, SpFrame::INFO_CMD1, SpFrame::INFO_CMD2, nullptr, 0);
    POS_LOG(LOG_INFO, "[COM%d] CSP_Base::Transact() proving the line in step\n", m_nCom);
    if (WritePort(request, uint32_t(n), 1000) <= 0)
        return false;
    // Every frame before the proof's reply answers an earlier request: in order, all of them came before it.
    uint8_t frame[SpFrame::MAX_FRAME];
    uint8_t status = 0;
    if (ReceiveWanted(waitMs, 0, SpFrame::IsInfoReply, "a reply frame before the proof's reply", status, frame) < 0) {
        if (!JobStopped() && !PortFailed())
            POS_LOG(LOG_ERROR, "[COM%d] CSP_Base::Transact() no device information reply within %u ms: the line is "
                    "not proven in step\n", m_nCom, waitMs);
        return false;
    }
    // Behind the proof's reply only the replies of earlier proofs may come.
    if (Listen(0).otherFrames() > 0)
        return false;
    POS_LOG(LOG_INFO, "[COM%d] CSP_Base::Transact() the line is in step\n", m_nCom);
    m_line.proofOwed = false;
    return true;
}

CSP_Base::SpSent CSP_Base::Transact(SpRequestKind kind, int n, uint32_t writeMs, uint32_t timeoutMs,
                                    bool zeroWriteEnds, uint8_t& status)
{
    // Whatever the line holds now answers no request. A frame among it that no proof explains leaves the line
    // unknown.
    if (Listen(0).otherFrames() > 0)
        ProofOwed("a reply frame came where none was awaited");
    // A late answer to one poll is as good as an answer to the next: polls need no proof.
    if (kind != SpRequestKind::Poll && m_line.proofOwed && !ProveInStep(timeoutMs))
        return JobStopped() || PortFailed() ? SpSent::NoReply : SpSent::NotInStep;
    const bool written = WritePort(m_spFrame, uint32_t(n), writeMs) > 0;
    if (!written && (zeroWriteEnds || PortFailed()))
        return SpSent::NotWritten;

    if (ReceiveReply(timeoutMs, status) < 0) {
        // The reply may still come, and would answer the next request. After a poll that is the loader starting
        // up (the connect sees to it).
        if (kind != SpRequestKind::Poll)
            ProofOwed("a reply wait ran out");
        return SpSent::NoReply;
    }
    // A frame right behind the reply answers no request: the reply taken may not be this request's either.
    // (Behind a poll's reply other polls' answers are normal.)
    if (kind != SpRequestKind::Poll && Listen(0).otherFrames() > 0) {
        ProofOwed("a reply frame came right behind the reply");
        return SpSent::NotInStep;
    }
    return SpSent::Reply;
}

bool CSP_Base::Exchange(SpRequestKind kind, uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data,
                        uint32_t len, uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs, bool boot,
                        SpSent* how)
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
    const SpSent sent = Transact(kind, n, 1000, timeoutMs, false, st);
    if (how)
        *how = sent;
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
        // The payload length is the loader's word only: a payload that does not fit in its frame is refused like
        // one that does not fit the caller's buffer.
        const uint32_t m = SpFrame::ReplyPayloadLength(m_spFrame);
        const uint32_t inFrame = SpFrame::ReplyLength(m_spFrame) - SpFrame::REPLY_OVERHEAD;
        if (m > inFrame) {
            SetSpError("%s: reply payload of %u bytes in a frame that holds %u", name, m, inFrame);
            POS_LOG(LOG_ERROR, "[COM%d] %s() %s\n", m_nCom, who, m_szSpError);
            return false;
        }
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
    return Exchange(SpRequestKind::Once, cmd1, cmd2, address, data, len, status, rxBuf, rxLen, timeoutMs, false);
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
    return Exchange(SpRequestKind::Once, cmd1, cmd2, 0, nullptr, 0, status, nullptr, nullptr, timeoutMs, false);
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
