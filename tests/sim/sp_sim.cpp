/*
 * Plays the loader side of the "MH boot loader" serial download protocol on the master end of a
 * pty, for tests. A thread reads the line, cuts the bytes into frames that begin with a sync byte
 * and end with an XOR check and an end byte, serves each request against recorded state (device
 * information, the key reply, the eFuse block, downloaded images) and answers with a reply frame.
 * Test calls share that state with the thread under m_mutex, and waitRequests is woken through
 * m_changed; every write to the line goes through m_sendMutex. Fault rules can replace the status,
 * drop, delay, hold back, corrupt or misaddress a reply. Held replies wait in m_held with a due
 * time until the loop sends them, and before any reply goes out the loader records whether the
 * station already sent its next request.
 */
#include "tests/sim/sp_sim.h"

#include "tests/sim/line_speed.h"

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

constexpr uint8_t kSync = 0x02;
constexpr uint8_t kEnd = 0x40;
// A request frame is L + 6 bytes; the data block is 2052 data bytes + 8 header bytes + check +
// end, so L = 2056.
constexpr size_t kLargestRequest = 2200;   // a data block frame is 2062 bytes

// Commands of the loader.
constexpr uint8_t kConnect[2] = {0x6C, 0x0A};
constexpr uint8_t kDeviceInfo[2] = {0x6C, 0x01};
constexpr uint8_t kAppKey[2] = {0x62, 0x0D};
constexpr uint8_t kEfuse[2] = {0xA1, 0x05};
constexpr uint8_t kDownload[2] = {0xE2, 0xFA};

// Download sub-commands.
constexpr int kData = 0x00, kBlockSize = 0x01, kBinOffset = 0x02, kStart = 0x5A, kFormatFat = 0x5C,
              kChecksumStart = 0x70, kSetChecksum = 0x71, kDlEnd = 0xA5;
constexpr uint8_t kResetBoot = 0x1E;

// Status codes the loader answers with.
constexpr uint8_t kOk = 0x00, kNotAllowed = 0x02, kKeyExists = 0x10, kFormatError = 0x13, kMacFail = 0x55,
                  kDataLenError = 0x62;

bool is(const SpRequest& r, const uint8_t (&cmd)[2]) { return r.cmd1 == cmd[0] && r.cmd2 == cmd[1]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Little-endian, unlike the other fields: used only for the binary offset and the image length in
// the checksum block.
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// A sub of -2 matches every request, -1 every sub-command of the given command, any other value
// only that download sub-command.
bool matches(const SpMatch& m, const SpRequest& r) {
    if (m.sub == -2) return true;
    if (m.cmd1 != r.cmd1 || m.cmd2 != r.cmd2) return false;
    return m.sub == -1 || m.sub == r.sub;
}

// The digest length written to outLen is not needed: SHA-256 always fills the 32-byte array.
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t len) {
    std::array<uint8_t, 32> out{};
    unsigned int outLen = 0;
    EVP_Digest(data, len, out.data(), &outLen, EVP_sha256(), nullptr);
    return out;
}

}  // namespace

// The replies are set before the thread starts, so no request can be served with empty device
// information or key reply.
SpSim::SpSim(int masterFd) : m_fd(masterFd) {
    setBootInfo();
    setAppKey(std::vector<uint8_t>(256, 0));
    // Without the pipe both fds stay -1; poll ignores a negative fd, so waits then end only by
    // their timeouts.
    if (pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
}

SpSim::~SpSim() {
    m_stop = true;
    // One byte on the pipe makes any poll in the thread return at once, so join does not wait out
    // a timeout.
    if (m_wake[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] ssize_t n = write(m_wake[1], &c, 1);
    }
    m_thread.join();
    if (m_wake[0] >= 0) close(m_wake[0]);
    if (m_wake[1] >= 0) close(m_wake[1]);
}

// The text goes in at offset 4 without its terminating NUL; the rest of the kBootInfoLen bytes
// stay zero.
void SpSim::setBootInfo() {
    std::vector<uint8_t> info(kBootInfoLen, 0);
    const char text[] = "MH boot loader";
    std::memcpy(info.data() + 4, text, sizeof text - 1);
    setDeviceInfo(std::move(info));
}

void SpSim::setKernelInfo(const std::string& program, const std::string& serial) {
    std::vector<uint8_t> info(kKernelInfoLen, 0);
    // The program name gets at most 0x3C bytes (0x43 to 0x7F) and the serial number the rest of
    // the block; longer strings are cut.
    std::memcpy(info.data() + 0x43, program.data(), std::min<size_t>(program.size(), 0x7F - 0x43));
    std::memcpy(info.data() + 0x7F, serial.data(), std::min<size_t>(serial.size(), kKernelInfoLen - 0x7F));
    setDeviceInfo(std::move(info));
}

void SpSim::setDeviceInfo(std::vector<uint8_t> info) {
    std::lock_guard lock(m_mutex);
    m_deviceInfo = std::move(info);
}

void SpSim::setAppKey(std::vector<uint8_t> key, uint8_t type) {
    // Type byte, then the key length low byte first: a 256-byte key gives 00 01.
    std::vector<uint8_t> payload{type, uint8_t(key.size() & 0xFF), uint8_t(key.size() >> 8)};
    payload.insert(payload.end(), key.begin(), key.end());
    setAppKeyReply(std::move(payload));
}

void SpSim::setAppKeyReply(std::vector<uint8_t> payload) {
    std::lock_guard lock(m_mutex);
    m_keyReply = std::move(payload);
}

void SpSim::setConnectStatus(uint8_t status) {
    std::lock_guard lock(m_mutex);
    m_connectStatus = status;
}

void SpSim::addFault(const SpFault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back({fault});
}

void SpSim::setReplyCommand(std::optional<std::array<uint8_t, 2>> cmd) {
    std::lock_guard lock(m_mutex);
    m_replyCommand = cmd;
}

void SpSim::clearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

void SpSim::setBaud(uint32_t baud) {
    std::lock_guard lock(m_mutex);
    m_baud = baud;
}

void SpSim::setWorkTime(std::chrono::milliseconds work) {
    std::lock_guard lock(m_mutex);
    m_workTime = work;
}

void SpSim::expectBaud(uint32_t baud) {
    std::lock_guard lock(m_mutex);
    m_expectBaud = baud;
}

uint64_t SpSim::wrongSpeedBytes() const {
    std::lock_guard lock(m_mutex);
    return m_wrongSpeedBytes;
}

void SpSim::writeRaw(const std::vector<uint8_t>& bytes) { send(bytes); }

std::vector<SpRequest> SpSim::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<SpImage> SpSim::images() const {
    std::lock_guard lock(m_mutex);
    return m_images;
}

std::optional<std::array<uint8_t, 256>> SpSim::efuse() const {
    std::lock_guard lock(m_mutex);
    return m_efuse;
}

uint32_t SpSim::formatBlocks() const {
    std::lock_guard lock(m_mutex);
    return m_formatBlocks;
}

std::vector<uint32_t> SpSim::formatOffsets() const {
    std::lock_guard lock(m_mutex);
    return m_formatOffsets;
}

uint32_t SpSim::resetRequests() const {
    std::lock_guard lock(m_mutex);
    return m_resetRequests;
}

std::vector<SpRequest> SpSim::overtaken() const {
    std::lock_guard lock(m_mutex);
    std::vector<SpRequest> out = m_overtaken;
    // Held replies still waiting are counted too when a later request was already recorded; the
    // bytes still in m_rx are not looked at here.
    for (const Held& h : m_held)
        if (followedBefore(h.index, nullptr)) out.push_back(m_requests[h.index]);
    return out;
}

uint32_t SpSim::badFrames() const {
    std::lock_guard lock(m_mutex);
    return m_badFrames;
}

bool SpSim::waitRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

std::chrono::steady_clock::duration SpSim::lineTime(size_t bytes) const {
    // 10 bit times per byte: start, 8 data bits, stop.
    if (m_baud == 0) return {};
    // Example: an 11-byte reply at 9600 baud takes 110 * 1000000 / 9600 = 11458 microseconds.
    return std::chrono::microseconds(uint64_t(bytes) * 10 * 1000000 / m_baud);
}

bool SpSim::sleepFor(std::chrono::steady_clock::duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (m_stop) return false;
        // The cast truncates, so less than a millisecond left counts as done; each poll is capped
        // at 100 ms so m_stop is seen soon.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{m_wake[0], POLLIN, 0};
        poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
    }
}

// Returns early when the simulator stops or the write fails for good, so the bytes may go out only
// in part.
void SpSim::send(std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_sendMutex);
    size_t done = 0;
    while (done < bytes.size() && !m_stop) {
        const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{m_fd, POLLOUT, 0};
            poll(&p, 1, 10);
        } else {
            return;   // nobody on the line
        }
    }
}

// Returns false only when the station side looks closed; a poll failure other than EINTR counts as
// closed as well.
bool SpSim::readLine(int waitMs) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 2, waitMs) < 0) return errno == EINTR;
    if (m_stop) return true;
    if (fds[0].revents & POLLIN) {
        uint8_t chunk[4096];
        const ssize_t n = read(m_fd, chunk, sizeof chunk);
        if (n > 0) {
            bool wrongSpeed = false;
            {
                std::lock_guard lock(m_mutex);
                // The speed is read from the pty at the moment each chunk arrives, so a chunk is
                // kept or dropped whole.
                wrongSpeed = m_expectBaud != 0 && LineBaud(m_fd) != m_expectBaud;
                if (wrongSpeed) m_wrongSpeedBytes += uint64_t(n);   // garbage to the loader
            }
            if (!wrongSpeed) {
                // Marks when the first byte of the next frame arrived; the paced receive time of
                // handle counts from here.
                if (m_rx.empty()) m_frameStart = std::chrono::steady_clock::now();
                m_rx.insert(m_rx.end(), chunk, chunk + n);
            }
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);   // else the station side is closed
    }
    // Reached when nothing was readable: a hang-up or error reports the line closed, a timeout
    // keeps it open.
    return !(fds[0].revents & (POLLHUP | POLLERR));
}

void SpSim::run() {
    while (!m_stop) {
        int wait = 100;
        {
            std::lock_guard lock(m_mutex);
            for (const Held& h : m_held) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(h.due - std::chrono::steady_clock::now());
                // The +1 makes up for the truncated milliseconds, so the poll wakes just after the
                // earliest held reply is due.
                wait = std::min(wait, int(std::clamp<int64_t>(left.count() + 1, 0, 100)));
            }
        }
        const bool open = readLine(wait);
        if (m_stop) break;
        // Due held replies go out before new frames are handled, so they keep their place ahead of
        // later replies.
        sendDue();
        if (!open) {
            // Keeps the loop from spinning while no station holds the line.
            sleepFor(std::chrono::milliseconds(10));   // the station side is closed
            continue;
        }
        takeFrames();
    }
}

bool SpSim::takeFrames() {
    // Take every complete frame the buffer holds.
    for (;;) {
        if (m_stop) return false;
        size_t sync = 0;
        while (sync < m_rx.size() && m_rx[sync] != kSync) ++sync;
        m_rx.erase(m_rx.begin(), m_rx.begin() + long(sync));
        if (m_rx.size() < 4) return true;
        const size_t L = be16(&m_rx[2]);
        // Dropping only the sync byte lets a real frame that begins inside the bogus one still be
        // found.
        if (L < 4 || L + 6 > kLargestRequest) {   // cannot be a request: look for the next sync byte
            m_rx.erase(m_rx.begin());
            continue;
        }
        if (m_rx.size() < L + 6) return true;
        uint8_t check = 0;
        // The check is the XOR of everything from the length field through the last data byte.
        for (size_t i = 2; i <= L + 3; ++i) check ^= m_rx[i];
        // The data-length field at bytes 6 and 7 must equal L - 4; any mismatch costs one byte and
        // a rescan, counted as a bad frame.
        if (m_rx[L + 5] != kEnd || m_rx[L + 4] != check || be16(&m_rx[6]) != L - 4) {
            {
                std::lock_guard lock(m_mutex);
                ++m_badFrames;
            }
            m_rx.erase(m_rx.begin());
            continue;
        }
        std::vector<uint8_t> frame(m_rx.begin(), m_rx.begin() + long(L + 6));
        m_rx.erase(m_rx.begin(), m_rx.begin() + long(L + 6));
        // A second frame in the same buffer is taken as arriving now, once the one before it was
        // cut off.
        const auto arrived = m_frameStart;
        m_frameStart = std::chrono::steady_clock::now();
        handle(frame, arrived);
    }
}

// Tells whether the station sent a request that needs an answer before the reply to the request at
// index; incoming, when given, is the station's not yet framed bytes.
bool SpSim::followedBefore(size_t index, const std::vector<uint8_t>* incoming) const {
    const SpRequest& owed = m_requests[index];
    // The station never waits for the reply of every device information request it sent to prove the line: it
    // takes the first and drops the rest.
    if (is(owed, kDeviceInfo)) return false;
    // Repeated connect polls do not count against a poll, only requests of other kinds do.
    const bool poll = is(owed, kConnect);
    // The connect ends at the first reply: the polls before the one answered are owed no wait.
    if (poll && m_pollAnswered && *m_pollAnswered > index) return false;
    for (size_t j = index + 1; j < m_requests.size(); ++j)
        if (!(poll && is(m_requests[j], kConnect)) && !is(m_requests[j], kDeviceInfo)) return true;
    if (!incoming) return false;
    // Requests still on their way in: only whole connect polls may follow a poll, and device information requests
    // may follow anything.
    for (size_t at = 0; at < incoming->size();) {
        const std::vector<uint8_t>& in = *incoming;
        // An incomplete header or a byte that is not a sync byte is taken as another request under
        // way.
        if (at + 6 > in.size() || in[at] != kSync) return true;
        const bool info = in[at + 4] == kDeviceInfo[0] && in[at + 5] == kDeviceInfo[1];
        const bool connect = in[at + 4] == kConnect[0] && in[at + 5] == kConnect[1];
        if (!info && !(poll && connect)) return true;
        // Steps over the whole frame by its length field, even when its bytes have not all
        // arrived.
        at += be16(&in[at + 2]) + 6;
    }
    return false;
}

void SpSim::checkOvertaken(size_t index, bool answers) {
    // Pulls in bytes that wait on the line now, so a request already sent is seen before the reply
    // leaves.
    readLine(0);   // what the station sent meanwhile
    std::lock_guard lock(m_mutex);
    if (followedBefore(index, &m_rx)) m_overtaken.push_back(m_requests[index]);
    // Only a reply that really answers a poll (not a corrupted or misaddressed one) marks it as
    // answered, and a later poll never gives way to an earlier one.
    if (answers && is(m_requests[index], kConnect) && (!m_pollAnswered || *m_pollAnswered < index))
        m_pollAnswered = index;
}

void SpSim::sendHeld(const std::function<bool(const Held&)>& pick) {
    for (;;) {
        Held h;
        {
            std::lock_guard lock(m_mutex);
            auto next = m_held.end();
            for (auto it = m_held.begin(); it != m_held.end(); ++it)
                if (pick(*it) && (next == m_held.end() || it->due < next->due)) next = it;
            if (next == m_held.end()) return;
            h = std::move(*next);
            m_held.erase(next);
        }
        checkOvertaken(h.index);
        send(std::move(h.bytes));
    }
}

void SpSim::sendDue() {
    sendHeld([](const Held& h) { return h.due <= std::chrono::steady_clock::now(); });
}

bool SpSim::queueBehindHeld(size_t index, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(m_mutex);
    if (m_held.empty()) return false;
    auto last = m_held.front().due;
    for (const Held& h : m_held) last = std::max(last, h.due);
    // The loader works on it only once the replies before it went out.
    m_held.push_back({last + m_workTime, bytes, index});
    return true;
}

// Replies to one request frame; arrived is when its first byte was read, used to pace its receive
// time.
void SpSim::handle(const std::vector<uint8_t>& frame, std::chrono::steady_clock::time_point arrived) {
    SpRequest req;
    req.address = frame[1];
    req.cmd1 = frame[4];
    req.cmd2 = frame[5];
    req.data.assign(frame.begin() + 8, frame.end() - 2);
    req.frame = frame;
    // Only download frames carry a sequence number (data bytes 0 and 1) and a sub-command (data
    // byte 3).
    if (is(req, kDownload) && req.data.size() >= 4) {
        req.seq = be16(&req.data[0]);
        req.sub = req.data[3];
    }

    std::optional<SpFault> fault;
    SpRequest answer = req;   // what the reply carries of the request
    std::chrono::steady_clock::duration receiveTime;
    {
        std::lock_guard lock(m_mutex);
        for (Rule& rule : m_faults) {
            SpFault& f = rule.fault;
            // The first rule that still has uses and matches wins; its skips are spent before it
            // acts, and a negative count is never used up.
            if (f.count == 0 || !matches(f.match, req)) continue;
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            if (f.count > 0) --f.count;
            fault = f;
            break;
        }
        if (m_replyCommand) {
            answer.cmd1 = (*m_replyCommand)[0];
            answer.cmd2 = (*m_replyCommand)[1];
        }
        receiveTime = lineTime(frame.size());
    }
    // A paced line delivers the request's last byte only after its line time.
    if (receiveTime.count() > 0) {
        std::chrono::steady_clock::time_point done;
        {
            std::lock_guard lock(m_sendMutex);
            // Back-to-back requests on a paced line follow each other: each starts no earlier than
            // the line is free again.
            done = std::max(arrived, m_lineFree) + receiveTime;
            m_lineFree = done;
        }
        if (!sleepFor(done - std::chrono::steady_clock::now())) return;
    }

    uint8_t status = 0;
    std::vector<uint8_t> payload;
    size_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        if (fault && fault->kind == SpFaultKind::Status) {
            status = uint8_t(fault->value);
        } else {
            status = serve(req, payload);
        }
        // The request is logged only after it was served, so waitRequests returning means its
        // state change is visible.
        m_requests.push_back(req);
        index = m_requests.size() - 1;
    }
    m_changed.notify_all();

    if (!fault || fault->kind == SpFaultKind::Status) {
        // While replies are held back, this one waits behind them so the station gets them in
        // request order.
        if (!queueBehindHeld(index, frameOf(answer, status, payload))) {
            checkOvertaken(index);
            reply(answer, status, payload);
        }
        return;
    }
    switch (fault->kind) {
    case SpFaultKind::Drop:
        return;
    case SpFaultKind::Late: {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        auto due = now + std::chrono::milliseconds(fault->value);
        // A late reply also stays behind every reply already held, by at least the work time.
        for (const Held& h : m_held) due = std::max(due, h.due + m_workTime);   // behind the replies already held up
        m_held.push_back({due, frameOf(answer, status, payload), index});
        return;
    }
    case SpFaultKind::Delay:
        if (!sleepFor(std::chrono::milliseconds(fault->value))) return;
        checkOvertaken(index);
        reply(answer, status, payload);
        return;
    case SpFaultKind::Noise: {
        checkOvertaken(index);
        // Example: 20 bytes give A0..AF then A0..A3, before the real reply.
        std::vector<uint8_t> noise(fault->value);
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(0xA0 + i % 16);   // never the sync byte
        send(noise);
        reply(answer, status, payload);
        return;
    }
    case SpFaultKind::WrongAddress: {
        // The answers flag is false so a poll answered from the wrong address still counts as
        // unanswered.
        checkOvertaken(index, false);
        SpRequest other = answer;
        other.address = uint8_t(req.address + 1);
        reply(other, status, payload);
        return;
    }
    default:
        break;
    }
    // Corrupt frames: only this reply is spoiled.
    checkOvertaken(index, false);
    std::vector<uint8_t> out = frameOf(answer, status, payload);
    // The check byte sits just before the end byte; the end byte becomes 0x41 in place of 0x40.
    if (fault->kind == SpFaultKind::CorruptCheck) out[out.size() - 2] ^= 0xFF;
    if (fault->kind == SpFaultKind::CorruptEnd) out.back() = 0x41;
    send(out);
}

std::vector<uint8_t> SpSim::frameOf(const SpRequest& req, uint8_t status, const std::vector<uint8_t>& payload) {
    const size_t m = payload.size();
    // Example: an empty payload gives L = 5 and an 11-byte frame 02 addr 00 05 cmd1 cmd2 status 00
    // 00 check 40, the check taken over bytes 2 to 8.
    const size_t L = m + 5;
    std::vector<uint8_t> out{kSync, req.address, uint8_t(L >> 8), uint8_t(L & 0xFF), req.cmd1, req.cmd2, status,
                             uint8_t(m >> 8), uint8_t(m & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    uint8_t check = 0;
    for (size_t i = 2; i <= L + 3; ++i) check ^= out[i];
    out.push_back(check);
    out.push_back(kEnd);
    return out;
}

void SpSim::reply(const SpRequest& req, uint8_t status, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out = frameOf(req, status, payload);
    std::chrono::steady_clock::duration t;
    {
        std::lock_guard lock(m_mutex);
        t = lineTime(out.size());
    }
    // The reply leaves only after its own line time; a stop during that wait sends nothing.
    if (t.count() > 0 && !sleepFor(t)) return;
    send(std::move(out));
}

// Runs under m_mutex; returns the status and fills payload for the replies that carry data.
uint8_t SpSim::serve(SpRequest& req, std::vector<uint8_t>& payload) {
    if (is(req, kConnect)) return m_connectStatus;
    if (is(req, kDeviceInfo)) {
        payload = m_deviceInfo;
        return kOk;
    }
    if (is(req, kAppKey)) {
        // The key request must carry exactly the two bytes 04 00.
        if (req.data != std::vector<uint8_t>{0x04, 0x00}) return kFormatError;
        payload = m_keyReply;
        return kOk;
    }
    if (is(req, kEfuse)) {
        if (req.data.size() != 256) return kDataLenError;
        // A second eFuse request is refused even with the same bytes, and the first block stays.
        if (m_efuse) return kKeyExists;   // eFuses are programmed once
        std::array<uint8_t, 256> data{};
        std::copy(req.data.begin(), req.data.end(), data.begin());
        m_efuse = data;
        return kOk;
    }
    if (is(req, kDownload)) return serveDownload(req);
    return kNotAllowed;
}

uint8_t SpSim::serveDownload(SpRequest& req) {
    const std::vector<uint8_t>& d = req.data;
    // Data byte 2 must be 0x02, and the frame's address byte must equal the low byte of the
    // sequence number.
    if (d.size() < 4 || d[2] != 0x02) return kFormatError;
    if (req.address != (req.seq & 0xFF)) return kFormatError;
    static const std::pair<int, size_t> sizes[] = {{kData, 2052}, {kBlockSize, 6}, {kBinOffset, 8}, {kStart, 9},
                                                   {kFormatFat, 8}, {kChecksumStart, 4}, {kSetChecksum, 41},
                                                   {kDlEnd, 4}};
    bool known = false;
    for (const auto& [sub, size] : sizes) {
        if (sub != req.sub) continue;
        known = true;
        if (d.size() != size) return kDataLenError;
    }
    if (!known) return kNotAllowed;
    // Only data blocks and format requests may use a nonzero sequence number.
    if (req.sub != kData && req.sub != kFormatFat && req.seq != 0) return kNotAllowed;

    SpImage* image = m_sessionOpen ? &m_images.back() : nullptr;
    switch (req.sub) {
    case kBinOffset:
        // Kept until the next start request takes it into its image; a reset start leaves it in
        // place.
        m_pendingOffset = le32(&d[4]);
        return kOk;
    case kBlockSize:
        m_blockSize = be16(&d[4]);
        // Only a 2048-byte block size is acknowledged.
        return m_blockSize == 2048 ? kOk : kNotAllowed;
    case kChecksumStart:
        m_checksumMode = true;
        return kOk;
    case kStart: {
        // A start with type 0x1E opens no image; it is only counted.
        if (d[8] == kResetBoot) {
            ++m_resetRequests;
            return kOk;
        }
        SpImage img;
        img.type = d[8];
        img.length = be32(&d[4]);
        img.binOffset = m_pendingOffset;
        m_pendingOffset.reset();
        m_images.push_back(std::move(img));
        m_sessionOpen = true;
        m_nextSeq = 1;
        return kOk;
    }
    case kFormatFat:
        if (!image) return kNotAllowed;
        ++m_formatBlocks;
        m_formatOffsets.push_back(be32(&d[4]));
        return kOk;
    case kData: {
        if (!image) return kNotAllowed;
        // Right after a start m_nextSeq is 1, so seq 0 would pass as a repeat; the seq == 0 test
        // below refuses it.
        const bool again = req.seq + 1 == m_nextSeq;   // the station repeats a block whose reply it missed
        if (req.seq != m_nextSeq && !again) return kNotAllowed;
        // Example: block size 2048, seq 3 gives offset 4096; with an image length of 5000 the
        // buffer grows to 6144 bytes.
        const size_t at = size_t(req.seq - 1) * m_blockSize;
        if (req.seq == 0 || at >= image->length) return kNotAllowed;
        if (image->bytes.size() < at + 2048) image->bytes.resize(at + 2048);
        std::copy(d.begin() + 4, d.end(), image->bytes.begin() + long(at));
        if (!again) {
            ++image->blocks;
            ++m_nextSeq;
        }
        return kOk;
    }
    case kSetChecksum: {
        // The type byte and the little-endian length must match the open image; the 32 bytes after
        // them are the SHA-256 it is checked against.
        if (!image || d[4] != image->type || le32(&d[5]) != image->length) return kNotAllowed;
        image->checksumGiven = true;
        std::array<uint8_t, 32> told{};
        std::copy(d.begin() + 9, d.end(), told.begin());
        // The digest covers exactly the image length, and fails when the blocks taken do not reach
        // that length.
        image->checksumOk = image->bytes.size() >= image->length && sha256(image->bytes.data(), image->length) == told;
        return image->checksumOk ? kOk : kMacFail;
    }
    case kDlEnd:
        if (image) {
            // The last block is padded to 2048 bytes; the end request cuts the image back to its
            // stated length and closes the session.
            if (image->bytes.size() > image->length) image->bytes.resize(image->length);
            image->ended = true;
            m_sessionOpen = false;
        }
        return kOk;
    default:
        return kNotAllowed;
    }
}

}  // namespace sim
