#include "protocols/mega_hunt.h"

#include <algorithm>
#include <cctype>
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
// Settling the line (after the handshake, and before a request that follows a dropped frame): it counts as quiet
// after this long without a byte, the longest reply wait of a request, so a reply still on its way has come by
// then (a later one would have failed its own request); the drain gives up after the limit.
constexpr int64_t kQuietMs = 1000;
constexpr int64_t kQuietLimitMs = 3000;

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
    m_bStrayFrame = false;   // the handshake left the line quiet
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

void CMegaHunt::DrainLine() {
    std::memset(m_rxBuf, 0, sizeof(m_rxBuf));
    m_nRxLen = 0;
    DropPending();
}

bool CMegaHunt::DrainUntilQuiet(int64_t quietMs, int64_t maxMs) {
    if (!DropUntilQuiet(quietMs, maxMs, [this] { return StopPending(); }))
        return false;
    std::memset(m_rxBuf, 0, sizeof(m_rxBuf));
    m_nRxLen = 0;
    return true;
}

bool CMegaHunt::SettleLine() {
    if (!m_bStrayFrame) {
        DrainLine();
        return true;
    }
    if (!DrainUntilQuiet(kQuietMs, kQuietLimitMs)) {
        if (!StopPending() && !PortFailed())
            POS_LOG(LOG_INFO, "[COM%d] %s line not quiet before the request\n", PortCom(), "CMegaHunt::SettleLine");
        return false;
    }
    m_bStrayFrame = false;
    return true;
}

bool CMegaHunt::SendRequest(uint8_t cmd, const uint8_t* data, size_t len) {
    if (!SettleLine())
        return false;
    const std::vector<uint8_t> frame = MhFrame::Request(cmd, data, len);
    return WritePort(frame.data(), static_cast<uint32_t>(frame.size()), kRequestWriteMs) ==
           static_cast<int>(frame.size());
}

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
        m_bStrayFrame = true;
        POS_LOG(LOG_INFO, "[COM%d] %s dropped a frame that answers no %s: code %02X, %d data bytes\n", PortCom(),
                "CMegaHunt::ReceiveWhere", what, MhFrame::Code(m_rxBuf), RxDataLength());
    }
}

CMegaHunt::MhWait CMegaHunt::AwaitReply(uint32_t timeoutMs, bool (*shape)(const uint8_t* frame)) {
    if (ReceiveWhere(timeoutMs, false, "request", [this, shape] { return shape(m_rxBuf); }))
        return MhWait::Reply;
    return TakeCancel() ? MhWait::Stopped : MhWait::NoReply;
}

CMegaHunt::MhWait CMegaHunt::Exchange(uint8_t cmd, const uint8_t* data, size_t len, uint32_t timeoutMs) {
    if (TakeCancel())   // a stop that came before the request: nothing more goes to the chip
        return MhWait::Stopped;
    if (!SendRequest(cmd, data, len))
        return TakeCancel() ? MhWait::Stopped : MhWait::NoReply;
    return AwaitReply(timeoutMs, MhIsCommandReply);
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
        DrainLine();
        WritePort(kWake.data(), kWakeLen, kRequestWriteMs);
        // Only a wake-up reply answers the wake-up: a late confirmation of an earlier attempt is no identifier.
        if (!ReceiveWhere(replyMs < 0 ? 0 : static_cast<uint32_t>(replyMs), true, "wake-up",
                          [this] { return MhIsWakeReply(m_rxBuf); }))
            continue;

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
        // The confirmation carries at most the stage: a wake-up reply that came late is not taken for it.
        if (ReceiveWhere(10, true, "confirmation", [this] { return MhIsConfirmReply(m_rxBuf); })) {
            // The confirmation of an old MH1902 repeats the stage; a reply without data carries none.
            if (m_nChipType == CHIP_MH1902 && RxDataLength() >= 1) {
                m_nSnStage = m_rxBuf[4];
                if (IsEfusedStage(CHIP_MH1902, m_nSnStage))
                    m_bEfused = 1;
            }
            // Answers to earlier attempts may still be on their way: let the line fall quiet, so that the first
            // request's reply is its own.
            if (DrainUntilQuiet(kQuietMs, kQuietLimitMs)) {
                m_bStrayFrame = false;
                NotifyStatus(DL_STATE_CONNECTED, DL_STEP_RUNNING, 100);
                return true;
            }
            // A stop or a failed port is taken at the top of the next attempt; a line that never fell quiet
            // counts as an attempt without a confirmation.
            if (StopPending() || PortFailed())
                continue;   // taken at the top of the next attempt
            POS_LOG(LOG_INFO, "[COM%d] CMegaHunt::Connect line not quiet after the confirmation\n", PortCom());
        }
        if (StopPending())
            continue;   // reported at the top
        if (NowMs() - start > m_nConfirmLimitMs) {
            NotifyStatus(DL_STATE_WAITING, DL_STEP_TIMEOUT, 0);
            return false;
        }
    }
}
