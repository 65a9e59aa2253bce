// UTF-8 <-> wide text. wchar_t is UTF-16 on Windows and UTF-32 elsewhere; both are
// handled here so the console code of each backend stays small.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Console.h"

namespace platform {
namespace {

// Both directions go through single code points: a decoder loop takes one from the input and an
// append helper encodes it for the output. Malformed input never fails a conversion; it turns into
// U+FFFD and decoding goes on. The append helpers hold no state beyond the string they extend, and
// empty input gives an empty string.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC shows the split: the top 4 bits give E2, the middle 6 give 82 and the low 6 give
        // AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendWide(std::wstring& out, uint32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            // A surrogate pair carries 20 bits, 10 in each half. U+1F600 becomes 0xF600 here,
            // which gives D83D and then DE00.
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

}  // namespace

std::string wideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            // The pair is joined only when a low half really follows. A lone half keeps its
            // surrogate value, and appendUtf8 turns that into U+FFFD.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                uint32_t low = static_cast<uint32_t>(text[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    // The low half is used up here, so the loop must not meet it again as a lone
                    // surrogate.
                    ++i;
                }
            }
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::wstring utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            appendWide(out, 0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size()) {
                ok = false;
                break;
            }
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            appendWide(out, 0xFFFD);
            // Only the lead byte is skipped, so a valid character right behind a broken sequence
            // survives: E2 82 41 gives U+FFFD for E2, another for the stray 82, and then 'A'.
            ++i;
            continue;
        }
        // Overlong forms ("\xC0\xAF" for '/') and encoded surrogates are not UTF-8: one
        // replacement for the whole sequence, so no character can sneak past a check.
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the count of continuation bytes. C0 AF decodes to 0x2F with
        // extra 1, which is below 0x80 and so is replaced.
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        appendWide(out, cp);
        i += extra + 1;
    }
    return out;
}

}  // namespace platform
