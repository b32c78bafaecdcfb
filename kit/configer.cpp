/*
 * Keeps settings in an INI file through m_ini. bind reads a key into a caller's variable and
 * records a ConfigBinding of its address and kind; load re-reads the current section into m_values
 * and re-reads every binding; save writes the bindings and then the m_values texts. target is
 * untyped, so the switches in textForm, load and saveBinding each cast it back to the kind its
 * ConfigType names, and the three must agree on those kinds. setValue changes m_values and the
 * file at once, while m_savedValues, set only by save, lets the destructor skip a write when
 * nothing changed.
 */
#include "kit/configer.h"

#include <charconv>
#include <cstring>

#include "kit/string_utils.h"

namespace {

const char kListSeparator[] = ",";

// "%f" in the C locale, whatever locale the user interface has set.
std::string fixedText(double value) {
    char buf[512];
    // Six decimals in fixed form: 0.5 gives "0.500000". On a to_chars error the end pointer falls
    // back to buf, so the result is empty text.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return std::string(buf, result.ec == std::errc() ? result.ptr : buf);
}

// The text of a char buffer up to its NUL, never reading past size bytes.
std::string charsText(const ConfigBinding& binding) {
    // A size of zero or less gives empty text without touching the buffer; otherwise strnlen stops
    // at size when the buffer holds no NUL, so a full 8-byte buffer gives 8 characters.
    if (binding.size < 1) return {};
    const char* chars = static_cast<const char*>(binding.target);
    return std::string(chars, strnlen(chars, static_cast<size_t>(binding.size)));
}

// The text form of a bound variable's value, as m_values keeps it.
std::string textForm(const ConfigBinding& binding) {
    switch (binding.type) {
        // Booleans take the texts "True"/"False", which IniFile::readBool reads back; a float
        // widens to double before formatting, so 0.1f gives "0.100000".
        case CFG_BOOL: return *static_cast<const bool*>(binding.target) ? "True" : "False";
        case CFG_INT: return std::to_string(*static_cast<const int*>(binding.target));
        case CFG_LONG: return std::to_string(*static_cast<const long*>(binding.target));
        case CFG_FLOAT: return fixedText(*static_cast<const float*>(binding.target));
        case CFG_DOUBLE: return fixedText(*static_cast<const double*>(binding.target));
        case CFG_STRING:
        case CFG_CSTRING: return *static_cast<const std::string*>(binding.target);
        case CFG_CHARS: return charsText(binding);
        case CFG_STRINGLIST:
            return join(*static_cast<const std::vector<std::string>*>(binding.target), kListSeparator);
    }
    return {};
}

}  // namespace

Configer& Configer::getInstance() {
    static Configer instance;
    return instance;
}

Configer::Configer() : m_section("config") {
    // When config.ini is missing or is a folder, setFile refuses it and m_ini keeps no path, so
    // every read returns its default, every write returns false and load finds no entries.
    m_ini.setFile("config.ini");
    load();
}

Configer::~Configer() {
    // The exit-time save: after the close-time save it finds nothing new and
    // writes nothing. It never throws out of the destructor.
    try {
        // With no earlier save m_savedValues is empty and save(true) runs once; otherwise it runs
        // only when an entry was added, changed or removed after the last save.
        if (!m_savedValues || *m_savedValues != m_values) save(true);
    } catch (...) {
    }
}

// Each bind overload reads the key with the caller's default and appends a binding; binding the
// same key twice keeps both, and save writes them in bind order, so the file keeps the later
// variable's value.
void Configer::bind(const std::string& section, const std::string& key, bool* target, bool def) {
    *target = m_ini.readBool(section, key, def);
    m_bindings.push_back({section, key, target, 0, CFG_BOOL});
}

void Configer::bind(const std::string& section, const std::string& key, std::string* target,
                    const std::string& def) {
    *target = m_ini.readString(section, key, def);
    m_bindings.push_back({section, key, target, 0, CFG_CSTRING});
}

void Configer::bind(const std::string& section, const std::string& key, int* target, int def) {
    *target = m_ini.readInt(section, key, def);
    m_bindings.push_back({section, key, target, 0, CFG_INT});
}

void Configer::bind(const std::string& section, const std::string& key,
                    std::vector<std::string>* target, const std::vector<std::string>& def) {
    *target = m_ini.readStringList(section, key, def);
    m_bindings.push_back({section, key, target, 0, CFG_STRINGLIST});
}

void Configer::setValue(const std::string& key, const std::string& value) {
    // m_savedValues is left as it is, so unless a save runs first, the exit-time save writes the
    // section again.
    m_values[key] = value;
    m_ini.writeString(m_section, key, value, true);
}

void Configer::setValue(const std::string& key, int value) {
    m_values[key] = std::to_string(value);
    m_ini.writeInt(m_section, key, value, true);
}

void Configer::setValue(const std::string& key, const std::vector<std::string>& value) {
    m_values[key] = join(value, kListSeparator);
    m_ini.writeStringList(m_section, key, value, true);
}

void Configer::load() {
    // m_values is replaced, not merged: entries added by setValue that the file does not hold are
    // dropped, all of them when m_ini has no file.
    m_values = m_ini.readSection(m_section);
    for (const ConfigBinding& b : m_bindings) {
        switch (b.type) {
            case CFG_BOOL: *static_cast<bool*>(b.target) = m_ini.readBool(b.section, b.key, false); break;
            case CFG_INT: *static_cast<int*>(b.target) = m_ini.readInt(b.section, b.key, 0); break;
            case CFG_LONG: *static_cast<long*>(b.target) = m_ini.readLong(b.section, b.key, 0); break;
            case CFG_FLOAT:
                *static_cast<float*>(b.target) = static_cast<float>(m_ini.readDouble(b.section, b.key, 0.0));
                break;
            case CFG_DOUBLE: *static_cast<double*>(b.target) = m_ini.readDouble(b.section, b.key, 0.0); break;
            case CFG_STRING:
            case CFG_CSTRING: *static_cast<std::string*>(b.target) = m_ini.readString(b.section, b.key, ""); break;
            case CFG_CHARS:
                // A buffer of no bytes takes nothing; others get at most size - 1
                // bytes, cut on a character boundary, and a NUL.
                if (b.size >= 1) {
                    char* chars = static_cast<char*>(b.target);
                    std::memset(chars, 0, static_cast<size_t>(b.size));
                    utf8CopyTo(chars, static_cast<size_t>(b.size), m_ini.readString(b.section, b.key, ""));
                }
                break;
            case CFG_STRINGLIST:
                *static_cast<std::vector<std::string>*>(b.target) = m_ini.readStringList(b.section, b.key, {});
                break;
        }
    }
}

void Configer::saveBinding(const ConfigBinding& b) {
    // A key of the current section also enters m_values, whose text the
    // entries' write below leaves in the file.
    if (b.section == m_section) m_values[b.key] = textForm(b);

    switch (b.type) {
        case CFG_BOOL: m_ini.writeBool(b.section, b.key, *static_cast<const bool*>(b.target), true); break;
        case CFG_INT: m_ini.writeInt(b.section, b.key, *static_cast<const int*>(b.target), true); break;
        case CFG_LONG: m_ini.writeLong(b.section, b.key, *static_cast<const long*>(b.target), true); break;
        // The float is widened to double and writeDouble writes six significant digits, e.g. 1.5f
        // as "1.5"; for a key of the current section the "1.500000" text in m_values replaces it
        // at the end of save.
        case CFG_FLOAT: m_ini.writeDouble(b.section, b.key, *static_cast<const float*>(b.target), true); break;
        case CFG_DOUBLE: m_ini.writeDouble(b.section, b.key, *static_cast<const double*>(b.target), true); break;
        case CFG_STRING:
        case CFG_CSTRING:
        case CFG_CHARS: m_ini.writeString(b.section, b.key, textForm(b), true); break;
        case CFG_STRINGLIST:
            m_ini.writeStringList(b.section, b.key, *static_cast<const std::vector<std::string>*>(b.target), true);
            break;
    }
}

void Configer::save(bool sectionOnly) {
    if (!sectionOnly) {
        for (const ConfigBinding& b : m_bindings) saveBinding(b);
    }
    for (const auto& [key, value] : m_values) m_ini.writeString(m_section, key, value, true);
    // The snapshot the destructor compares against; it is taken whatever the writes above
    // returned.
    m_savedValues = m_values;
}
