// An MH1903 in ROM boot that presents itself as a USB disk: a sparse image file with the identification sector at
// 0x08000000 and the data area at 0x10000000, served by a thread that polls the command sector, executes each request
// as the chip does and writes its reply packet into the sector behind the 16-byte prefix.
//
// The flash memory records every erase and every write, so tests can prove that it holds exactly the image.
// Fault controls answer a command with an error code, never answer it, answer late, answer with other data behind
// the result, or show something that is no answer (another code, a torn reply, an impossible length) in the sector
// before the real reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Mh1903DiskSim {
public:
    static constexpr uint64_t kCommandSector = 0x08000000;
    static constexpr uint64_t kDataArea = 0x10000000;
    static constexpr uint64_t kImageSize = kDataArea + 0x20000;
    static constexpr uint32_t kFlashBase = 0x01000000;
    static constexpr uint32_t kFlashSize = 0x00400000;

    struct Erase {
        uint32_t start;
        uint32_t count;
        uint32_t unit;
    };

    // Creates (or truncates) the image file at `path` and writes the identification sector: "MH1903 ROM BOOT", a NUL
    // and the eFuse stage at byte 20. `identifier` is what the connect reply carries.
    Mh1903DiskSim(std::string path, uint8_t efuseStage, std::string identifier = "MH1903");
    ~Mh1903DiskSim();
    Mh1903DiskSim(const Mh1903DiskSim&) = delete;
    Mh1903DiskSim& operator=(const Mh1903DiskSim&) = delete;

    void start();
    void stop();

    // Fault controls, per command code; `occurrence` n > 0 acts on the n-th request of that command only, 0 on all.
    void failWith(uint8_t command, uint8_t errorByte, int occurrence = 0);   // reply 0x80 with this data byte 0
    void neverAnswer(uint8_t command);
    void answerLate(uint8_t command, unsigned delayMs, int occurrence = 0);
    // A success carries these data bytes (data byte 0 is the result the host reads; the connect's identifier
    // follows it) in place of the usual ones: 0x28, and for the connect the identifier and a NUL.
    void answerWith(uint8_t command, std::vector<uint8_t> data, int occurrence = 0);
    // What the sector may show while the chip works, none of it an answer.
    enum class Interim {
        OtherCode,   // a whole frame with code 0x81 and data byte 0 = 0x28
        TornReply,   // the success reply with a broken CRC
        LongReply,   // code 0x80, 0x28 and a length field of 491: only its CRC high byte (0) lies behind the sector
    };
    // As soon as the request is taken, the sector shows `what`; the real reply follows delayMs later.
    void showFirst(uint8_t command, Interim what, unsigned delayMs, int occurrence = 0);
    // Overwrites the identification text (for refusal tests).
    void writeSector(const std::vector<uint8_t>& sector);

    // What the chip saw.
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    std::vector<Erase> erases() const;
    std::vector<uint8_t> injectedKey() const;
    std::vector<uint8_t> paramBlock() const;
    std::vector<uint8_t> commands() const;        // command codes in the order executed
    int writeFileCount() const;
    bool connected() const;
    // Replies whose request was no longer in the sector when they were written: the host moved on (cleared the
    // sector or sent another request) before the reply came.
    int repliesAfterTheHostMovedOn() const;

private:
    void run();
    bool poll();
    std::vector<uint8_t> execute(uint8_t command, const std::vector<uint8_t>& data);
    std::vector<uint8_t> replySector(const std::vector<uint8_t>& data) const;
    std::vector<uint8_t> readSector() const;
    bool waitUnlessStopped(unsigned ms);
    template <class T>
    struct Fault {
        int occurrence;
        T value;
    };
    struct Shown {
        Interim what;
        unsigned delayMs;
    };
    // The fault of `faults` for this occurrence of `command`, if any.
    template <class T>
    static const T* faultFor(const std::multimap<uint8_t, Fault<T>>& faults, uint8_t command, int occurrence);
    std::vector<uint8_t> interimSector(Interim what) const;

    const std::string m_path;
    const std::string m_identifier;
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stop = false;

    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_flash;
    std::vector<Erase> m_erases;
    std::vector<uint8_t> m_key;
    std::vector<uint8_t> m_param;
    std::vector<uint8_t> m_commands;
    int m_writeFiles = 0;
    bool m_connected = false;
    std::multimap<uint8_t, Fault<uint8_t>> m_failWith;
    std::multimap<uint8_t, Fault<unsigned>> m_late;
    std::multimap<uint8_t, Fault<std::vector<uint8_t>>> m_answerWith;
    std::multimap<uint8_t, Fault<Shown>> m_shown;
    std::map<uint8_t, bool> m_silent;
    std::map<uint8_t, int> m_seen;            // requests taken, per command
    int m_movedOn = 0;
};

} // namespace sim
