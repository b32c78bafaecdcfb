// The ROM boot loader of a MegaHunt chip at the far end of a serial line (the master side of a pty).
//
// A thread waits for the wake-up pattern (16 x F8, 16 x 7F) and answers it with the chip's stage and 8-character
// identifier, takes the confirmation (10 x 7C), then serves request frames:
//   newer chips  02 cmd N data CRC            -> 02 code N data CRC       (success code 0x80)
//   old MH1902   01 cmd N+4 data CRC          -> AA code N+4 data CRC     (success code 0x28)
// CRC-16/CCITT-FALSE over everything before it, low byte first. It keeps a flash memory (NOR: erase sets 0xFF, a
// write can only clear bits) that records every erase and write, the injected key block and the parameter
// blocks, so tests can prove that the flash holds exactly the image. Fault rules make it corrupt, drop, refuse,
// delay or never send replies; on request it paces bytes at a baud rate, as a real line would.
//
// Requests before their reply: a station that took something else for the reply to its last request sends the
// next one while that reply is still to come. The loader records each such request (earlyRequests): a command
// frame that comes while the reply to the command frame or confirmation before it is still held back, or bytes of
// the station that wait on the line when the loader sends the reply to a command frame. The handshake's own
// repeats (a new wake-up after an unanswered attempt) are not counted.
//
// Line speed: expectBaud(rate) makes the loader check, for every byte it receives, the speed that the station
// set on the line (a pty's settings are shared by both ends). Bytes that come at another speed are garbage to
// a real chip: they are counted (wrongSpeedBytes) and otherwise ignored, so nothing is answered. Off (0) by
// default; it can be changed at any time, e.g. between the stages of a job.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// The chip families and their ROM dialects.
enum class RomChip {
    MH1902,   // old dialect: 0x33 serial-number block, 0x34 parameter block with erase map, 0x35 blocks
    MH1902S,  // key 0x14 (class bytes 35 25 25 00 FF 08), whole-flash erase unit 0
    MH1902T,  // key 0x14 (class bytes 00 00 00 00 00 08), whole-flash erase unit 0x1000
    MH1903S,  // key 0x12, whole-flash erase unit 0
    MH1903B,  // the MH1903 over a COM port: as MH1903S; key acknowledged with data byte 0 = 0x28
    MH2101C,  // key 0x12, whole-flash erase unit 0x1000
    MH1913B,  // key 0x14 (class bytes 00 00 00 00 00 08, no digest), whole-flash erase unit 0x10000
};

struct RomChipConfig {
    RomChip chip = RomChip::MH1903S;
    std::string identifier;                // 8 characters, sent behind the stage
    uint8_t stage = 0;                     // data byte 0 of the wake-up reply
    std::optional<uint8_t> confirmStage;   // data byte 0 of the confirmation reply (none: no data byte)
    uint32_t flashBase = 0x01000000;
    uint32_t flashSize = 0x100000;
    std::array<uint8_t, 3> flashId = {0xC8, 0x40, 0x15};
    uint8_t oldFlashFill = 0x5A;           // what the flash holds before anything was erased
    // Reply shapes, each one a station must take: data bytes of the wake-up reply and of the confirmation
    // (zeros behind what they carry), bytes behind the result of every success reply (the newer chips' 0x28;
    // the old dialect's success has no data of its own), and data bytes of the flash-identifier reply (its
    // three bytes, zeros behind them, or fewer).
    size_t wakeData = 9;
    size_t confirmData = 0;
    std::vector<uint8_t> successExtra;
    size_t flashIdData = 3;
};

// A configuration for a chip family: its identifier, stage 0 (not eFused), 1 MiB of flash at 0x01000000.
RomChipConfig DefaultRomConfig(RomChip chip);

// Pseudo-commands that fault rules and the request log use for the handshake and the old verification reply.
constexpr int kRomWake = 0x100;      // the wake-up pattern
constexpr int kRomConfirm = 0x101;   // the confirmation
constexpr int kRomVerify = 0x102;    // old MH1902: the verification reply after the last block
constexpr int kRomAny = -1;          // every request

struct RomRequest {
    int cmd = 0;                       // command code, or kRomWake / kRomConfirm
    std::vector<uint8_t> data;         // the payload
};

struct RomErase {
    uint32_t address = 0;
    uint32_t length = 0;
};

struct RomWrite {
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t mask = 0;                 // old MH1902: the block mask it came with
};

enum class RomFaultKind {
    Corrupt,   // reply with a wrong CRC
    Drop,      // the reply is lost (the loader did the work)
    Error,     // reply with `code` and `data` in place of the success reply (the loader did nothing)
    Late,      // reply after `delayMs` (the loader did the work at once)
    Slow,      // the loader takes `delayMs` before it does the work and replies (for the handshake: as Late)
    Never,     // from this request on the loader answers nothing at all
    Deferred,  // the reply goes out after `delayMs` while the loader goes on serving the line (it did the work)
    Held,      // the reply is held back until `heldFrames` later request frames have begun to arrive: it crosses
               // the last of them on the line (it did the work)
};

struct RomFault {
    int match = kRomAny;               // command code, a pseudo-command, or kRomAny
    RomFaultKind kind = RomFaultKind::Drop;
    uint8_t code = 0x81;               // Error: the reply code
    std::vector<uint8_t> data;         // Error: the reply data
    uint32_t delayMs = 0;              // Late, Slow
    int count = 1;                     // matching requests it acts on; -1: all of them
    int skip = 0;                      // matching requests to let pass first
    uint32_t delayToMs = 0;            // Late, Slow: above delayMs, each delay is drawn from [delayMs, delayToMs]
    int heldFrames = 1;                // Held: request frames that begin before the reply goes out
};

class RomSim {
public:
    // Serves the line on `masterFd` (not owned; keep it open until the simulator is destroyed).
    RomSim(int masterFd, RomChipConfig config);
    ~RomSim();
    RomSim(const RomSim&) = delete;
    RomSim& operator=(const RomSim&) = delete;

    // --- configuration (any time) ---
    void addFault(const RomFault& fault);
    void clearFaults();
    // Paces every byte in both directions at this rate (0: as fast as the pty goes).
    void setBaud(uint32_t baud);
    // Takes bytes only while the station's line speed is `baud` (0: any speed; see the top of this file).
    void expectBaud(uint32_t baud);
    // Called in the loader's thread with each request (a command code or a pseudo-command) as it comes in,
    // before the loader answers it: a test acts at a known point of an exchange. Null: none.
    void onRequest(std::function<void(int cmd)> hook);
    // Bytes written raw to the line at once (noise, a hand-made frame).
    void writeRaw(const std::vector<uint8_t>& bytes);
    // Fills the flash with `value` and forgets the erase and write records.
    void resetFlash(uint8_t value);

    // --- what the loader saw and holds ---
    const RomChipConfig& config() const { return m_config; }
    std::vector<RomRequest> requests() const;
    // Requests of one command, in order.
    std::vector<RomRequest> requests(int cmd) const;
    std::vector<RomErase> erases() const;
    std::vector<RomWrite> writes() const;
    // Flash bytes [address, address + length); bytes outside the flash read as empty.
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    // Whether every flash byte outside [address, address + length) still holds `fill`.
    bool flashUntouchedOutside(uint32_t address, uint32_t length, uint8_t fill) const;
    // The injected key block (empty when none), and the command that carried it.
    std::vector<uint8_t> injectedKey() const;
    int keyCommand() const;
    // The last parameter block (0x20, or 0x34 for the old dialect) and serial-number block (0x33).
    std::vector<uint8_t> fileParam() const;
    std::vector<uint8_t> snParam() const;
    // Request frames that were dropped for a wrong CRC or an impossible length.
    uint32_t badFrames() const;
    // Bytes ignored because the line ran at another speed than expectBaud asked for.
    uint64_t wrongSpeedBytes() const;
    // Waits until `n` requests were seen; false after `timeout`.
    bool waitRequests(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until `n` requests of one command (or pseudo-command) were seen; false after `timeout`.
    bool waitRequests(int cmd, size_t n, std::chrono::milliseconds timeout) const;
    // The requests (command codes, or kRomConfirm) whose reply the station did not wait for: it sent its next
    // request before that reply went out (see the top of this file).
    std::vector<int> earlyRequests() const;
    // Whether a held-back reply (Deferred, Held) is still to go out.
    bool repliesPending() const;
    // Whether the loader is done with every request frame it took (its reply went out, or its fault kept it from
    // going out) and no held-back reply is still to go out.
    bool repliesOut() const;

private:
    enum class Stage { Idle, Woken, Commands };
    struct Reply {
        uint8_t code = 0;
        std::vector<uint8_t> data;
    };

    void run();
    void onByte(uint8_t byte);
    void onFrame(const std::vector<uint8_t>& frame);
    // A reply held back by Deferred or Held; `then` goes out right behind it (the old check behind its block).
    struct Pending {
        std::chrono::steady_clock::time_point due{};   // Deferred
        int frames = 0;                                // Held: request frames still to begin
        std::vector<uint8_t> bytes;
        uint64_t request = 0;                          // the request it answers (0: not tracked)
        std::vector<uint8_t> then;
    };

    void answer(int cmd, Reply reply);
    std::optional<Reply> serve(uint8_t cmd, const std::vector<uint8_t>& data, std::optional<Reply>& verify);
    std::optional<Reply> serveOld(uint8_t cmd, const std::vector<uint8_t>& data, std::optional<Reply>& verify);
    Reply ok(std::vector<uint8_t> data = {}) const;
    // The success reply to a command (or the old check), with the configured extra bytes.
    Reply success() const;
    Reply fail(uint8_t what) const;
    bool eraseRange(uint64_t address, uint64_t length);
    bool writeFlash(uint32_t address, const uint8_t* data, size_t length, uint32_t mask);
    bool keyBlockValid(uint8_t cmd, const std::vector<uint8_t>& block) const;
    const RomFault* takeFault(int cmd);
    std::vector<uint8_t> encode(const Reply& reply) const;
    void send(const std::vector<uint8_t>& bytes);
    // Sends a reply as the fault makes it (none, dropped, replaced by an error, corrupted, late, held back);
    // false when the simulator stopped while a late reply waited. `request` is the id of the request it answers
    // and `command` that request's code (a command frame's, or a pseudo-command); `queued` tells that the reply
    // waits in m_pending.
    bool sendFaulted(std::vector<uint8_t> bytes, const std::optional<RomFault>& fault, uint64_t request,
                     int command, bool* queued = nullptr);
    // A reply to a command frame goes out now: bytes of the station that wait already came before it.
    void checkEarly(int command);
    // Bytes of the station not yet taken by the loader.
    size_t pendingInput() const;
    // Sends the held-back replies that are due; a request frame beginning (frameStart) releases Held ones.
    void releasePending(bool frameStart);
    // Milliseconds until the next Deferred reply is due (-1: none).
    int msToNextDue() const;
    bool sleepFor(std::chrono::steady_clock::duration d);
    // The delay of a Late or Slow fault (thread only).
    std::chrono::milliseconds delayOf(const RomFault& fault);
    std::chrono::steady_clock::duration lineTime(size_t bytes) const;
    bool oldDialect() const { return m_config.chip == RomChip::MH1902; }

    const int m_fd;
    const RomChipConfig m_config;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    // Receive state (thread only).
    Stage m_stage = Stage::Idle;
    std::array<uint8_t, 32> m_recent{};   // the last 32 bytes, oldest first
    size_t m_recentCount = 0;
    int m_confirmRun = 0;
    std::vector<uint8_t> m_frame;
    bool m_silent = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RomFault> m_faults;
    uint32_t m_baud = 0;
    std::vector<RomRequest> m_requests;
    std::vector<uint8_t> m_flash;
    std::vector<RomErase> m_erases;
    std::vector<RomWrite> m_writes;
    std::vector<uint8_t> m_key;
    int m_keyCmd = -1;
    std::vector<uint8_t> m_fileParam;
    std::vector<uint8_t> m_snParam;
    uint32_t m_badFrames = 0;
    uint32_t m_expectBaud = 0;
    uint64_t m_wrongSpeedBytes = 0;
    std::minstd_rand m_delayRng{14};                      // thread only
    std::vector<Pending> m_pending;                       // thread only; m_pendingCount mirrors its size
    std::atomic<size_t> m_pendingCount{0};
    uint64_t m_nextRequest = 0;                           // thread only
    uint64_t m_framesTaken = 0;                           // request frames taken (m_mutex)
    uint64_t m_framesDone = 0;                            // of them, the ones the loader is done with (m_mutex)
    uint64_t m_lastRequest = 0;                           // the latest command frame or confirmation (0: none)
    int m_lastCommand = 0;
    size_t m_chunkLeft = 0;                               // bytes of the current read not yet taken
    std::vector<int> m_early;
    std::function<void(int)> m_onRequest;                 // under m_mutex; called without it
    uint64_t m_oldWritten = 0;                            // old MH1902: image bytes written since the 0x34 block
    std::mutex m_sendMutex;                               // one writer of the line at a time
    std::chrono::steady_clock::time_point m_lineFree{};   // when the paced line is idle again (m_sendMutex)
};

}  // namespace sim
