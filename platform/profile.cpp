/*
 * Reads and edits INI-style profile files line by line, keeping each line's text and line end so
 * that a rewrite changes only the lines it touches. Every call loads the whole file into a
 * Document: the text is converted to UTF-8, a leading BOM is remembered, and the first line end
 * found sets the style for added lines. Sections and keys are found by trimmed names compared
 * without regard to ASCII case, and the first section of a name is the only one searched. Writes
 * take one process-wide mutex, edit the document, serialize it and replace the file through a
 * temporary file renamed over it.
 */
#include "platform/profile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_decode.h"

namespace platform::profile {

namespace {

// UTF-8 byte order mark; load strips it and records it in Document::bom, so serialize writes it
// back.
constexpr char kBom[] = "\xEF\xBB\xBF";

struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\r\n", "\n", or empty for a last line without one
};

// Other is a non-blank line with no '=' that is neither a comment nor a header; getSection lists
// it by name, and writeString places new keys after it as after an entry.
enum class Kind { Blank, Comment, Section, Entry, Other };

struct Parsed {
    Kind kind = Kind::Blank;
    std::string name;   // section name or key, trimmed
    std::string value;  // entry value, trimmed
    // Points past the '=' and the blanks after it: for "Port = 3" it is 7. writeString keeps the
    // text before it, so the key's spelling and spacing survive a rewrite.
    std::size_t valueStart = 0;  // offset of the value in the line's text
};

struct Document {
    bool bom = false;
    std::vector<Line> lines;
    // Kept when the file has no line end at all, for example when it is empty or missing.
    std::string eol = "\r\n";  // style for lines that a write adds
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimBlanks(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z fold to lower case; every other byte must match exactly.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

Parsed parseLine(const std::string& text) {
    Parsed p;
    std::size_t b = 0;
    while (b < text.size() && isBlank(text[b])) ++b;
    if (b == text.size()) return p;
    if (text[b] == ';') {
        p.kind = Kind::Comment;
        return p;
    }
    // A header without ']' takes the rest of the line as its name ("[Main" gives "Main"); text
    // after ']' is ignored.
    if (text[b] == '[') {
        p.kind = Kind::Section;
        std::size_t close = text.find(']', b + 1);
        p.name = trimBlanks(text.substr(b + 1, close == std::string::npos ? std::string::npos : close - b - 1));
        return p;
    }
    std::size_t eq = text.find('=', b);
    if (eq == std::string::npos) {
        p.kind = Kind::Other;
        p.name = trimBlanks(text);
        return p;
    }
    p.kind = Kind::Entry;
    p.name = trimBlanks(text.substr(0, eq));
    std::size_t v = eq + 1;
    while (v < text.size() && isBlank(text[v])) ++v;
    p.valueStart = v;
    p.value = trimBlanks(text.substr(v));
    return p;
}

// Reads the file into doc. A missing file gives an empty document; false (errno set) when the
// file exists but cannot be read.
bool load(const std::string& file, Document& doc) {
    doc = Document{};
    if (file.empty()) {
        errno = ENOENT;
        return false;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file, or a path through a non-directory, counts as an empty document; any other
    // open error returns false with open's errno.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A file from a Windows station may be in its code page (GB18030): read and rewrite it as UTF-8.
    data = fileTextToUtf8(data);

    std::size_t pos = 0;
    // Checked after the conversion, on the UTF-8 text.
    if (data.compare(0, 3, kBom) == 0) {
        doc.bom = true;
        pos = 3;
    }
    bool styleKnown = false;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        Line line;
        if (nl == std::string::npos) {
            line.text = data.substr(pos);
            pos = data.size();
        } else {
            std::size_t end = nl;
            // Only a CR directly before the LF belongs to the line end; a CR elsewhere stays in
            // the text.
            if (end > pos && data[end - 1] == '\r') --end;
            line.text = data.substr(pos, end - pos);
            line.eol = data.substr(end, nl + 1 - end);
            pos = nl + 1;
            // The first line end found becomes the style for lines a write adds.
            if (!styleKnown) {
                doc.eol = line.eol;
                styleKnown = true;
            }
        }
        doc.lines.push_back(std::move(line));
    }
    return true;
}

bool loadForRead(const std::string& file, Document& doc) {
    // Restores the caller's errno, so a read of a missing or unreadable file leaves errno as it
    // was.
    int saved = errno;
    bool ok = load(file, doc);
    errno = saved;
    return ok;
}

// Index of the header of the first section named name, or npos.
std::size_t findSection(const Document& doc, const std::string& name) {
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        Parsed p = parseLine(doc.lines[i].text);
        if (p.kind == Kind::Section && sameName(p.name, name)) return i;
    }
    return std::string::npos;
}

// One past the last line of the section whose header is at index header.
std::size_t sectionEnd(const Document& doc, std::size_t header) {
    // A section runs until the next line that parses as a header, or the end of the document.
    std::size_t i = header + 1;
    while (i < doc.lines.size() && parseLine(doc.lines[i].text).kind != Kind::Section) ++i;
    return i;
}

// Index of the first entry of key in the first section named section, or npos.
std::size_t findKey(const Document& doc, const std::string& section, const std::string& key, Parsed* out = nullptr) {
    // Only the first section of this name is searched, and only its first matching entry is
    // returned.
    std::size_t header = findSection(doc, trimBlanks(section));
    if (header == std::string::npos) return std::string::npos;
    std::size_t end = sectionEnd(doc, header);
    std::string name = trimBlanks(key);
    for (std::size_t i = header + 1; i < end; ++i) {
        Parsed p = parseLine(doc.lines[i].text);
        if (p.kind == Kind::Entry && sameName(p.name, name)) {
            if (out) *out = p;
            return i;
        }
    }
    return std::string::npos;
}

std::string unquote(const std::string& v) {
    // One pair of quotes is stripped only when both ends hold the same quote character; "a' is
    // left whole.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// At most size - 1 bytes, never inside a UTF-8 character.
std::string cutToBuffer(const std::string& s, std::size_t size) {
    if (size == 0) return {};
    std::size_t max = size - 1;
    if (s.size() <= max) return s;
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    std::size_t cut = max;
    while (cut > 0 && max - cut < 3 && continuation(cut)) --cut;
    return s.substr(0, continuation(cut) ? max : cut);
}

// The explicit length keeps the NUL in the set; NUL counts as a line break too.
bool hasLineBreak(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool validSection(const std::string& section) {
    std::string s = trimBlanks(section);
    // A ']' would end the header early when the line is read back.
    return !s.empty() && !hasLineBreak(s) && s.find(']') == std::string::npos;
}

bool validKey(const std::string& key) {
    std::string k = trimBlanks(key);
    // An '=' would split the key, and a leading '[' or ';' would read back as a header or comment.
    return !k.empty() && !hasLineBreak(k) && k.find('=') == std::string::npos && k.front() != '[' && k.front() != ';';
}

std::string serialize(const Document& doc) {
    std::string out;
    if (doc.bom) out += kBom;
    for (const Line& l : doc.lines) {
        out += l.text;
        out += l.eol;
    }
    return out;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces file with data: a temporary file beside it, flushed, then renamed over it.
bool replaceFile(const std::string& file, const std::string& data) {
    std::string target = file;
    struct stat st {};
    // For a symbolic link, the file it resolves to is replaced, so the link stays; if realpath
    // fails, the link itself is replaced.
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(file.c_str(), nullptr);
        if (real) {
            target = real;
            std::free(real);
        }
    }
    // When the target exists, its mode and owner are copied to the new file.
    bool existed = ::stat(target.c_str(), &st) == 0;

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // Names are unique by process id and counter; O_EXCL retries only on EEXIST, up to 100 times,
    // and any other error fails at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    if (existed) {
        (void)::fchmod(fd, st.st_mode & 07777);
        // A failed fchown is ignored: the file then belongs to the writing process.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* keep our own ownership */ }
    }
    // fsync before rename, so the new content is on disk before it takes the old name.
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    // Saved because close or unlink may change errno.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    // On any failure, the temporary file is removed and the first error is left in errno.
    if (!ok) {
        ::unlink(temp.c_str());
        errno = err;
    }
    return ok;
}

std::mutex& writeMutex() {
    // One mutex for all files: writes from this process run one at a time.
    static std::mutex m;
    return m;
}

// Gives the line at index i a line end before a line is added behind it.
void endLine(Document& doc, std::size_t i) {
    // A last line without a line end would otherwise run into the line added after it.
    if (i < doc.lines.size() && doc.lines[i].eol.empty()) doc.lines[i].eol = doc.eol;
}

}  // namespace

std::string getString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& def, std::size_t size) {
    Document doc;
    Parsed p;
    // A missing file or key gives the default, cut to size like a found value.
    if (!loadForRead(file, doc) || findKey(doc, section, key, &p) == std::string::npos) return cutToBuffer(def, size);
    return cutToBuffer(unquote(p.value), size);
}

int getInt(const std::string& file, const std::string& section, const std::string& key, int def) {
    Document doc;
    Parsed p;
    if (!loadForRead(file, doc) || findKey(doc, section, key, &p) == std::string::npos) return def;
    std::string v = unquote(p.value);
    if (v.empty()) return def;
    std::size_t i = 0;
    while (i < v.size() && isBlank(v[i])) ++i;
    // Only '-' is accepted as a sign; parsing stops at the first non-digit, so "12abc" gives 12
    // and "abc" or "+5" give 0, not def.
    bool negative = i < v.size() && v[i] == '-';
    if (negative) ++i;
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        // Capped at INT_MAX + 1 while reading, so no overflow: "-99999999999" gives INT_MIN and
        // "99999999999" gives INT_MAX.
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(n);
}

std::vector<std::string> getSection(const std::string& file, const std::string& section) {
    std::vector<std::string> entries;
    Document doc;
    if (!loadForRead(file, doc)) return entries;
    std::size_t header = findSection(doc, trimBlanks(section));
    if (header == std::string::npos) return entries;
    std::size_t end = sectionEnd(doc, header);
    for (std::size_t i = header + 1; i < end; ++i) {
        Parsed p = parseLine(doc.lines[i].text);
        // Entries come back as trimmed "name=value" with quotes kept; comments and blank lines are
        // skipped.
        if (p.kind == Kind::Entry) entries.push_back(p.name + "=" + p.value);
        else if (p.kind == Kind::Other) entries.push_back(p.name);
    }
    return entries;
}

std::vector<std::string> getSectionNames(const std::string& file) {
    std::vector<std::string> names;
    Document doc;
    if (!loadForRead(file, doc)) return names;
    for (const Line& l : doc.lines) {
        Parsed p = parseLine(l.text);
        // Every header is listed in file order, duplicates included.
        if (p.kind == Kind::Section) names.push_back(p.name);
    }
    return names;
}

bool hasKey(const std::string& file, const std::string& section, const std::string& key) {
    Document doc;
    return loadForRead(file, doc) && findKey(doc, section, key) != std::string::npos;
}

bool writeString(const std::string& file, const std::string& section, const std::string& key,
                 const std::string& value) {
    // Invalid input is rejected with EINVAL before the lock is taken or the file is read.
    if (file.empty() || !validSection(section) || !validKey(key) || hasLineBreak(value)) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard lock(writeMutex());
    Document doc;
    // Unlike reads, a failed load aborts the write and keeps load's errno.
    if (!load(file, doc)) return false;

    const std::string name = trimBlanks(key);
    Parsed p;
    std::size_t at = findKey(doc, section, name, &p);
    if (at != std::string::npos) {
        Line& line = doc.lines[at];
        // Everything after valueStart is replaced, trailing text included; the value is written as
        // given, neither trimmed nor quoted.
        line.text = line.text.substr(0, p.valueStart) + value;
    } else {
        std::size_t header = findSection(doc, trimBlanks(section));
        if (header == std::string::npos) {
            doc.lines.push_back({"[" + trimBlanks(section) + "]", doc.eol});
            // Ends the line that was last before the header; when the document was empty, the
            // index wraps around and endLine does nothing.
            endLine(doc, doc.lines.size() - 2);
            doc.lines.push_back({name + "=" + value, doc.eol});
        } else {
            // Behind the section's last entry (or its header), before trailing blank lines and
            // comments.
            std::size_t end = sectionEnd(doc, header);
            std::size_t last = header;
            for (std::size_t i = header + 1; i < end; ++i) {
                Kind k = parseLine(doc.lines[i].text).kind;
                // The new entry goes after the last Entry or Other line, so trailing blank lines
                // and comments stay at the section's end.
                if (k == Kind::Entry || k == Kind::Other) last = i;
            }
            endLine(doc, last);
            doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(last + 1), Line{name + "=" + value, doc.eol});
        }
    }
    return replaceFile(file, serialize(doc));
}

bool createSection(const std::string& file, const std::string& section) {
    if (file.empty() || !validSection(section)) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard lock(writeMutex());
    Document doc;
    if (!load(file, doc)) return false;
    // An existing section is success without a write.
    if (findSection(doc, trimBlanks(section)) != std::string::npos) return true;
    if (!doc.lines.empty()) endLine(doc, doc.lines.size() - 1);
    doc.lines.push_back({"[" + trimBlanks(section) + "]", doc.eol});
    return replaceFile(file, serialize(doc));
}

bool deleteKey(const std::string& file, const std::string& section, const std::string& key) {
    if (file.empty() || !validSection(section) || !validKey(key)) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard lock(writeMutex());
    Document doc;
    if (!load(file, doc)) return false;
    std::size_t header = findSection(doc, trimBlanks(section));
    // A missing section counts as success and the file is left unchanged.
    if (header == std::string::npos) return true;
    std::size_t end = sectionEnd(doc, header);
    const std::string name = trimBlanks(key);
    bool removed = false;
    // Walks backwards so an erase never shifts lines not yet visited; every matching entry in the
    // first section is removed, duplicates included.
    for (std::size_t i = end; i-- > header + 1;) {
        Parsed p = parseLine(doc.lines[i].text);
        if (p.kind == Kind::Entry && sameName(p.name, name)) {
            doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        }
    }
    // The file is rewritten only when something was removed.
    if (!removed) return true;
    return replaceFile(file, serialize(doc));
}

}  // namespace platform::profile
