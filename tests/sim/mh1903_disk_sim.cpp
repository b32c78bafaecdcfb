/*
 * Plays the chip's side of a ROM-boot exchange carried in a disk image. The host writes a request
 * packet into a fixed command sector, behind the MH1903 prefix. A background thread started by
 * start() polls that sector every 5 ms, accepts only a complete, CRC-correct request, runs it
 * against an in-memory flash and records, and writes the reply into the same sector. Tests can set
 * faults per command and per occurrence (errors, silence, delays, replacement answers, interim
 * sectors shown first), and read back what the chip received through the locked getters. m_mutex
 * guards those tables and records, while m_stopMutex and m_stopCv serve the stop flag and the
 * waits.
 */
#include "tests/sim/mh1903_disk_sim.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace sim {

namespace {

// Fifteen characters plus the terminating zero fill exactly the 16 bytes copied and compared.
constexpr char kPrefix[16] = "MH1903 ROM BOOT";

// CRC-16/CCITT-FALSE, written here for the chip's side of the line.
uint16_t crc16(const uint8_t* data, size_t len, uint16_t crc = 0xFFFF)
{
    // The crc argument lets a CRC run on over a second buffer, as write requests do for their
    // header and then their payload.
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint32_t le32(const uint8_t* p)
{
    // The top byte is widened before shifting so the shift does not overflow int; bytes 01 00 00
    // 08 give 0x08000001.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

Mh1903DiskSim::Mh1903DiskSim(std::string path, uint8_t efuseStage, std::string identifier)
    : m_path(std::move(path)), m_identifier(std::move(identifier)), m_flash(kFlashSize, 0xFF)
{
    // O_TRUNC and ftruncate give a fresh all-zero image of kImageSize bytes on every construction.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(kImageSize)) != 0)
        throw std::runtime_error("cannot create the disk image " + m_path);
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), kPrefix, 16);
    // Byte 20 is the packet's fifth byte. The packet's first byte stays 0, so poll takes this
    // sector as idle.
    sector[20] = efuseStage;
    writeSector(sector);
}

Mh1903DiskSim::~Mh1903DiskSim()
{
    stop();
    if (m_fd >= 0)
        ::close(m_fd);
}

void Mh1903DiskSim::start()
{
    // Stopping first joins any running thread, so start can be called again.
    stop();
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void Mh1903DiskSim::stop()
{
    {
        // The flag is set under the lock the waits use, so a waiter cannot miss it between
        // checking and sleeping.
        std::lock_guard lock(m_stopMutex);
        m_stop = true;
    }
    m_stopCv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void Mh1903DiskSim::failWith(uint8_t command, uint8_t errorByte, int occurrence)
{
    std::lock_guard lock(m_mutex);
    // Several faults may share a command; faultFor uses the first one, in insertion order, whose
    // occurrence matches, and occurrence 0 matches every time.
    m_failWith.insert({command, {occurrence, errorByte}});
}

void Mh1903DiskSim::neverAnswer(uint8_t command)
{
    std::lock_guard lock(m_mutex);
    // A silenced request is never counted or answered; it stays in the sector and is looked at
    // again on every poll.
    m_silent[command] = true;
}

void Mh1903DiskSim::answerLate(uint8_t command, unsigned delayMs, int occurrence)
{
    std::lock_guard lock(m_mutex);
    m_late.insert({command, {occurrence, delayMs}});
}

void Mh1903DiskSim::answerWith(uint8_t command, std::vector<uint8_t> data, int occurrence)
{
    std::lock_guard lock(m_mutex);
    m_answerWith.insert({command, {occurrence, std::move(data)}});
}

void Mh1903DiskSim::showFirst(uint8_t command, Interim what, unsigned delayMs, int occurrence)
{
    std::lock_guard lock(m_mutex);
    m_shown.insert({command, {occurrence, Shown{what, delayMs}}});
}

template <class T>
const T* Mh1903DiskSim::faultFor(const std::multimap<uint8_t, Fault<T>>& faults, uint8_t command, int occurrence)
{
    // Example: after failWith(0x22, 5, 2) then failWith(0x22, 6, 0), the first 0x22 gets 6, and so
    // does the second, because the earlier entry matches first.
    const auto [begin, end] = faults.equal_range(command);
    for (auto it = begin; it != end; ++it)
        if (it->second.occurrence == 0 || it->second.occurrence == occurrence)
            return &it->second.value;
    return nullptr;
}

int Mh1903DiskSim::repliesAfterTheHostMovedOn() const
{
    std::lock_guard lock(m_mutex);
    return m_movedOn;
}

void Mh1903DiskSim::writeSector(const std::vector<uint8_t>& sector)
{
    if (::pwrite(m_fd, sector.data(), sector.size(), static_cast<off_t>(kCommandSector)) != static_cast<ssize_t>(sector.size()))
        throw std::runtime_error("cannot write the command sector");
}

std::vector<uint8_t> Mh1903DiskSim::flash(uint32_t address, uint32_t length) const
{
    std::lock_guard lock(m_mutex);
    // The sum is taken in 64 bits so a large length cannot wrap; any range that reaches outside
    // the flash gives an empty vector.
    if (address < kFlashBase || address - kFlashBase + static_cast<uint64_t>(length) > kFlashSize)
        return {};
    const auto begin = m_flash.begin() + (address - kFlashBase);
    return {begin, begin + length};
}

std::vector<Mh1903DiskSim::Erase> Mh1903DiskSim::erases() const
{
    std::lock_guard lock(m_mutex);
    return m_erases;
}

std::vector<uint8_t> Mh1903DiskSim::injectedKey() const
{
    std::lock_guard lock(m_mutex);
    return m_key;
}

std::vector<uint8_t> Mh1903DiskSim::paramBlock() const
{
    std::lock_guard lock(m_mutex);
    return m_param;
}

std::vector<uint8_t> Mh1903DiskSim::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

int Mh1903DiskSim::writeFileCount() const
{
    std::lock_guard lock(m_mutex);
    return m_writeFiles;
}

bool Mh1903DiskSim::connected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

void Mh1903DiskSim::run()
{
    std::unique_lock lock(m_stopMutex);
    // The stop lock is released during poll, so stop() can set the flag while a request is being
    // handled.
    while (!m_stop) {
        lock.unlock();
        poll();
        lock.lock();
        m_stopCv.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_stop; });
    }
}

// Looks at the command sector once; executes a complete request found there. Returns whether it did.
bool Mh1903DiskSim::poll()
{
    uint8_t sector[512];
    if (::pread(m_fd, sector, sizeof sector, static_cast<off_t>(kCommandSector)) != static_cast<ssize_t>(sizeof sector))
        return false;
    const uint8_t* packet = sector + 16;
    // Byte 0 marks a packet and byte 1 is the command; 0x80 is what replySector writes there.
    if (packet[0] != 0x02 || packet[1] == 0x80)
        return false;   // idle (cleared) or our own reply still waiting to be taken
    // A request sector is the prefix, the packet and zeros to the sector's end; anything else is not taken (a torn
    // write is looked at again on the next poll).
    if (std::memcmp(sector, kPrefix, 16) != 0)
        return false;
    const auto zeroFrom = [](const uint8_t* begin, const uint8_t* end) {
        return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
    };
    const uint8_t command = packet[1];
    // The length is little-endian.
    const uint16_t length = static_cast<uint16_t>(packet[2] | (packet[3] << 8));
    std::vector<uint8_t> data;
    uint16_t crcGiven = 0;
    uint16_t crcWant = 0;
    if (command == 0x21) {
        // Header and CRC in the command sector, the payload in the data area: whole sectors, the last one padded
        // with the packet's two CRC bytes (as far as they fit) and then zeros.
        if (length < 4 || length > 4 + 32768 || !zeroFrom(packet + 6, sector + sizeof sector))
            return false;
        // The data area is read in whole sectors: length 1000 reads 1024 bytes, where bytes
        // 1000–1001 must be the CRC and the rest zeros.
        const size_t whole = (static_cast<size_t>(length) + 511) / 512 * 512;
        std::vector<uint8_t> area(whole);
        if (::pread(m_fd, area.data(), whole, static_cast<off_t>(kDataArea)) != static_cast<ssize_t>(whole))
            return false;
        data.assign(area.begin(), area.begin() + length);
        crcGiven = static_cast<uint16_t>(packet[4] | (packet[5] << 8));
        // The CRC runs over the four header bytes and continues over the payload.
        crcWant = crc16(data.data(), data.size(), crc16(packet, 4));
        const uint8_t crcBytes[2] = {static_cast<uint8_t>(crcWant), static_cast<uint8_t>(crcWant >> 8)};
        // When fewer than two bytes are left in the last sector only part of the CRC is checked:
        // length 1023 checks the low byte only, and length 1024 checks none there.
        const size_t pad = std::min<size_t>(2, whole - length);
        if (std::memcmp(area.data() + length, crcBytes, pad) != 0 || !zeroFrom(area.data() + length + pad, area.data() + whole))
            return false;
    } else {
        // 490 is the most that fits: 16 prefix + 4 header + 490 data + 2 CRC = 512.
        if (length > 490 || !zeroFrom(packet + 6 + length, sector + sizeof sector))
            return false;
        data.assign(packet + 4, packet + 4 + length);
        // The CRC follows the data, low byte first.
        crcGiven = static_cast<uint16_t>(packet[4 + length] | (packet[5 + length] << 8));
        crcWant = crc16(packet, 4 + length);
    }
    if (crcGiven != crcWant)
        return false;   // torn or damaged: look again on the next poll

    unsigned delay = 0;
    std::vector<uint8_t> shown;
    {
        std::lock_guard lock(m_mutex);
        if (m_silent.count(command))
            return false;
        // Occurrences count accepted requests per command from 1; silenced ones are never counted.
        const int occurrence = ++m_seen[command];
        if (const unsigned* late = faultFor(m_late, command, occurrence))
            delay = *late;
        // An interim sector's delay replaces any delay from answerLate.
        if (const Shown* s = faultFor(m_shown, command, occurrence)) {
            delay = s->delayMs;
            shown = interimSector(s->what);
        }
    }
    // What the host wrote and now waits on: when the sector holds anything else as the reply is written, the host
    // has moved on without the reply.
    std::vector<uint8_t> expected(sector, sector + sizeof sector);
    if (!shown.empty()) {
        // The interim sector is written before the delay, so the host can read it while the chip
        // is still "working".
        writeSector(shown);
        expected = shown;
    }
    // If stop comes during the delay, the request is neither executed nor answered.
    if (delay && !waitUnlessStopped(delay))
        return false;
    const std::vector<uint8_t> reply = replySector(execute(command, data));
    // The sector is compared just before the reply is written; any change means the host gave up
    // waiting, and that reply is counted.
    const bool movedOn = readSector() != expected;
    writeSector(reply);
    std::lock_guard lock(m_mutex);
    m_movedOn += movedOn;
    return true;
}

std::vector<uint8_t> Mh1903DiskSim::interimSector(Interim what) const
{
    switch (what) {
    case Interim::OtherCode: {
        // A valid single-byte reply whose code byte is changed to 0x81, with the CRC recomputed,
        // so only the code differs.
        auto sector = replySector({0x28});
        sector[17] = 0x81;
        const uint16_t crc = crc16(sector.data() + 16, 5);
        sector[21] = static_cast<uint8_t>(crc);
        sector[22] = static_cast<uint8_t>(crc >> 8);
        return sector;
    }
    case Interim::TornReply: {
        auto sector = replySector({0x28});
        // With one data byte, sector[21] is the CRC's low byte; flipping it makes the CRC fail.
        sector[21] ^= 0xFF;
        return sector;
    }
    case Interim::LongReply:
        break;
    }
    // 491 data bytes, 0x28 first: the CRC's low byte is the sector's last byte, its high byte would be the first
    // byte behind the sector. Two filler bytes are chosen so that this high byte is 0, as a zeroed buffer behind
    // the sector reads: only the length tells that this is no reply.
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), kPrefix, 16);
    uint8_t* packet = sector.data() + 16;
    packet[0] = 0x02;
    packet[1] = 0x80;
    // 16 prefix + 4 header + 491 data = 511 bytes, so only the CRC's low byte fits in the sector.
    packet[2] = static_cast<uint8_t>(491);
    packet[3] = static_cast<uint8_t>(491 >> 8);
    packet[4] = 0x28;
    for (int i = 5; i < 4 + 491; ++i)
        packet[i] = 0x5A;
    // Tries at most 65536 filler pairs and stops at the first whose CRC has a zero high byte.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            packet[5] = static_cast<uint8_t>(a);
            packet[6] = static_cast<uint8_t>(b);
            const uint16_t crc = crc16(packet, 4 + 491);
            if ((crc >> 8) == 0) {
                packet[4 + 491] = static_cast<uint8_t>(crc);
                return sector;
            }
        }
    throw std::logic_error("no filler gives the long reply a CRC that ends behind the sector in 0");
}

bool Mh1903DiskSim::waitUnlessStopped(unsigned ms)
{
    std::unique_lock lock(m_stopMutex);
    // True when the time ran out, false when stop came first.
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

std::vector<uint8_t> Mh1903DiskSim::readSector() const
{
    std::vector<uint8_t> sector(512);
    // A short read gives an empty vector, which never equals the expected sector, so poll counts
    // it as the host having moved on.
    if (::pread(m_fd, sector.data(), sector.size(), static_cast<off_t>(kCommandSector)) != static_cast<ssize_t>(sector.size()))
        return {};
    return sector;
}

std::vector<uint8_t> Mh1903DiskSim::execute(uint8_t command, const std::vector<uint8_t>& data)
{
    // Success replies start with 0x28; handled commands may add to it.
    std::vector<uint8_t> reply{0x28};
    std::lock_guard lock(m_mutex);
    // The command is recorded even when a fault then makes it fail.
    m_commands.push_back(command);
    // An injected failure returns the error byte and three fixed bytes, without changing any
    // state; the occurrence is the one poll just counted.
    if (const uint8_t* code = faultFor(m_failWith, command, m_seen[command]))
        return {*code, 0x11, 0x22, 0x33};
    // A replacement answer changes only the reply bytes; the command's effect on state still
    // happens below. Unknown commands ignore it.
    const std::vector<uint8_t>* answer = faultFor(m_answerWith, command, m_seen[command]);
    switch (command) {
    case 0x30:
        m_connected = true;
        reply.insert(reply.end(), m_identifier.begin(), m_identifier.end());
        reply.push_back(0);
        break;
    case 0x12:
        m_key = data;
        break;
    case 0x20:
        m_param = data;
        break;
    case 0x22:
        if (data.size() >= 12) {
            const Erase e{le32(&data[0]), le32(&data[4]), le32(&data[8])};
            m_erases.push_back(e);
            // A count of all ones with unit 0 erases the whole flash.
            if (e.count == 0xFFFFFFFF && e.unit == 0) {
                std::fill(m_flash.begin(), m_flash.end(), 0xFF);
            } else {
                // Otherwise count × unit bytes from start are erased, clamped to the flash size:
                // start 0, count 2, unit 4096 fills bytes 0–8191.
                const uint64_t end = std::min<uint64_t>(kFlashSize, static_cast<uint64_t>(e.start) + uint64_t(e.count) * e.unit);
                std::fill(m_flash.begin() + e.start, m_flash.begin() + static_cast<ptrdiff_t>(end), 0xFF);
            }
        }
        break;
    case 0x21: {
        // Counted even when the address is then refused.
        ++m_writeFiles;
        const uint32_t address = le32(data.data());
        const size_t n = data.size() - 4;
        // Example: address kFlashBase + kFlashSize − 2 with 4 bytes reaches past the flash and
        // gets 0x07 with nothing written.
        if (address < kFlashBase || address - kFlashBase + n > kFlashSize)
            return {0x07, 0, 0, 0};
        // Flash programming only clears bits.
        for (size_t i = 0; i < n; ++i)
            m_flash[address - kFlashBase + i] &= data[4 + i];
        break;
    }
    default:
        // Any command not handled above gets error 0x01.
        return {0x01, 0, 0, 0};
    }
    return answer ? *answer : reply;
}

std::vector<uint8_t> Mh1903DiskSim::replySector(const std::vector<uint8_t>& data) const
{
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), kPrefix, 16);
    uint8_t* packet = sector.data() + 16;
    packet[0] = 0x02;
    packet[1] = 0x80;
    // The length is stored little-endian, and the CRC covers the four header bytes and the data.
    packet[2] = static_cast<uint8_t>(data.size());
    packet[3] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), packet + 4);
    const uint16_t crc = crc16(packet, 4 + data.size());
    packet[4 + data.size()] = static_cast<uint8_t>(crc);
    packet[5 + data.size()] = static_cast<uint8_t>(crc >> 8);
    return sector;
}

} // namespace sim
