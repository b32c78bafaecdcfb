// Private-profile (INI) files with the semantics of the Windows functions
// GetPrivateProfileString / ...Int / ...Section / ...SectionNames and WritePrivateProfileString.
// Every INI file of the system (settings, scatter files, language files, INF files, the
// registry store) is read and written through these functions.
//
// Reading
// - Section and key names are compared without regard to ASCII case; blanks (space, tab)
//   around names and values are trimmed.
// - The first matching section and, inside it, the first matching key win.
// - A value in one pair of matching quotes ("..." or '...') is returned without them.
// - Lines whose first non-blank character is ';' are comments; lines before the first
//   section header belong to no section.
// - CR LF and LF line ends are both read; a UTF-8 byte-order mark at the start is skipped.
// - A file that is not valid UTF-8 was written on a Windows station in its code page: it is read as
//   GB18030 (platform/text_decode), and a write rewrites the whole file as UTF-8.
// - Results are cut to the caller's buffer size as the Windows functions do (at most
//   size - 1 bytes), but never inside a UTF-8 character.
//
// Writing
// - writeString creates the file, the section (appended at the end) and the key (after the
//   last entry of the section) as needed, or replaces the value of the first matching key.
//   Every other line of the file stays byte for byte as it was; new lines take the file's
//   line-end style (CR LF for a new file or a file without line ends).
// - A write replaces the file atomically (temporary file in the same folder, then rename), so
//   a crash leaves either the old or the new file; writes in this process are serialised.
// - Names or values that would break the file's structure (a line end, a NUL, a key with
//   '=' or starting with '[' or ';', a section with ']', an empty name) are refused.
// - On failure the functions return false and leave errno set.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform::profile {

// GetPrivateProfileString: the value of section/key, or def when the file, the section or the
// key is missing; at most size - 1 bytes (size 0 gives an empty text).
std::string getString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& def, std::size_t size);

// GetPrivateProfileInt: the value's leading decimal number (leading blanks skipped, optional
// '-', digits up to the first other character, 0 when there are none); def when the key is missing.
int getInt(const std::string& file, const std::string& section, const std::string& key, int def);

// GetPrivateProfileSection: the entries of the first matching section, in file order, each as
// "key=value" with key and value trimmed (quotes kept), or as the trimmed line when it has no
// '='. Comments and blank lines are left out. An empty list when the section is missing.
std::vector<std::string> getSection(const std::string& file, const std::string& section);

// GetPrivateProfileSectionNames: the names of all sections in file order (duplicates kept).
std::vector<std::string> getSectionNames(const std::string& file);

// True when the file holds section/key (the test that a probe default makes).
bool hasKey(const std::string& file, const std::string& section, const std::string& key);

// WritePrivateProfileString with a value: creates file, section and key as needed.
bool writeString(const std::string& file, const std::string& section, const std::string& key,
                 const std::string& value);

// Appends an empty section header when the file has no section of that name (creating the
// file when needed). True when the section exists afterwards.
bool createSection(const std::string& file, const std::string& section);

// WritePrivateProfileString with no value: removes every line of the key from the first
// matching section. True also when there was nothing to remove.
bool deleteKey(const std::string& file, const std::string& section, const std::string& key);

}  // namespace platform::profile
