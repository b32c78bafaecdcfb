// The process-wide settings store.
//
// Each setting is an INI key in a named section, bound to a variable of its
// owner: binding reads the key into the variable at once, and save() writes
// every bound variable back. Beside the bindings the store keeps the entries
// of its current section as texts (m_values) and writes them back to that
// section at every save. All file access goes through m_ini.
//
// Life cycle: the owner of the bound variables calls save(false) when its
// window closes; that is the save that counts. The destructor (at process
// exit) saves the entries once more, only when they changed after the last
// save, and touches no binding, so bound variables need only live until the
// close-time save. The store takes no locks: use it on one thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/ini_file.h"

enum ConfigType {
    CFG_BOOL = 0,
    CFG_INT = 1,
    CFG_LONG = 2,
    CFG_FLOAT = 3,
    CFG_DOUBLE = 4,
    CFG_STRING = 5,
    CFG_CSTRING = 6,
    CFG_CHARS = 7,
    CFG_STRINGLIST = 8,
};

struct ConfigBinding {
    std::string section;   // section of the key, as given at bind time
    std::string key;
    void* target;          // the bound variable, of the kind that type names
    int size;              // buffer size in bytes for CFG_CHARS; 0 otherwise
    ConfigType type;
};

class Configer {
public:
    // The store, built on first use: section "config" of "config.ini" in the
    // working folder when that file exists, loaded.
    static Configer& getInstance();

    Configer();
    virtual ~Configer();

    Configer(const Configer&) = delete;
    Configer& operator=(const Configer&) = delete;

    // Read section/key into *target (def when the key is missing) and bind it.
    // Nothing is written. (A CString of the window code is a std::string.)
    void bind(const std::string& section, const std::string& key, bool* target, bool def);
    void bind(const std::string& section, const std::string& key, std::string* target,
              const std::string& def);
    void bind(const std::string& section, const std::string& key, int* target, int def);
    void bind(const std::string& section, const std::string& key,
              std::vector<std::string>* target, const std::vector<std::string>& def);

    // m_values[key] := the value's text, and the value written to the current section.
    void setValue(const std::string& key, const std::string& value);
    void setValue(const std::string& key, int value);
    void setValue(const std::string& key, const std::vector<std::string>& value);

    // m_values := the current section's entries; every binding re-read from
    // its own section with its kind's fixed default (false, 0, empty).
    void load();

    // Unless sectionOnly, writes every binding (bind order), then every entry
    // of m_values (ascending key order) to the current section. Keys and
    // sections are created as needed; write failures are not reported.
    void save(bool sectionOnly);

    std::vector<ConfigBinding> m_bindings;
    std::string m_section;                      // "config" until start-up sets "Setup"
    std::map<std::string, std::string> m_values;  // entries of the current section, case-sensitive keys
    IniFile m_ini;

private:
    void saveBinding(const ConfigBinding& binding);

    // m_values as the last save wrote them; nothing before the first save.
    std::optional<std::map<std::string, std::string>> m_savedValues;
};
