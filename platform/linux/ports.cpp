#include "platform/ports.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/linux/sysfs_files.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr int kMaxCom = 9999;
constexpr int kFirstFreeCom = 3;
const char* const kEnumKey = "SYSTEM\\CurrentControlSet\\Enum\\";
const char* const kArbiterKey = "SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
const char* const kUsbFlagsKey = "SYSTEM\\CurrentControlSet\\Control\\usbflags";

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The longest prefix of s of at most maxBytes bytes that does not end inside a UTF-8 character.
std::string cutUtf8(const std::string& s, std::size_t maxBytes)
{
    if (s.size() <= maxBytes)
        return s;
    std::size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// Whether Windows would take the USB serial string into the instance ID (and our store can hold it).
bool usableSerial(const std::string& serial)
{
    if (serial.empty())
        return false;
    for (unsigned char c : serial)
        if (c <= 0x20 || c >= 0x7F || std::string_view(",\\[]=;").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// Natural order of tty names: "ttyS2" before "ttyS10".
bool ttyLess(const std::string& a, const std::string& b)
{
    auto split = [](const std::string& s) {
        std::size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])))
            --i;
        const std::string digits = s.substr(i);
        return std::make_pair(s.substr(0, i), digits.empty() || digits.size() > 9 ? -1L : std::stol(digits));
    };
    const auto pa = split(a), pb = split(b);
    if (pa != pb)
        return pa < pb;
    return a < b;
}

// ttyS<n> -> n, else -1.
int builtinIndex(const std::string& tty)
{
    if (tty.size() < 5 || tty.compare(0, 4, "ttyS") != 0 || tty.size() > 8)
        return -1;
    for (std::size_t i = 4; i < tty.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(tty[i])))
            return -1;
    return std::stoi(tty.substr(4));
}

// ---- COM name arbiter -------------------------------------------------------------------------------------

std::mutex g_arbiterLock;
// Numbers given while the registry store could not be written: state folder -> instance ID (upper) -> number.
std::map<std::string, std::map<std::string, int>> g_unsaved;
// Counts the numbers given in memory only, so that a scanner knows its last numbering may be out of date.
std::atomic<uint64_t> g_unsavedGeneration{0};

uint64_t unsavedGeneration() { return g_unsavedGeneration.load(); }

int parseComName(const std::string& name)
{
    if (name.size() < 4 || upper(name.substr(0, 3)) != "COM")
        return 0;
    int n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > kMaxCom)
            return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n >= 1 && n <= kMaxCom ? n : 0;
}

std::vector<uint8_t> readComDb()
{
    RegValue v;
    if (regQueryValue(RegRoot::LocalMachine, kArbiterKey, "ComDB", v) == ERROR_SUCCESS && v.type == REG_BINARY)
        return v.data;
    return {};
}

bool comDbHas(const std::vector<uint8_t>& db, int com)
{
    const std::size_t bit = static_cast<std::size_t>(com - 1);
    return bit / 8 < db.size() && (db[bit / 8] >> (bit % 8) & 1);
}

void comDbSet(std::vector<uint8_t>& db, int com)
{
    const std::size_t bit = static_cast<std::size_t>(com - 1);
    if (db.size() <= bit / 8)
        db.resize(std::max<std::size_t>(32, (bit / 8 + 32) / 32 * 32), 0);
    db[bit / 8] = static_cast<uint8_t>(db[bit / 8] | 1u << (bit % 8));
}

// Stores the number of an instance; false when the store cannot be written.
bool storeNumber(const std::string& instanceId, int com)
{
    std::vector<uint8_t> db = readComDb();
    comDbSet(db, com);
    const std::string name = "COM" + std::to_string(com);
    return regSetString(RegRoot::LocalMachine, kEnumKey + instanceId + "\\Device Parameters", "PortName", name) ==
               ERROR_SUCCESS &&
           regSetValue(RegRoot::LocalMachine, kArbiterKey, "ComDB", REG_BINARY, db.data(), db.size()) == ERROR_SUCCESS;
}

// The COM number of a device instance: the one it was given before, or `fixed` (a built-in port), or the lowest
// free number from 3 that no other instance holds and no port of this scan claims (`claimed`).
int comNumberFor(const std::string& instanceId, int fixed, const std::set<int>& claimed)
{
    std::lock_guard<std::mutex> lock(g_arbiterLock);
    auto& unsaved = g_unsaved[stateDirectory()];
    const std::string key = upper(instanceId);
    RegValue v;
    if (regQueryValue(RegRoot::LocalMachine, kEnumKey + instanceId + "\\Device Parameters", "PortName", v) ==
        ERROR_SUCCESS) {
        if (const int com = parseComName(v.text().value_or("")); com != 0 && (fixed == 0 || com == fixed))
            return com;
    }
    if (auto it = unsaved.find(key); it != unsaved.end())
        return it->second;

    int com = fixed;
    if (com == 0) {
        const std::vector<uint8_t> db = readComDb();
        std::set<int> taken(claimed);
        for (const auto& [id, n] : unsaved)
            taken.insert(n);
        for (int n = kFirstFreeCom; n <= kMaxCom && com == 0; ++n)
            if (!comDbHas(db, n) && taken.count(n) == 0)
                com = n;
        if (com == 0)
            return 0;
    }
    if (!storeNumber(instanceId, com)) {
        unsaved[key] = com;
        ++g_unsavedGeneration;
    }
    return com;
}

bool ignoreSerial(const std::string& vid, const std::string& pid)
{
    RegValue v;
    return regQueryValue(RegRoot::LocalMachine, kUsbFlagsKey, "IgnoreHWSerNum" + vid + pid, v) == ERROR_SUCCESS &&
           !v.data.empty() && v.data[0] == 1;
}

// ---- sysfs ------------------------------------------------------------------------------------------------

struct Found {
    PortDevice dev;
    int fixedCom = 0;  // a built-in port's own number
};

// The attribute files a record was made from, each with what it held (nullopt: it could not be read). Reading
// them all again and finding the same texts means the record would come out the same.
using Reads = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A sysfs attribute without its trailing line end, noted in `reads`; nullopt when it cannot be read.
std::optional<std::string> readAttr(const fs::path& file, Reads& reads)
{
    std::optional<std::string> value = sysfs::readAttribute(file.string());
    reads.emplace_back(file.string(), value);
    return value;
}

// The USB device (the folder with idVendor and idProduct) that holds `from`, or empty.
fs::path usbDeviceOf(fs::path from, const fs::path& sysDir)
{
    std::error_code ec;
    for (fs::path p = from; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec))
            return p;
        if (p == sysDir)
            break;
    }
    return {};
}

// "&MI_nn" for a port on an interface of a composite device (device class 00 or EF with more than one
// interface), whose interfaces Windows lists as devices of their own; empty for any other device. Without it
// the ports of a multi-port adapter would share one instance ID and so one COM number.
std::string compositeInterfaceOf(const fs::path& usb, const fs::path& device, Reads& reads)
{
    const std::string cls = upper(readAttr(usb / "bDeviceClass", reads).value_or(""));
    const std::string count = readAttr(usb / "bNumInterfaces", reads).value_or("");
    if ((cls != "00" && cls != "EF") || std::atoi(count.c_str()) <= 1)
        return {};
    for (fs::path p = device; p.has_relative_path(); p = p.parent_path()) {
        if (p.parent_path() == usb) {
            const std::string number = upper(readAttr(p / "bInterfaceNumber", reads).value_or(""));
            return number.empty() ? std::string() : "&MI_" + number;
        }
    }
    return {};
}

// The port of one entry of the tty class folder, or nullopt when it is none. Every attribute file read goes into
// `reads`.
std::optional<Found> examine(const fs::path& ttyDir, const std::string& tty, const fs::path& sysDir,
                             const fs::path& devDir, Reads& reads)
{
    std::error_code ec;
    const fs::path device = fs::canonical(ttyDir / "device", ec);
    if (ec)
        return std::nullopt;  // a virtual terminal, or a device that is leaving
    Found f;
    PortDevice& d = f.dev;
    d.ttyName = tty;
    d.devicePath = (devDir / tty).string();
    d.classGuid = PORTS_CLASS_GUID;

    if (const fs::path usb = usbDeviceOf(device, sysDir); !usb.empty()) {
        const auto vidText = readAttr(usb / "idVendor", reads);
        const auto pidText = readAttr(usb / "idProduct", reads);
        if (!vidText || !pidText)
            return std::nullopt;
        const std::string vid = upper(*vidText), pid = upper(*pidText);
        const std::string serial = readAttr(usb / "serial", reads).value_or("");
        const std::string product = readAttr(usb / "product", reads).value_or("");
        const std::string rev = upper(readAttr(usb / "bcdDevice", reads).value_or(""));
        d.location = usb.filename().string();
        const std::string vidPid = "VID_" + vid + "&PID_" + pid;
        const std::string mi = compositeInterfaceOf(usb, device, reads);
        const bool bySerial = usableSerial(serial) && !ignoreSerial(vid, pid);
        d.instanceId = "USB\\" + vidPid + mi + "\\" + (bySerial ? serial : d.location);
        if (!rev.empty())
            d.hardwareIds.push_back("USB\\" + vidPid + "&REV_" + rev + mi);
        d.hardwareIds.push_back("USB\\" + vidPid + mi);
        d.description = product.empty() ? "USB Serial Device" : product;
        return f;
    }
    if (const int index = builtinIndex(tty); index >= 0) {
        if (readAttr(ttyDir / "type", reads).value_or("") == "0")
            return std::nullopt;  // a placeholder without a UART behind it
        f.fixedCom = index + 1;
        d.instanceId = "ACPI\\PNP0501\\" + std::to_string(f.fixedCom);
        d.hardwareIds = {"ACPI\\PNP0501", "*PNP0501"};
        d.description = "Communications Port";
        return f;
    }
    d.instanceId = "ROOT\\PORTS\\" + upper(tty);
    d.hardwareIds = {"ROOT\\PORTS"};
    d.description = "Serial Port";
    return f;
}

bool readsUnchanged(const Reads& reads)
{
    return std::all_of(reads.begin(), reads.end(),
                       [](const auto& read) { return sysfs::readAttribute(read.first) == read.second; });
}

// One entry of the tty class folder as the last scan saw it.
struct EntryMemory {
    std::string name;
    ino_t inode = 0;
    std::string target;          // where the class link points
    std::optional<Found> found;  // nullopt: no port
    Reads reads;
};

}  // namespace

// What the scanner keeps between scans. It holds for one machine and one registry store: a scan under another
// sysroot or state folder, or after the store's file changed, starts afresh.
struct PortScanner::Memory {
    std::string sysroot, storePath;
    std::optional<std::string> storeText;
    sysfs::FolderListing listing;
    std::vector<EntryMemory> entries;  // in enumeration order
    // The last numbering: its input (instance ID, built-in number), the unsaved numbers it saw, its output.
    std::vector<std::pair<std::string, int>> numbered;
    uint64_t unsavedSeen = 0;
    std::vector<int> numbers;
};

PortScanner::PortScanner() : m_memory(std::make_unique<Memory>()) {}
PortScanner::~PortScanner() = default;

bool PortScanner::scan(std::vector<PortDevice>& out)
{
    out.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    Memory& memory = *m_memory;
    const std::string root = sysRoot();
    const std::string storePath = registryStorePath();
    const std::optional<std::string> storeText = sysfs::readWholeFile(storePath);
    if (memory.sysroot != root || memory.storePath != storePath || memory.storeText != storeText) {
        memory = Memory{};
        memory.sysroot = root;
        memory.storePath = storePath;
        memory.storeText = storeText;
    }

    const fs::path sysDir = fs::path(root) / "sys";
    const fs::path devDir = fs::path(root) / "dev";
    const fs::path classDir = sysDir / "class" / "tty";
    sysfs::FolderListing listing;
    if (!sysfs::listFolder(classDir.string(), listing)) {
        memory.listing = {};
        return false;
    }
    bool worked = false;
    auto examineEntry = [&](EntryMemory& e) {
        worked = true;
        e.reads.clear();
        e.found = examine(classDir / e.name, e.name, sysDir, devDir, e.reads);
    };

    if (listing == memory.listing) {
        // The same entries: only what they were read from may have changed.
        for (EntryMemory& e : memory.entries)
            if (!readsUnchanged(e.reads))
                examineEntry(e);
    } else {
        std::map<std::string, EntryMemory> known;
        for (EntryMemory& e : memory.entries)
            known.emplace(e.name, std::move(e));
        std::vector<EntryMemory> entries;
        for (const auto& [name, inode] : listing.entries) {
            EntryMemory e;
            e.name = name;
            e.inode = inode;
            e.target = sysfs::linkTarget((classDir / name).string());
            auto it = known.find(name);
            if (it != known.end() && it->second.inode == inode && it->second.target == e.target &&
                readsUnchanged(it->second.reads))
                e = std::move(it->second);
            else
                examineEntry(e);
            entries.push_back(std::move(e));
        }
        std::sort(entries.begin(), entries.end(),
                  [](const EntryMemory& a, const EntryMemory& b) { return ttyLess(a.name, b.name); });
        memory.entries = std::move(entries);
        memory.listing = std::move(listing);
    }

    std::vector<Found> found;
    for (const EntryMemory& e : memory.entries)
        if (e.found)
            found.push_back(*e.found);

    // Built-in ports claim their own numbers before any other port is given one.
    std::vector<std::pair<std::string, int>> numbered;
    for (const Found& f : found)
        numbered.emplace_back(f.dev.instanceId, f.fixedCom);
    if (numbered != memory.numbered || unsavedGeneration() != memory.unsavedSeen) {
        worked = true;
        memory.unsavedSeen = unsavedGeneration();
        std::set<int> claimed;
        for (const Found& f : found)
            if (f.fixedCom)
                claimed.insert(f.fixedCom);
        memory.numbers.clear();
        for (const Found& f : found) {
            const int com = comNumberFor(f.dev.instanceId, f.fixedCom, claimed);
            if (com != 0)
                claimed.insert(com);
            memory.numbers.push_back(com);
        }
        memory.numbered = std::move(numbered);
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        const int com = memory.numbers[i];
        if (com == 0)
            continue;
        PortDevice& d = found[i].dev;
        d.com = com;
        const std::string suffix = " (COM" + std::to_string(com) + ")";
        d.friendlyName = cutUtf8(d.description, kMaxFriendlyName - suffix.size()) + suffix;
        out.push_back(std::move(d));
    }
    // What this scan learned holds only for the store's file as it was read at the start; a change while the scan
    // worked (a number given, or another writer) makes the next scan start afresh.
    if (worked && sysfs::readWholeFile(storePath) != storeText)
        memory.storePath.clear();
    return true;
}

bool enumeratePorts(std::vector<PortDevice>& out)
{
    // Never destroyed: a listener thread may still scan while the process ends.
    static PortScanner* const scanner = new PortScanner;
    return scanner->scan(out);
}

std::string comDevicePath(int com)
{
    std::vector<PortDevice> ports;
    enumeratePorts(ports);
    for (const PortDevice& p : ports)
        if (p.com == com)
            return p.devicePath;
    return {};
}

}  // namespace platform
