// INI files: every read of platform/profile and of kit/ini_file, and a write into the file followed by a read of
// what was written. The names read are taken from the input (the first bytes: section and key lengths).
#include <string>

#include "kit/ini_file.h"
#include "platform/profile.h"
#include "tests/fuzz/fuzz_support.h"

namespace prof = platform::profile;

namespace {

// Whether text is well-formed UTF-8 (the station's names always are; a file that is not is read as GB18030).
bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size() || (n == 2 && c < 0xC2))
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const size_t sectionLen = in.Byte() % 16, keyLen = in.Byte() % 16;
    const uint8_t bufferSize = in.Byte();
    std::string section, key;
    for (size_t i = 0; i < sectionLen; ++i)
        section += char(in.Byte());
    for (size_t i = 0; i < keyLen; ++i)
        key += char(in.Byte());
    const std::string file = fuzz::WriteInput("settings.ini", in.Rest(), in.RestSize());

    const std::string value = prof::getString(file, section, key, "default", bufferSize);
    FUZZ_CHECK(bufferSize == 0 ? value.empty() : value.size() < bufferSize);
    prof::getInt(file, section, key, -7);
    prof::hasKey(file, section, key);
    prof::getSection(file, section);
    for (const std::string& name : prof::getSectionNames(file))
        prof::getSection(file, name);

    IniFile ini;
    FUZZ_CHECK(ini.setFile(file));
    FUZZ_CHECK(ini.readString(section, key, "").size() <= 259);
    ini.readBool(section, key, true);
    ini.readInt(section, key, 3);
    ini.readLong(section, key, 4);
    ini.readDouble(section, key, 0.5);
    ini.readStringList(section, key, {"a"});
    ini.readSection(section);

    // A write that the profile takes is read back as written, whatever the rest of the file holds. Names that are
    // not UTF-8 are left out: they make the file read as GB18030, which turns them into other names.
    if (IsUtf8(section) && IsUtf8(key) && prof::writeString(file, section, key, "written value"))
        FUZZ_CHECK(prof::getString(file, section, key, "", 260) == "written value");
    return 0;
}
