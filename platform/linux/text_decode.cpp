/*
 * Turns file text into UTF-8. Text that already passes a strict UTF-8 check is returned as is;
 * otherwise it is converted from GB18030 with iconv. When the converter cannot be opened, or the
 * text is not valid GB18030, the original bytes come back unchanged. The result is therefore never
 * an error, only possibly unconverted.
 */
#include "platform/text_decode.h"

#include <cerrno>
#include <iconv.h>

namespace platform {

bool isValidUtf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;   // the range of the second byte
        // C0 and C1 are left out because they could only start overlong two-byte forms. Bytes F5
        // to FF and stray continuation bytes 80 to BF fall through to the final else.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;   // no overlong form
            if (c == 0xED)
                high = 0x9F;  // no surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;   // no overlong form
            if (c == 0xF4)
                high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // The length check comes first, so a sequence cut off at the end is rejected without
        // reading past it. Only the second byte has a narrowed range; later bytes need just the
        // 10xxxxxx pattern. Example: E0 9F 80 fails because 9F is below A0.
        if (n - i < length || p[i + 1] < low || p[i + 1] > high)
            return false;
        for (size_t k = 2; k < length; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

std::string fileTextToUtf8(std::string_view text)
{
    if (isValidUtf8(text))
        return std::string(text);
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string(text);
    std::string out;
    // A GB18030 character of at most 4 bytes gives at most 4 bytes of UTF-8; 2-byte ones give 3.
    out.resize(text.size() * 2 + 16);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* dst = out.data();
    size_t outLeft = out.size();
    bool ok = true;
    while (inLeft > 0) {
        // A call that does not return -1 has converted all remaining input, so inLeft is then 0
        // and the loop ends.
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG) {
            // Out of room: the count already written is kept, the buffer doubled, and dst and
            // outLeft recomputed, because resize may move the data.
            const size_t used = static_cast<size_t>(dst - out.data());
            out.resize(out.size() * 2);
            dst = out.data() + used;
            outLeft = out.size() - used;
            continue;
        }
        ok = false;   // EILSEQ or EINVAL (a cut character): not GB18030
        break;
    }
    iconv_close(cd);
    if (!ok)
        return std::string(text);
    // Cuts the buffer back to the bytes actually written.
    out.resize(static_cast<size_t>(dst - out.data()));
    return out;
}

}  // namespace platform
