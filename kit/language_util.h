// The process-wide translator of the window texts.
//
// Texts live in INI files "./language/lang_[<prefix>_]<locale>.ini" below the
// working folder, section "String": the main dialog's controls under
// "IDD102_<control id>", texts set at run time under their English text.
// getString may be called on any thread; the other operations belong to the
// user-interface thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct LanguageInfo {
    uint16_t langId;   // Windows language identifier
    char country[16];
    char language[32];
    char locale[32];
};

// The known interface languages, searched from the first row.
extern const LanguageInfo LanguageTable[15];

// What translateDialog needs of a dialog: its direct child controls, first to
// last, and a way to set one control's text.
class TranslatableDialog {
public:
    virtual ~TranslatableDialog() = default;
    virtual std::vector<int> childControlIds() const = 0;
    virtual void setControlText(int controlId, const std::string& text) = 0;
};

class LanguageUtil {
public:
    static LanguageUtil& getInstance();

    // Chooses the file of the system's language, without prefix (creating an
    // empty one, and the folder, when it is missing; the English file is
    // used then).
    LanguageUtil();
    virtual ~LanguageUtil();

    LanguageUtil(const LanguageUtil&) = delete;
    LanguageUtil& operator=(const LanguageUtil&) = delete;

    // Country, language and locale of the user's interface language; "US",
    // "en", "en_US" for a language the table does not hold.
    static void getSystemLanguage(std::string& country, std::string& language, std::string& locale);

    // Chooses the file of locale, which must be one of the table's locales
    // exactly (else "en_US"). A missing file is created empty, with its
    // folder, and the English file of the same prefix is used instead.
    void setLanguage(std::string locale);

    // Sets each direct child's text from its "IDD102_<id>" entry; a missing or
    // empty entry leaves the control as it is.
    void translateDialog(TranslatableDialog* dlg);

    // The translation of key; key itself when the file has no such key; an
    // empty text when the key is there with an empty value.
    std::string getString(std::string key);

    // The current language file.
    std::string getLangFile() const;

    std::string m_prefix;  // file-name prefix; start-up sets "pos_vkr"

private:
    std::string readString(const std::string& key, const std::string& def, size_t size) const;
    void setLangFile(std::string path);

    mutable std::mutex m_langFileMutex;
    std::string m_langFile;  // guarded by m_langFileMutex: getString reads it on other threads
};
