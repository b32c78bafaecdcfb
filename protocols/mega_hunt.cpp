#include "protocols/mega_hunt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "kit/loger.h"

namespace {

// Wake-up pattern and confirmation of the ROM boot loaders.
constexpr int kWakeLen = 32;
constexpr uint8_t kWakeFirst = 0xF8;
constexpr uint8_t kWakeSecond = 0x7F;
constexpr uint8_t kConfirmByte = 0x7C;
constexpr int kConfirmLen = 10;
constexpr uint32_t kRequestWriteMs = 1000;
// The receive step: a wait listens on the port for up to this long at a time.
constexpr uint32_t kReceiveStepMs = 10;
// A sliced request: slices of this many bytes, each followed by a short pause.
constexpr size_t kSliceSize = 32;
constexpr int64_t kSlicePauseMs = 5;
// After an old MH1902's handshake with an attempt whose confirmation did not come in time: the line counts as quiet
// after this long without a byte (the longest reply wait of a request), and the drain gives up after the limit
// (the attempt then counts as unconfirmed).
constexpr int64_t kLeftoverQuietMs = 1000;
constexpr int64_t kLeftoverLimitMs = 3000;
// The failure text of a step that a reply out of step ended.
constexpr const char* kOutOfStepText = "Late reply!";

bool PrefixIs(const char* id, const char* prefix) {
    for (int i = 0; i < 5; ++i)
        if (std::toupper(static_cast<unsigned char>(id[i])) != prefix[i])
            return false;
    return true;
}

}  // namespace

ChipType ClassifyChip(const char* identifier) {
    struct Entry {
        const char* prefix;
        ChipType type;
    };
    static const Entry kTable[] = {
        {"1902S", CHIP_MH1902S}, {"1903S", CHIP_MH1903S}, {"1902T", CHIP_MH1902T},
        {"2101C", CHIP_MH2101C}, {"1913B", CHIP_MH1913B},
    };
    if (std::strlen(identifier) >= 5)
        for (const auto& e : kTable)
            if (PrefixIs(identifier, e.prefix))
                return e.type;
    return CHIP_MH1902;
}

bool IsEfusedStage(int chipType, uint8_t stage) {
    switch (chipType) {
    case CHIP_MH1902:
        return static_cast<int8_t>(stage) >= 4;
    case CHIP_MH1902S:
    case CHIP_MH1902T:
        return stage == 3;
    case CHIP_MH1903S:
    case CHIP_MH2101C:
    case CHIP_MH1913B:
        return stage == 4;
    default:
        return false;
    }
}

CMegaHunt::CMegaHunt() : m_pPortOwner(this) {}

CMegaHunt::CMegaHunt(CMegaHunt* portOwner) : m_pPortOwner(portOwner ? portOwner : this) {}

CMegaHunt::~CMegaHunt() = default;

bool CMegaHunt::ClosePort() { return ForwardPort() ? m_pPortOwner->ClosePort() : CVKR_Uart::ClosePort(); }

bool CMegaHunt::IsOpen() { return ForwardPort() ? m_pPortOwner->IsOpen() : CVKR_Uart::IsOpen(); }

int CMegaHunt::ReadPort(uint8_t* buf, uint32_t len) {
    return ForwardPort() ? m_pPortOwner->ReadPort(buf, len) : CVKR_Uart::ReadPort(buf, len);
}

int CMegaHunt::ReadPort(uint8_t* buf, uint32_t len, uint32_t timeoutMs) {
    return ForwardPort() ? m_pPortOwner->ReadPort(buf, len, timeoutMs) : CVKR_Uart::ReadPort(buf, len, timeoutMs);
}

int CMegaHunt::WritePort(const uint8_t* buf, uint32_t len, uint32_t timeoutMs) {
    return ForwardPort() ? m_pPortOwner->WritePort(buf, len, timeoutMs) : CVKR_Uart::WritePort(buf, len, timeoutMs);
}

int CMegaHunt::ReadPortWait(uint8_t* buf, uint32_t len, uint32_t waitMs) {
    return ForwardPort() ? m_pPortOwner->ReadPortWait(buf, len, waitMs) : CVKR_Uart::ReadPortWait(buf, len, waitMs);
}

bool CMegaHunt::PortFailed() { return ForwardPort() ? m_pPortOwner->PortFailed() : CVKR_Uart::PortFailed(); }

bool CMegaHunt::WriteFileParam() { return true; }

bool CMegaHunt::Download(int) { return false; }

bool CMegaHunt::IsEfused() { return m_bEfused != 0; }

std::string CMegaHunt::GetErrorMsg() { return m_strError; }

void CMegaHunt::SetRsaKey(const RsaPublicKey* key) {
    if (key) {
        m_rsaKey = *key;
        m_bHasRsaKey = 1;
    } else {
        m_rsaKey = RsaPublicKey{};
        m_bHasRsaKey = 0;
    }
}

void CMegaHunt::CopyConnectState(CMegaHunt* src) {
    if (!src || src == this)
        return;
    m_nNotifyId = src->m_nNotifyId;
    m_hNotifyWnd = src->m_hNotifyWnd;
    m_bFormat = src->m_bFormat;
    m_bCancel = src->m_bCancel.load();
    m_pJobStop = src->m_pJobStop;
    m_bEfused = src->m_bEfused;
    m_bRsaEnabled = src->m_bRsaEnabled;
    m_nChipType = src->m_nChipType;
    m_nSnStage = src->m_nSnStage;
    m_wakeReply = src->m_wakeReply;
}

int64_t CMegaHunt::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CMegaHunt::SleepMs(int64_t ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int CMegaHunt::PortCom() const { return ForwardPort() ? m_pPortOwner->m_nCom : m_nCom; }

bool CMegaHunt::ReceiveFrame(uint32_t timeoutMs, bool acceptNewSync) {
    using Clock = std::chrono::steady_clock;
    if (timeoutMs == 0)
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A stop ends the wait: no reply matters any more, and a silent chip must not hold the slot.
        // A failed port (the unit is gone) answers every read at once: it ends the wait too.
        if (StopPending() || PortFailed())
            return false;
        // One byte at a time: the bytes behind the frame stay on the line for the next receive. The wait is
        // rounded up to whole milliseconds, so the receive listens for its whole time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const uint32_t step = static_cast<uint32_t>(std::clamp<int64_t>(left, 1, kReceiveStepMs));
        uint8_t byte = 0;
        if (ReadPortWait(&byte, 1, step) == 1 && MhRxFeed(m_rxBuf, m_nRxLen, byte, acceptNewSync)) {
            m_nRxLen = 0;
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
    }
}

bool CMegaHunt::ReceivePacket(uint32_t timeoutMs) {
    std::memset(m_rxBuf, 0, sizeof(m_rxBuf));
    m_nRxLen = 0;
    return ReceiveFrame(timeoutMs, true);
}

bool CMegaHunt::ReceiveWhere(uint32_t timeoutMs, bool genericReceiver, const char* what,
                             const std::function<bool()>& wanted) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0)
            return false;
        const uint32_t wait = static_cast<uint32_t>(left);
        if (!(genericReceiver ? CMegaHunt::ReceivePacket(wait) : ReceivePacket(wait)))
            return false;
        if (wanted())
            return true;
        POS_LOG(LOG_INFO, "[COM%d] %s dropped a frame that answers no %s: code %02X, %d data bytes\n", PortCom(),
                "CMegaHunt::ReceiveWhere", what, MhFrame::Code(m_rxBuf), RxDataLength());
    }
}

bool CMegaHunt::LineHoldsAnswer(MhAnswers answers, const char* where) {
    std::memset(m_rxBuf, 0, sizeof(m_rxBuf));
    m_nRxLen = 0;
    bool answer = false;
    uint32_t dropped = 0;
    uint8_t scrap[1024];
    for (int n; !PortFailed() && (n = ReadPortWait(scrap, sizeof scrap, 0)) > 0;) {
        dropped += static_cast<uint32_t>(n);
        for (int i = 0; i < n; ++i) {
            if (!MhRxFeed(m_rxBuf, m_nRxLen, scrap[i], TakesNewSync()))
                continue;
            const bool answers_ = IsAnswer(answers);
            answer = answer || answers_;
            POS_LOG(LOG_INFO, "[COM%d] %s %s a frame %s: code %02X, %d data bytes\n", PortCom(),
                    "CMegaHunt::LineHoldsAnswer", answers_ ? "found" : "dropped", where, MhFrame::Code(m_rxBuf),
                    RxDataLength());
            m_nRxLen = 0;
        }
    }
    if (dropped > 0 && !answer)
        POS_LOG(LOG_INFO, "[COM%d] %s dropped %u bytes %s\n", PortCom(), "CMegaHunt::LineHoldsAnswer", dropped, where);
    std::memset(m_rxBuf, 0, sizeof(m_rxBuf));
    m_nRxLen = 0;
    return answer;
}

bool CMegaHunt::IsAnswer(MhAnswers answers) const {
    if (!answers(m_rxBuf))
        return false;
    const size_t length = static_cast<size_t>(MhFrame::Length(m_rxBuf));
    return length != m_wakeReply.size() || std::memcmp(m_rxBuf, m_wakeReply.data(), length) != 0;
}

CMegaHunt::MhWait CMegaHunt::AwaitReply(uint32_t timeoutMs, MhAnswers answers) {
    if (ReceiveWhere(timeoutMs, false, "request", [this, answers] { return IsAnswer(answers); }))
        return MhWait::Reply;
    return TakeCancel() ? MhWait::Stopped : MhWait::NoReply;
}

CMegaHunt::MhWait CMegaHunt::Exchange(const std::vector<uint8_t>& request, bool sliced, uint32_t timeoutMs,
                                      MhAnswers answers) {
    if (TakeCancel())   // a stop that came before the request: nothing more goes to the chip
        return MhWait::Stopped;
    if (LineHoldsAnswer(answers, "before a request"))
        return MhWait::OutOfStep;
    const uint32_t size = static_cast<uint32_t>(request.size());
    if (!sliced) {
        if (WritePort(request.data(), size, kRequestWriteMs) != static_cast<int>(size))
            return TakeCancel() ? MhWait::Stopped : MhWait::NotSent;
    } else {
        for (size_t sent = 0; sent < request.size(); sent += kSliceSize) {
            if (sent > 0 && LineHoldsAnswer(answers, "amid a request"))
                return MhWait::OutOfStep;
            const uint32_t slice = static_cast<uint32_t>(std::min(kSliceSize, request.size() - sent));
            WritePort(request.data() + sent, slice, kRequestWriteMs);
            SleepMs(kSlicePauseMs);
        }
    }
    return AwaitReply(timeoutMs, answers);
}

CMegaHunt::MhWait CMegaHunt::Exchange(uint8_t cmd, const uint8_t* data, size_t len, uint32_t timeoutMs,
                                      MhAnswers answers) {
    return Exchange(MhFrame::Request(cmd, data, len), false, timeoutMs, answers);
}

bool CMegaHunt::TookReply(MhWait got, const char* name, int line, const MhNoReply& none) {
    switch (got) {
    case MhWait::Reply:
        return true;
    case MhWait::Stopped:
        return ReportCancel(name, line);
    case MhWait::OutOfStep:
        std::snprintf(m_szError, sizeof(m_szError), "%s", kOutOfStepText);
        POS_LOG(LOG_INFO, "[COM%d] %s %d %s\n", PortCom(), name, line, m_szError);
        NotifyStatus(none.state, DL_STEP_FAIL, none.progress, m_szError);
        return false;
    case MhWait::NoReply:
    case MhWait::NotSent:
        break;
    }
    if (none.textIsError && none.text)
        std::snprintf(m_szError, sizeof(m_szError), "%s", none.text);
    NotifyStatus(none.state, none.result, none.progress, none.text);
    if (none.logReceiveFail)
        POS_LOG(LOG_INFO, "ReceivePacket FAIL %s %d\n", name, line);
    return false;
}

bool CMegaHunt::ReportCancel(const char* name, int line) {
    NotifyStatus(DL_STATE_CANCEL, DL_STEP_RUNNING, 0);
    POS_LOG(LOG_INFO, "m_bCancel %s %d\n", name, line);
    return false;
}

bool CMegaHunt::Connect(int totalMs, int replyMs) {
    if (!IsOpen())
        return false;
    const int64_t start = NowMs();
    if (totalMs != -1)
        NotifyStatus(DL_STATE_WAITING, DL_STEP_RUNNING, 0);
    m_bCancel = 0;
    m_bEfused = 0;

    static const std::vector<uint8_t> kWake = [] {
        std::vector<uint8_t> w(kWakeLen, kWakeFirst);
        std::fill(w.begin() + kWakeLen / 2, w.end(), kWakeSecond);
        return w;
    }();
    static const std::vector<uint8_t> kConfirm(kConfirmLen, kConfirmByte);

    m_wakeReply.clear();
    bool unconfirmed = false;   // an attempt's confirmation did not come in time: it may still come
    for (;;) {
        // A stop first: a wait that a stop ended is no time-out.
        if (TakeCancel()) {
            POS_LOG(LOG_INFO, "CMegaHunt::Connect Canceled\n");
            NotifyStatus(DL_STATE_CANCEL, DL_STEP_RUNNING, 0);
            return false;
        }
        if (totalMs != -1 && NowMs() - start > totalMs) {
            NotifyStatus(DL_STATE_WAITING, DL_STEP_TIMEOUT, 0);
            return false;
        }
        if (PortFailed())
            return false;  // the port's own record said why
        DropPending();
        WritePort(kWake.data(), kWakeLen, kRequestWriteMs);
        // The wake-up reply carries the stage and the identifier: a late confirmation of an earlier attempt does
        // not.
        if (!ReceiveWhere(replyMs < 0 ? 0 : static_cast<uint32_t>(replyMs), true, "wake-up",
                          [this] { return MhIsWakeReply(m_rxBuf); }))
            continue;
        m_wakeReply.assign(m_rxBuf, m_rxBuf + MhFrame::Length(m_rxBuf));

        // Data byte 0: the stage; data bytes 1-8: the identifier.
        const uint8_t stage = m_rxBuf[4];
        char identifier[9] = {};
        std::memcpy(identifier, m_rxBuf + 5, 8);
        std::memcpy(m_szSnVerHead, identifier, 4);
        m_szSnVerHead[4] = 0;
        std::memcpy(m_szSnVerTail, identifier + 4, 4);
        m_szSnVerTail[4] = 0;
        POS_LOG(LOG_INFO, "snver:%s\n", identifier);

        m_nChipType = ClassifyChip(identifier);
        m_bEfused = IsEfusedStage(m_nChipType, stage) ? 1 : 0;
        if (m_nChipType == CHIP_MH1902)
            m_nSnStage = stage;
        NotifyStatus(DL_STATE_CONNECTING, DL_STEP_RUNNING, 50, identifier);

        WritePort(kConfirm.data(), kConfirmLen, kRequestWriteMs);
        SleepMs(10);
        // Any frame confirms, but a second copy of the wake-up reply: that answers an earlier wake-up.
        if (ReceiveWhere(10, true, "confirmation", [this] { return IsAnswer(MhAnyFrame); })) {
            // The confirmation of an old MH1902 repeats the stage; a reply without data carries none.
            if (m_nChipType == CHIP_MH1902 && RxDataLength() >= 1) {
                m_nSnStage = m_rxBuf[4];
                if (IsEfusedStage(CHIP_MH1902, m_nSnStage))
                    m_bEfused = 1;
            }
            // The confirmation of an earlier attempt that did not come in time may still come. A loader that
            // answers in the old form (the old MH1902) confirms with the success code, and nothing tells a late
            // confirmation from an acknowledgement: let it come and go before the first request. The newer
            // chips' handshake frames lack 0x28 in data byte 0, so none can pass for an acknowledgement: their
            // first request goes out at once.
            const bool leftoverMayPass = unconfirmed && MhFrame::IsOldForm(m_wakeReply.front());
            if (!leftoverMayPass ||
                DropUntilQuiet(kLeftoverQuietMs, kLeftoverLimitMs, [this] { return StopPending(); })) {
                NotifyStatus(DL_STATE_CONNECTED, DL_STEP_RUNNING, 100);
                return true;
            }
            if (StopPending() || PortFailed())
                continue;   // taken at the top of the next attempt
            POS_LOG(LOG_INFO, "[COM%d] CMegaHunt::Connect line not quiet after the confirmation\n", PortCom());
        }
        unconfirmed = true;
        if (StopPending())
            continue;   // reported at the top
        if (NowMs() - start > m_nConfirmLimitMs) {
            NotifyStatus(DL_STATE_WAITING, DL_STEP_TIMEOUT, 0);
            return false;
        }
    }
}
