/*
 * Simulates the serial ROM bootloader of several chip families on the master side of a
 * pseudo-terminal. A thread reads bytes paced at the set baud rate, recognises the wake-up pattern
 * and the confirm run, then parses request frames in one of two dialects, checks their CRC and
 * executes them against an in-memory flash. Replies go through sendFaulted, where faults added by
 * the test can drop, corrupt, replace, delay or hold them; held replies wait in m_pending until a
 * time or a count of later request frames releases them. State that tests read is guarded by
 * m_mutex, and m_changed wakes waiters. Sends are serialised and paced by the line time.
 */
#include "tests/sim/rom_sim.h"

#include "tests/sim/line_speed.h"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Largest whole request frame, header and CRC included; a length field implying more is counted as
// a bad frame and the partial frame is dropped.
constexpr size_t kMaxFrame = 16384;

// CRC-16/CCITT-FALSE, bit by bit (kept apart from the station's table-driven code on purpose).
uint16_t Crc(const uint8_t* data, size_t len) {
    // Processes each byte most significant bit first; encode appends the result low byte first and
    // onByte expects it in that order.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// The caller must ensure four readable bytes.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Whole-flash erase unit of each newer family.
uint32_t WholeEraseUnit(RomChip chip) {
    // Families mapped to 0 accept a whole-flash erase only with unit 0, since serve compares the
    // requested unit with this value.
    switch (chip) {
    case RomChip::MH1902T:
    case RomChip::MH2101C:
        return 0x1000;
    case RomChip::MH1913B:
        return 0x10000;
    default:
        return 0;
    }
}

uint8_t KeyCommand(RomChip chip) {
    // Every family not listed here expects 0x14; serve refuses the other code even when its block
    // is well formed.
    switch (chip) {
    case RomChip::MH1903S:
    case RomChip::MH1903B:
    case RomChip::MH2101C:
        return 0x12;
    default:
        return 0x14;
    }
}

}  // namespace

// Only the chip and its identifier are set here; every other field keeps its RomChipConfig
// default. The identifier goes into the wake-up reply after the stage byte.
RomChipConfig DefaultRomConfig(RomChip chip) {
    RomChipConfig c;
    c.chip = chip;
    switch (chip) {
    case RomChip::MH1902: c.identifier = "MH1902A1"; break;
    case RomChip::MH1902S: c.identifier = "1902SA10"; break;
    case RomChip::MH1902T: c.identifier = "1902TB21"; break;
    case RomChip::MH1903S: c.identifier = "1903SV10"; break;
    case RomChip::MH1903B: c.identifier = "1903BV11"; break;
    case RomChip::MH2101C: c.identifier = "2101CV01"; break;
    case RomChip::MH1913B: c.identifier = "1913BV02"; break;
    }
    return c;
}

// Flash starts filled with oldFlashFill rather than erased, so writes before an erase AND into
// that content. The receive thread starts here, so every member it reads must already be
// initialised.
RomSim::RomSim(int masterFd, RomChipConfig config)
    : m_fd(masterFd), m_config(std::move(config)), m_flash(m_config.flashSize, m_config.oldFlashFill) {
    // Without the wake pipe, run polls only the line and notices a stop within its 50 ms poll
    // timeout.
    if (::pipe(m_wake) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
}

// Raise the flag, write to the pipe to break poll, notify m_changed under the lock to end any
// sleepFor, and join before closing the pipe the thread still polls.
RomSim::~RomSim() {
    m_stop = true;
    if (m_wake[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &c, 1);
    }
    {
        std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

// Faults are checked in the order added; takeFault applies the first that matches.
void RomSim::addFault(const RomFault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back(fault);
}

// The hook runs on the receive thread, outside m_mutex, for each request frame and each wake-up or
// confirm reply, before the reply goes out.
void RomSim::onRequest(std::function<void(int cmd)> hook) {
    std::lock_guard lock(m_mutex);
    m_onRequest = std::move(hook);
}

void RomSim::clearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

void RomSim::setBaud(uint32_t baud) {
    std::lock_guard lock(m_mutex);
    m_baud = baud;
}

void RomSim::expectBaud(uint32_t baud) {
    std::lock_guard lock(m_mutex);
    m_expectBaud = baud;
}

uint64_t RomSim::wrongSpeedBytes() const {
    std::lock_guard lock(m_mutex);
    return m_wrongSpeedBytes;
}

std::chrono::milliseconds RomSim::delayOf(const RomFault& fault) {
    // A delayToMs at or below delayMs means the fixed delayMs; otherwise the pick is uniform over
    // the closed range, e.g. 10 and 30 give anything from 10 to 30 ms.
    if (fault.delayToMs <= fault.delayMs)
        return std::chrono::milliseconds(fault.delayMs);
    std::uniform_int_distribution<uint32_t> pick(fault.delayMs, fault.delayToMs);
    return std::chrono::milliseconds(pick(m_delayRng));
}

// Uses the same paced send as replies, so it queues behind whatever the line still carries.
void RomSim::writeRaw(const std::vector<uint8_t>& bytes) { send(bytes); }

// Also forgets recorded erases and writes, so later checks see only what follows.
void RomSim::resetFlash(uint8_t value) {
    std::lock_guard lock(m_mutex);
    std::fill(m_flash.begin(), m_flash.end(), value);
    m_erases.clear();
    m_writes.clear();
}

std::vector<RomRequest> RomSim::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RomRequest> RomSim::requests(int cmd) const {
    std::lock_guard lock(m_mutex);
    std::vector<RomRequest> out;
    for (const auto& r : m_requests)
        if (r.cmd == cmd)
            out.push_back(r);
    return out;
}

std::vector<RomErase> RomSim::erases() const {
    std::lock_guard lock(m_mutex);
    return m_erases;
}

std::vector<RomWrite> RomSim::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

// Addresses outside the flash are skipped, so the result is shorter than length when the range
// leaves the flash, and empty when it lies wholly outside.
std::vector<uint8_t> RomSim::flash(uint32_t address, uint32_t length) const {
    std::lock_guard lock(m_mutex);
    std::vector<uint8_t> out;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    for (uint64_t a = address; a < end; ++a)
        if (a >= m_config.flashBase && a < static_cast<uint64_t>(m_config.flashBase) + m_flash.size())
            out.push_back(m_flash[a - m_config.flashBase]);
    return out;
}

// Every flash byte outside [address, address+length) must equal fill; the range is in absolute
// addresses, not offsets from flashBase.
bool RomSim::flashUntouchedOutside(uint32_t address, uint32_t length, uint8_t fill) const {
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < m_flash.size(); ++i) {
        const uint64_t a = static_cast<uint64_t>(m_config.flashBase) + i;
        if (a >= address && a < static_cast<uint64_t>(address) + length)
            continue;
        if (m_flash[i] != fill)
            return false;
    }
    return true;
}

std::vector<uint8_t> RomSim::injectedKey() const {
    std::lock_guard lock(m_mutex);
    return m_key;
}

int RomSim::keyCommand() const {
    std::lock_guard lock(m_mutex);
    return m_keyCmd;
}

std::vector<uint8_t> RomSim::fileParam() const {
    std::lock_guard lock(m_mutex);
    return m_fileParam;
}

std::vector<uint8_t> RomSim::snParam() const {
    std::lock_guard lock(m_mutex);
    return m_snParam;
}

uint32_t RomSim::badFrames() const {
    std::lock_guard lock(m_mutex);
    return m_badFrames;
}

// Woken by m_changed, which onFrame and answer notify after recording each request; false on
// timeout.
bool RomSim::waitRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

bool RomSim::waitRequests(int cmd, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                 [cmd](const RomRequest& r) { return r.cmd == cmd; })) >= n;
    });
}

std::vector<int> RomSim::earlyRequests() const {
    std::lock_guard lock(m_mutex);
    return m_early;
}

// Reads the atomic count without m_mutex; releasePending updates it only after a held reply has
// been sent.
bool RomSim::repliesPending() const { return m_pendingCount.load() != 0; }

// True only when every frame taken has left onFrame and nothing is held in m_pending.
bool RomSim::repliesOut() const {
    std::lock_guard lock(m_mutex);
    return m_framesDone == m_framesTaken && m_pendingCount.load() == 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The line

std::chrono::steady_clock::duration RomSim::lineTime(size_t bytes) const {
    uint32_t baud;
    {
        std::lock_guard lock(m_mutex);
        baud = m_baud;
    }
    // Baud 0 disables pacing. Example: 100 bytes at 115200 baud take 1,000,000,000 / 115200 = 8680
    // microseconds, truncated.
    if (!baud)
        return {};
    // 10 bits per byte: start, 8 data, stop.
    return std::chrono::microseconds(static_cast<int64_t>(bytes) * 10'000'000 / baud);
}

// Returns false once a stop is requested, before or during the wait; a zero or negative duration
// neither waits nor locks.
bool RomSim::sleepFor(std::chrono::steady_clock::duration d) {
    if (d <= std::chrono::steady_clock::duration::zero())
        return !m_stop;
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, d, [&] { return m_stop.load(); });
}

void RomSim::send(const std::vector<uint8_t>& bytes) {
    // Keeps writes from the receive thread and from writeRaw apart and serialises the m_lineFree
    // bookkeeping.
    std::lock_guard sendLock(m_sendMutex);
    // Paced: the bytes reach the far end once the line has carried them.
    const auto now = std::chrono::steady_clock::now();
    // m_lineFree is when the line finishes carrying everything sent so far, so sends queue: with
    // the line busy 5 ms more, a 10-byte reply at 115200 baud is written after about 5.87 ms.
    m_lineFree = std::max(m_lineFree, now) + lineTime(bytes.size());
    // The whole packet is held back and then written at once; a stop during the wait drops it.
    if (m_lineFree > now && !sleepFor(m_lineFree - now))
        return;
    size_t done = 0;
    // Partial writes resume where they stopped; EAGAIN retries after 1 ms, EINTR and zero-length
    // writes retry at once, any other error abandons the rest.
    while (done < bytes.size() && !m_stop) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EAGAIN)
            sleepFor(std::chrono::milliseconds(1));
        else if (n < 0 && errno != EINTR)
            return;
    }
}

void RomSim::run() {
    std::vector<uint8_t> chunk(512);
    // Plays the part of m_lineFree for incoming bytes.
    auto rxFree = std::chrono::steady_clock::now();
    while (!m_stop) {
        // Sends held replies whose time has come before waiting for input.
        releasePending(false);
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int due = msToNextDue();
        // Waits at most 50 ms, less when a deferred reply falls due sooner, so it goes out on time
        // even with no input.
        const int r = ::poll(fds, m_wake[0] >= 0 ? 2 : 1, due < 0 ? 50 : std::min(due, 50));
        if (m_stop)
            break;
        if (r <= 0)
            continue;
        // poll reported an event on the line other than readable data.
        if (!(fds[0].revents & POLLIN)) {
            // The far end is closed (hang-up): wait for it to come back.
            sleepFor(std::chrono::milliseconds(10));
            continue;
        }
        const ssize_t n = ::read(m_fd, chunk.data(), chunk.size());
        if (n <= 0) {
            sleepFor(std::chrono::milliseconds(10));
            continue;
        }
        // Paced: the bytes have arrived only once the line carried them.
        const auto now = std::chrono::steady_clock::now();
        // Received bytes are handled only after their line time, so replies and their delays keep
        // the timing a real line would give.
        rxFree = std::max(rxFree, now) + lineTime(static_cast<size_t>(n));
        if (rxFree > now && !sleepFor(rxFree - now))
            break;
        uint32_t expected;
        {
            std::lock_guard lock(m_mutex);
            expected = m_expectBaud;
        }
        // LineBaud is read for each chunk, so a speed change by the station takes effect from the
        // next read.
        if (expected && LineBaud(m_fd) != expected) {
            // Sent at another speed: garbage to the chip.
            std::lock_guard lock(m_mutex);
            m_wrongSpeedBytes += static_cast<uint64_t>(n);
            continue;
        }
        for (ssize_t i = 0; i < n && !m_stop; ++i) {
            // Lets pendingInput count bytes already read but not yet handled, which checkEarly
            // needs while replying mid-chunk.
            m_chunkLeft = static_cast<size_t>(n - i - 1);
            onByte(chunk[static_cast<size_t>(i)]);
        }
        m_chunkLeft = 0;
    }
}

// Input beyond the current byte: the rest of the chunk plus what the kernel still queues; a failed
// ioctl counts as none.
size_t RomSim::pendingInput() const {
    int queued = 0;
    if (::ioctl(m_fd, FIONREAD, &queued) != 0 || queued < 0)
        queued = 0;
    return m_chunkLeft + static_cast<size_t>(queued);
}

// A reply about to go out while more input already waits means the station sent on without
// waiting, so the command is recorded as early.
void RomSim::checkEarly(int command) {
    if (pendingInput() == 0)
        return;
    std::lock_guard lock(m_mutex);
    m_early.push_back(command);
}

// Only time-held replies count; frame-held ones wait for request frames. Returns -1 when there are
// none and 0 when one is already due.
int RomSim::msToNextDue() const {
    int best = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const Pending& p : m_pending) {
        if (p.frames > 0)
            continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.due - now).count();
        const int ms = static_cast<int>(std::max<int64_t>(left, 0));
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

// frameStart is true at a request's sync byte, when each frame-held reply counts one down:
// heldFrames 2 goes out at the start of the second following request.
void RomSim::releasePending(bool frameStart) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m_pending.size() && !m_stop;) {
        Pending& p = m_pending[i];
        if (p.frames > 0 && frameStart)
            --p.frames;
        if (p.frames > 0 || p.due > now) {
            ++i;
            continue;
        }
        // Removed before sending, so i already indexes the next entry; the verify reply in then
        // follows its block's reply directly.
        Pending out = std::move(p);
        m_pending.erase(m_pending.begin() + static_cast<ptrdiff_t>(i));
        send(out.bytes);
        if (!out.then.empty())
            send(out.then);
        m_pendingCount = m_pending.size();   // once the reply is out
    }
}

void RomSim::onByte(uint8_t byte) {
    // After a Never fault every byte is ignored, the wake-up pattern included, for the rest of the
    // object's life.
    if (m_silent)
        return;
    // The last 32 bytes, for the wake-up pattern.
    std::memmove(m_recent.data(), m_recent.data() + 1, m_recent.size() - 1);
    m_recent.back() = byte;
    m_recentCount = std::min(m_recentCount + 1, m_recent.size());
    const bool outsideFrame = m_frame.empty();
    // The pattern is 16 bytes 0xF8 then 16 bytes 0x7F, seen only between frames; it may come at
    // any stage and restarts the handshake.
    if (outsideFrame && m_recentCount == m_recent.size() && byte == 0x7F) {
        bool wake = true;
        for (size_t i = 0; i < 32 && wake; ++i)
            wake = m_recent[i] == (i < 16 ? 0xF8 : 0x7F);
        if (wake) {
            // Clearing the count means a further 0x7F cannot match again until 32 new bytes have
            // arrived.
            m_recentCount = 0;
            m_stage = Stage::Woken;
            m_confirmRun = 0;
            // Stage byte, identifier, zero-padded to at least 9 bytes or wakeData; e.g. a stage
            // byte and "1903SV10" fill exactly 9.
            std::vector<uint8_t> data(1, m_config.stage);
            data.insert(data.end(), m_config.identifier.begin(), m_config.identifier.end());
            data.resize(std::max<size_t>(9, m_config.wakeData), 0);
            answer(kRomWake, ok(std::move(data)));
            return;
        }
    }
    if (m_stage == Stage::Idle)
        return;
    if (m_stage == Stage::Woken) {
        // Ten 0x7C bytes in a row are needed; any other byte restarts the count.
        m_confirmRun = byte == 0x7C ? m_confirmRun + 1 : 0;
        if (m_confirmRun == 10) {
            m_confirmRun = 0;
            m_stage = Stage::Commands;
            std::vector<uint8_t> data;
            // Without confirmStage the data is only confirmData zero bytes.
            if (m_config.confirmStage)
                data.push_back(*m_config.confirmStage);
            if (data.size() < m_config.confirmData)
                data.resize(m_config.confirmData, 0);
            answer(kRomConfirm, ok(std::move(data)));
        }
        return;
    }
    // Request frames.
    const uint8_t sync = oldDialect() ? 0x01 : 0x02;
    // The sync byte is 0x01 in the old dialect and 0x02 in the new; any other byte between frames
    // is ignored.
    if (m_frame.empty()) {
        if (byte == sync) {
            m_frame.push_back(byte);
            releasePending(true);   // a held reply crosses this request on the line
        }
        return;
    }
    m_frame.push_back(byte);
    if (m_frame.size() < 4)
        return;
    // Little-endian length. The old dialect counts header and data, the new data only: a 12-byte
    // erase request has field 12 and total 18 in the new dialect, field 16 and total 18 in the
    // old.
    const size_t field = m_frame[2] | m_frame[3] << 8;
    const size_t total = oldDialect() ? field + 2 : field + 6;
    // Decided at the fourth byte; later bytes are searched for a new sync.
    if ((oldDialect() && field < 4) || total > kMaxFrame) {
        std::lock_guard lock(m_mutex);
        ++m_badFrames;
        m_frame.clear();
        return;
    }
    if (m_frame.size() < total)
        return;
    std::vector<uint8_t> frame;
    // Leaves m_frame empty, so the next byte starts a new search whatever the CRC check finds.
    frame.swap(m_frame);
    // The CRC covers sync through data and is stored low byte first.
    if (Crc(frame.data(), total - 2) != (frame[total - 2] | frame[total - 1] << 8)) {
        std::lock_guard lock(m_mutex);
        ++m_badFrames;
        return;
    }
    onFrame(frame);
}

// Returns a pointer into m_faults, valid only under the lock, so callers copy it. skip passes over
// that many matches first; count 0 is used up and a negative count never runs out: skip 2, count 1
// strikes only the third match.
const RomFault* RomSim::takeFault(int cmd) {
    // Under m_mutex (the caller's lock).
    for (auto& f : m_faults) {
        if (f.match != kRomAny && f.match != cmd)
            continue;
        if (f.count == 0)
            continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.count > 0)
            --f.count;
        return &f;
    }
    return nullptr;
}

void RomSim::onFrame(const std::vector<uint8_t>& frame) {
    // Done with the frame once this returns: its reply went out, was kept back by a fault, or waits in m_pending.
    struct Done {
        // Its destructor counts the frame done on every return path, the early ones included,
        // which repliesOut relies on.
        RomSim& sim;
        ~Done() {
            std::lock_guard lock(sim.m_mutex);
            ++sim.m_framesDone;
        }
    } done{*this};
    const uint8_t cmd = frame[1];
    // Data lies between the 4-byte header and the 2-byte CRC in both dialects.
    const std::vector<uint8_t> data(frame.begin() + 4, frame.end() - 2);
    // The reply to the request before this one is still held back: the station did not wait for it.
    const bool early = m_lastRequest != 0 && std::any_of(m_pending.begin(), m_pending.end(), [this](const Pending& p) {
                           return p.request == m_lastRequest;
                       });
    // Ids grow with each frame and each confirm reply; pending entries carry them so early can
    // tell whose reply is held.
    const uint64_t request = ++m_nextRequest;
    std::optional<RomFault> fault;
    std::function<void(int)> hook;
    {
        std::lock_guard lock(m_mutex);
        if (early)
            m_early.push_back(m_lastCommand);
        ++m_framesTaken;
        m_requests.push_back(RomRequest{cmd, data});
        // Drawn on arrival, so an Error, Never or Slow fault takes effect before anything is
        // executed.
        if (const RomFault* f = takeFault(cmd))
            fault = *f;
        hook = m_onRequest;
        m_changed.notify_all();
    }
    // Called after the lock is released, so the hook may call RomSim methods that take m_mutex.
    if (hook)
        hook(cmd);
    m_lastRequest = request;
    m_lastCommand = cmd;
    if (fault && fault->kind == RomFaultKind::Never) {
        m_silent = true;
        return;
    }
    // The error reply replaces execution: nothing is stored, erased or written.
    if (fault && fault->kind == RomFaultKind::Error) {
        checkEarly(cmd);
        send(encode(Reply{fault->code, fault->data}));
        return;
    }
    if (fault && fault->kind == RomFaultKind::Slow) {
        // A busy chip: it reads nothing meanwhile, then does the work and answers at once.
        if (!sleepFor(delayOf(*fault)))
            return;
        // Reset so the reply after the delay goes out without further fault handling.
        fault.reset();
    }
    std::optional<Reply> verify;
    std::optional<Reply> reply = oldDialect() ? serveOld(cmd, data, verify) : serve(cmd, data, verify);
    if (!reply)
        return;
    bool queued = false;
    // False means a stop came during a delay, so the verify reply is not sent either.
    if (!sendFaulted(encode(*reply), fault, request, cmd, &queued))
        return;
    if (!verify)
        return;
    // queued is set only for Deferred and Held, so the verify reply rides in the same pending
    // entry and goes out right after it.
    if (queued) {
        // The check of the image follows the reply to its last block, held back with it.
        std::optional<RomFault> verifyFault;
        {
            std::lock_guard lock(m_mutex);
            // The verify reply draws its own fault: Error replaces it, Drop or Never discards it
            // and any other kind leaves it as it is; Never here does not silence the chip.
            if (const RomFault* f = takeFault(kRomVerify))
                verifyFault = *f;
        }
        std::vector<uint8_t> bytes = encode(*verify);
        if (verifyFault && verifyFault->kind == RomFaultKind::Error)
            bytes = encode(Reply{verifyFault->code, verifyFault->data});
        if (!verifyFault || (verifyFault->kind != RomFaultKind::Drop && verifyFault->kind != RomFaultKind::Never))
            m_pending.back().then = std::move(bytes);
        return;
    }
    // Not held: the verify reply goes through answer, with its own fault draw and the hook.
    answer(kRomVerify, std::move(*verify));
}

void RomSim::answer(int cmd, Reply reply) {
    std::optional<RomFault> fault;
    uint64_t request = 0;
    // A confirm reply gets an id like a frame, so a held confirm marks the first command as early;
    // a new wake-up clears the link.
    if (cmd == kRomConfirm) {
        request = ++m_nextRequest;
        m_lastRequest = request;
        m_lastCommand = cmd;
    } else if (cmd == kRomWake) {
        m_lastRequest = 0;   // a new attempt of the handshake: what came before is no longer waited for
    }
    std::function<void(int)> hook;
    {
        std::lock_guard lock(m_mutex);
        // Wake-up and confirm are recorded as requests with empty data; other codes, such as the
        // verify, are not.
        if (cmd == kRomWake || cmd == kRomConfirm)
            m_requests.push_back(RomRequest{cmd, {}});
        if (const RomFault* f = takeFault(cmd))
            fault = *f;
        hook = m_onRequest;
        m_changed.notify_all();
    }
    if (hook)
        hook(cmd);
    // request stays 0 except for the confirm, so a held reply of another kind never matches the
    // last request.
    sendFaulted(encode(reply), fault, request, cmd);
}

bool RomSim::sendFaulted(std::vector<uint8_t> bytes, const std::optional<RomFault>& fault, uint64_t request,
                         int command, bool* queued) {
    // Only codes in byte range are checked for input sent early.
    const bool isCommand = command >= 0 && command < 0x100;
    if (fault) {
        switch (fault->kind) {
        case RomFaultKind::Never:
            m_silent = true;
            // True means handled, even when nothing was sent; false only when a stop ended a
            // delay.
            return true;
        case RomFaultKind::Drop:
            return true;
        case RomFaultKind::Error:
            bytes = encode(Reply{fault->code, fault->data});
            break;
        case RomFaultKind::Corrupt:
            // Flips bits of the CRC high byte, so the frame fails its CRC while its length stays
            // right.
            bytes.back() ^= 0x5A;
            break;
        case RomFaultKind::Late:
        case RomFaultKind::Slow:
            // This runs on the receive thread, so no input is read during the delay; Deferred, by
            // contrast, keeps reading.
            if (!sleepFor(delayOf(*fault)))
                return false;
            break;
        case RomFaultKind::Deferred:
        case RomFaultKind::Held: {
            Pending p;
            if (fault->kind == RomFaultKind::Deferred)
                p.due = std::chrono::steady_clock::now() + delayOf(*fault);
            else
                p.frames = std::max(fault->heldFrames, 1);
            p.bytes = std::move(bytes);
            p.request = request;
            m_pending.push_back(std::move(p));
            m_pendingCount = m_pending.size();
            if (queued)
                *queued = true;
            return true;
        }
        }
    }
    if (isCommand)
        checkEarly(command);
    send(bytes);
    return true;
}

std::vector<uint8_t> RomSim::encode(const Reply& reply) const {
    // The old length also counts the 4 header bytes. Examples: new success with data 0x28 is 02 80
    // 01 00 28 plus CRC, 7 bytes; old bare success is AA 28 04 00 plus CRC, 6 bytes.
    const uint8_t sync = oldDialect() ? 0xAA : 0x02;
    const size_t field = reply.data.size() + (oldDialect() ? 4 : 0);
    std::vector<uint8_t> bytes(4 + reply.data.size());
    bytes[0] = sync;
    bytes[1] = reply.code;
    bytes[2] = static_cast<uint8_t>(field & 0xFF);
    bytes[3] = static_cast<uint8_t>(field >> 8);
    std::copy(reply.data.begin(), reply.data.end(), bytes.begin() + 4);
    const uint16_t crc = Crc(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return bytes;
}

RomSim::Reply RomSim::ok(std::vector<uint8_t> data) const {
    // The old dialect signals success by code 0x28; the new uses code 0x80 with 0x28 as first data
    // byte, which success adds.
    return Reply{static_cast<uint8_t>(oldDialect() ? 0x28 : 0x80), std::move(data)};
}

RomSim::Reply RomSim::success() const {
    std::vector<uint8_t> data;
    if (!oldDialect())
        data.push_back(0x28);
    // successExtra follows the result byte, letting tests append bytes.
    data.insert(data.end(), m_config.successExtra.begin(), m_config.successExtra.end());
    return ok(std::move(data));
}

RomSim::Reply RomSim::fail(uint8_t what) const {
    // what is the failed command code, except in serveOld's image check, which passes 0x5A.
    if (oldDialect())
        return Reply{0x29, {0x00, 0x00, 0x01, what}};
    return Reply{0x81, {what, 0x01, 0x00, 0x00}};
}

// ---------------------------------------------------------------------------------------------------------------
// The flash

bool RomSim::eraseRange(uint64_t address, uint64_t length) {
    // Under m_mutex.
    const uint64_t base = m_config.flashBase;
    // The range must lie wholly inside the flash; otherwise flash and record stay unchanged.
    // Erased bytes read 0xFF.
    if (address < base || address + length > base + m_flash.size())
        return false;
    std::fill_n(m_flash.begin() + static_cast<ptrdiff_t>(address - base), length, 0xFF);
    m_erases.push_back(RomErase{static_cast<uint32_t>(address), static_cast<uint32_t>(length)});
    return true;
}

bool RomSim::writeFlash(uint32_t address, const uint8_t* data, size_t length, uint32_t mask) {
    // Under m_mutex. NOR flash: a write only clears bits.
    const uint64_t base = m_config.flashBase;
    if (address < base || static_cast<uint64_t>(address) + length > base + m_flash.size())
        return false;
    // AND keeps cleared bits cleared: writing 0x3C over 0xF0 leaves 0x30, so data reads back only
    // after an erase.
    for (size_t i = 0; i < length; ++i)
        m_flash[address - base + i] &= data[i];
    // mask is recorded as given: 0 from the new dialect, the per-block mask from the old.
    m_writes.push_back(RomWrite{address, static_cast<uint32_t>(length), mask});
    return true;
}

bool RomSim::keyBlockValid(uint8_t cmd, const std::vector<uint8_t>& b) const {
    // 334 bytes, with a chip-specific 6-byte pattern at 264, zeros at 270-285 and 318-333; 286-317
    // hold the SHA-256 of the first 264 bytes, or zeros on MH1913B.
    if (cmd == 0x14) {
        if (b.size() != 334)
            return false;
        static const uint8_t k1902S[6] = {0x35, 0x25, 0x25, 0x00, 0xFF, 0x08};
        static const uint8_t kOther[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
        const uint8_t* cls = m_config.chip == RomChip::MH1902S ? k1902S : kOther;
        if (std::memcmp(b.data() + 264, cls, 6) != 0 || !AllZero(b.data() + 270, 16) || !AllZero(b.data() + 318, 16))
            return false;
        if (m_config.chip == RomChip::MH1913B)
            return AllZero(b.data() + 286, 32);
        uint8_t digest[32];
        SHA256(b.data(), 264, digest);
        return std::memcmp(digest, b.data() + 286, 32) == 0;
    }
    // For 0x12: 324 bytes, a fixed 24-byte head, a fixed 4-byte marker at 288 and zeros from 292
    // to the end.
    if (b.size() != 324)
        return false;
    static const uint8_t kHead[24] = {0x10, 0x80, 0x80, 0x80, 0xAD, 0x8E, 0xDB, 0x36, 0x20, 0x19, 0x08, 0x08,
                                      0x00, 0x00, 0x00, 0x02, 100,  0,    0,    0,    0,    0,    0,    0};
    static const uint8_t kTail[4] = {0x00, 0x00, 0x55, 0x55};
    return std::memcmp(b.data(), kHead, 24) == 0 && std::memcmp(b.data() + 288, kTail, 4) == 0 &&
           AllZero(b.data() + 292, 32);
}

// Runs the whole command under m_mutex; this dialect never sets the verify out-parameter.
std::optional<RomSim::Reply> RomSim::serve(uint8_t cmd, const std::vector<uint8_t>& data, std::optional<Reply>&) {
    std::lock_guard lock(m_mutex);
    switch (cmd) {
    case 0x23:
    {
        // flashId is cut or zero-padded to flashIdData bytes.
        std::vector<uint8_t> id(m_config.flashId.begin(), m_config.flashId.end());
        id.resize(m_config.flashIdData, 0);
        return Reply{0xA3, std::move(id)};
    }
    case 0x12:
    case 0x14:
        // Both codes share this case, but only the chip's own key command is accepted.
        if (cmd != KeyCommand(m_config.chip) || !keyBlockValid(cmd, data))
            return fail(cmd);
        m_key = data;
        m_keyCmd = cmd;
        return success();
    case 0x20:
        // Stored as sent; only its size is checked.
        if (data.size() != 92 && data.size() != 260)
            return fail(cmd);
        m_fileParam = data;
        return success();
    case 0x22: {
        if (data.size() != 12)
            return fail(cmd);
        // Example: start 2, count 3, unit 0x1000 erases 0x3000 bytes from flashBase + 0x2000.
        const uint32_t start = Le32(data.data()), count = Le32(data.data() + 4), unit = Le32(data.data() + 8);
        // 0xFFFFFFFF asks for the whole flash and is accepted only with this family's whole-erase
        // unit.
        if (count == 0xFFFFFFFF) {
            if (unit != WholeEraseUnit(m_config.chip) || !eraseRange(m_config.flashBase, m_flash.size()))
                return fail(cmd);
        } else if (unit == 0 || !eraseRange(m_config.flashBase + static_cast<uint64_t>(start) * unit,
                                            static_cast<uint64_t>(count) * unit)) {
            return fail(cmd);
        }
        return success();
    }
    case 0x21:
        // A 4-byte address, then 1 to 4096 bytes.
        if (data.size() < 5 || data.size() > 4 + 4096 || !writeFlash(Le32(data.data()), data.data() + 4, data.size() - 4, 0))
            return fail(cmd);
        return success();
    default:
        return fail(cmd);
    }
}

std::optional<RomSim::Reply> RomSim::serveOld(uint8_t cmd, const std::vector<uint8_t>& data,
                                              std::optional<Reply>& verify) {
    std::lock_guard lock(m_mutex);
    switch (cmd) {
    case 0x33:
        // Stored as sent; only sizes 2, 290 and 1058 are accepted.
        if (data.size() != 2 && data.size() != 290 && data.size() != 1058)
            return fail(cmd);
        m_snParam = data;
        return success();
    case 0x34: {
        if (data.size() != 297)
            return fail(cmd);
        m_fileParam = data;
        // Restarts the count so the image check sees only blocks after this parameter block.
        m_oldWritten = 0;
        // Bytes 1-32: one bit per 4-KiB page of the flash, least significant bit first.
        for (uint32_t page = 0; page < 256; ++page)
            if (data[1 + page / 8] & (1u << (page % 8)))
                if (!eraseRange(m_config.flashBase + static_cast<uint64_t>(page) * 0x1000, 0x1000))
                    return fail(cmd);
        return success();
    }
    case 0x35: {
        // Needs an accepted 0x34 first; each block is mask, address, then 1 to 256 data bytes.
        if (data.size() < 9 || data.size() > 8 + 256 || m_fileParam.size() != 297)
            return fail(cmd);
        const uint32_t mask = Le32(data.data()), address = Le32(data.data() + 4);
        const uint32_t imageAddress = Le32(m_fileParam.data() + 45), imageLength = Le32(m_fileParam.data() + 49);
        // Inside that range each 32 KiB block has its own bit, repeating every 1 MiB: 0x01008000
        // >> 15 = 513, 513 % 32 = 1, so mask 0x2. Outside it the mask must be 0.
        const uint32_t expected =
            imageAddress >= 0x01000000 && imageAddress <= 0x01100000 ? 1u << ((address >> 15) % 32) : 0;
        if (mask != expected || !writeFlash(address, data.data() + 8, data.size() - 8, mask))
            return fail(cmd);
        // Counts bytes, not distinct addresses, so a rewritten block also advances toward
        // imageLength.
        m_oldWritten += data.size() - 8;
        if (m_oldWritten >= imageLength) {
            // All of the image is there: check it against the digest of the parameter block.
            std::vector<uint8_t> image(imageLength);
            const uint64_t offset = static_cast<uint64_t>(imageAddress) - m_config.flashBase;
            // An image reaching outside the flash fails the check; its zero buffer is hashed but
            // the result is not compared.
            bool inside = imageAddress >= m_config.flashBase && offset + imageLength <= m_flash.size();
            if (inside)
                std::copy_n(m_flash.begin() + static_cast<ptrdiff_t>(offset), imageLength, image.begin());
            uint8_t digest[32];
            SHA256(image.data(), image.size(), digest);
            verify = inside && std::memcmp(digest, m_fileParam.data() + 57, 32) == 0 ? success() : fail(0x5A);
        }
        // The block's own reply is a success even when the image check fails; the verdict travels
        // in verify.
        return success();
    }
    default:
        return fail(cmd);
    }
}

}  // namespace sim
