// The secure processor's boot loader at the far end of a serial line (the master side of a pty).
//
// A thread reads request frames (02 addr L cmd1 cmd2 n data check 40, big-endian lengths), answers each with a
// reply frame (02 addr L cmd1 cmd2 status m payload check 40) and keeps what it was given: eFuse data and every
// downloaded image with the checksum it was told, so tests can prove the bytes equal the file. Fault rules make
// it drop, corrupt, delay, hold back or refuse replies; it records every request that the station sent before
// the reply of an earlier one went out (overtaken). On request its replies carry other command bytes than their
// requests', and it paces bytes at a baud rate, as a real line would.
//
// Line speed: expectBaud(rate) makes the loader check, for every byte it receives, the speed that the station
// set on the line (a pty's settings are shared by both ends). Bytes that come at another speed are garbage to
// a real loader: they are counted (wrongSpeedBytes) and otherwise ignored, so nothing is answered. Off (0) by
// default; it can be changed at any time (the reset command and the download stage may run at other rates).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// One request as the loader saw it (download sub-commands with their sequence number).
struct SpRequest {
    uint8_t address = 0;
    uint8_t cmd1 = 0;
    uint8_t cmd2 = 0;
    int sub = -1;          // download sub-command, -1 for other commands
    uint16_t seq = 0;      // download sequence number
    std::vector<uint8_t> data;
    std::vector<uint8_t> frame;   // the whole request frame as it came
};

// One image of a download session.
struct SpImage {
    uint8_t type = 0;                  // type given with the start
    uint32_t length = 0;               // length given with the start
    std::optional<uint32_t> binOffset; // bin offset set before the start (none: not sent)
    std::vector<uint8_t> bytes;        // bytes received, cut to `length` when the session ended
    uint32_t blocks = 0;               // data blocks received (retransmissions not counted)
    bool checksumGiven = false;        // a checksum was set for the image
    bool checksumOk = false;           // ... and it matched the SHA-256 of the bytes received
    bool ended = false;                // the end command closed the session
};

// What a fault rule acts on: a command (cmd1/cmd2) and, for the download command, one sub-command.
struct SpMatch {
    uint8_t cmd1 = 0;
    uint8_t cmd2 = 0;
    int sub = -1;          // -1: any sub-command
    static SpMatch any() { return SpMatch{0, 0, -2}; }   // every request
};

enum class SpFaultKind {
    Drop,          // no reply
    Status,        // reply with status `value` (and no payload)
    CorruptCheck,  // reply with a wrong check byte
    CorruptEnd,    // reply with a wrong end byte
    WrongAddress,  // reply with address + 1
    Noise,         // `value` bytes of noise (no 0x02 in it) before the reply
    Delay,         // reply after `value` milliseconds; the loader serves nothing else meanwhile (a busy loader)
    Late,          // reply after `value` milliseconds; the loader goes on serving the requests that come meanwhile
                   // (a reply held up on its way), and their replies follow it: a line keeps the order of its frames
};

struct SpFault {
    SpMatch match;
    SpFaultKind kind = SpFaultKind::Drop;
    uint32_t value = 0;
    int count = 1;         // matching requests it acts on; -1: all of them
    int skip = 0;          // matching requests to let pass first
};

class SpSim {
public:
    static constexpr uint8_t kReplyKey = 1;    // key type of an application key
    static constexpr size_t kBootInfoLen = 117;
    static constexpr size_t kKernelInfoLen = 161;

    // Serves the line on `masterFd` (not owned; keep it open until the simulator is destroyed).
    explicit SpSim(int masterFd);
    ~SpSim();
    SpSim(const SpSim&) = delete;
    SpSim& operator=(const SpSim&) = delete;

    // --- configuration (any time) ---
    // Device information: the boot loader's 117 bytes (default) or the running kernel's 161 bytes with the
    // program text at 0x43 and the serial number at 0x7F.
    void setBootInfo();
    void setKernelInfo(const std::string& program, const std::string& serial);
    void setDeviceInfo(std::vector<uint8_t> info);
    // The application key reply: type, the length field, the key bytes (the length field may lie).
    void setAppKey(std::vector<uint8_t> key, uint8_t type = kReplyKey);
    void setAppKeyReply(std::vector<uint8_t> payload);
    // The status of the connect reply (0 or e.g. 0x64).
    void setConnectStatus(uint8_t status);
    // Adds a fault rule; rules are tried in the order given.
    void addFault(const SpFault& fault);
    // Every reply carries these command bytes in place of its request's (none: the request's, the default). The
    // station does not compare them.
    void setReplyCommand(std::optional<std::array<uint8_t, 2>> cmd);
    void clearFaults();
    // Paces every byte in both directions at this rate (0: as fast as the pty goes).
    void setBaud(uint32_t baud);
    // The loader's own work on one request: a reply queued behind a late one goes out this long after the reply
    // before it (the loader answers one request after another), never in one burst with it. 20 ms by default.
    void setWorkTime(std::chrono::milliseconds work);
    // Takes bytes only while the station's line speed is `baud` (0: any speed; see the top of this file).
    void expectBaud(uint32_t baud);
    // Bytes written raw to the line (e.g. noise or a hand-made frame), at once.
    void writeRaw(const std::vector<uint8_t>& bytes);

    // --- what the loader saw and holds ---
    std::vector<SpRequest> requests() const;
    std::vector<SpImage> images() const;         // ended and unfinished sessions, in order
    std::optional<std::array<uint8_t, 256>> efuse() const;
    uint32_t formatBlocks() const;               // FAT formatting requests acknowledged
    std::vector<uint32_t> formatOffsets() const; // the offset of each
    uint32_t resetRequests() const;              // starts with the reset-to-ROM-boot type
    uint32_t badFrames() const;                  // request frames with a wrong check or end byte
    uint64_t wrongSpeedBytes() const;            // bytes ignored for a line speed other than expectBaud's
    // Requests the station did not wait for: another request of it reached the loader before their reply went
    // out, or while it is still held back. A dropped reply is owed to nobody, and so is a connect poll once the
    // reply to a later poll went out (the connect ends at the first reply; polls among themselves repeat by
    // design). Device information requests count neither way: the station sends them to learn where the line
    // stands, waits for the first reply behind every reply owed, and drops the others.
    std::vector<SpRequest> overtaken() const;
    // Waits until `n` requests were seen; false after `timeout`.
    bool waitRequests(size_t n, std::chrono::milliseconds timeout) const;

private:
    void run();
    void handle(const std::vector<uint8_t>& frame, std::chrono::steady_clock::time_point arrived);
    bool takeFrames();   // handles every complete request in m_rx; false when the loader stops
    uint8_t serve(SpRequest& req, std::vector<uint8_t>& payload);
    uint8_t serveDownload(SpRequest& req);
    void reply(const SpRequest& req, uint8_t status, const std::vector<uint8_t>& payload);
    static std::vector<uint8_t> frameOf(const SpRequest& req, uint8_t status, const std::vector<uint8_t>& payload);
    // Reads what the line holds into m_rx, waiting up to waitMs for it; false when the station's side is closed.
    bool readLine(int waitMs);
    // Records requests[index] as overtaken when the station sent anything after it before its reply goes out now;
    // `answers`: the reply is one the station can take (not spoiled).
    void checkOvertaken(size_t index, bool answers = true);
    // Whether a request after requests[index] came before its reply (m_mutex held; the bytes still in m_rx
    // only when the loader's thread asks).
    bool followedBefore(size_t index, const std::vector<uint8_t>* incoming) const;
    // Sends the late replies that are due, or that wait for the request `req` to come.
    void sendDue();
    // While a reply is held up, the reply to requests[index] goes out behind it (true); else false.
    bool queueBehindHeld(size_t index, const std::vector<uint8_t>& bytes);
    bool sleepFor(std::chrono::steady_clock::duration d);
    void send(std::vector<uint8_t> bytes);
    std::chrono::steady_clock::duration lineTime(size_t bytes) const;

    const int m_fd;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<uint8_t> m_deviceInfo;
    std::vector<uint8_t> m_keyReply;
    uint8_t m_connectStatus = 0;
    struct Rule {
        SpFault fault;
    };
    std::vector<Rule> m_faults;
    std::optional<std::array<uint8_t, 2>> m_replyCommand;
    uint32_t m_baud = 0;
    std::chrono::milliseconds m_workTime{20};
    std::vector<SpRequest> m_requests;
    std::vector<SpImage> m_images;
    bool m_sessionOpen = false;
    std::optional<uint32_t> m_pendingOffset;
    uint16_t m_blockSize = 2048;
    uint16_t m_nextSeq = 1;
    bool m_checksumMode = false;
    std::optional<std::array<uint8_t, 256>> m_efuse;
    uint32_t m_formatBlocks = 0;
    std::vector<uint32_t> m_formatOffsets;
    uint32_t m_resetRequests = 0;
    uint32_t m_badFrames = 0;
    uint32_t m_expectBaud = 0;
    uint64_t m_wrongSpeedBytes = 0;
    std::vector<SpRequest> m_overtaken;
    std::optional<size_t> m_pollAnswered;   // the last connect poll whose reply went out
    // The replies held back by Late faults and those queued behind them: when due, the bytes, the index of their
    // request.
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
        size_t index;
    };
    std::vector<Held> m_held;
    // Sends the held replies that `pick` chooses, the earliest due first.
    void sendHeld(const std::function<bool(const Held&)>& pick);
    // Only the loader's thread touches these: bytes received and not yet taken as requests, the arrival of the
    // frame in front.
    std::vector<uint8_t> m_rx;
    std::chrono::steady_clock::time_point m_frameStart{};
    std::mutex m_sendMutex;                               // one writer of the line at a time
    std::chrono::steady_clock::time_point m_lineFree{};   // when the paced line is idle again (m_sendMutex)
};

}  // namespace sim
