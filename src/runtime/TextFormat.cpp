#include "runtime/TextFormat.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Console.h"

namespace runtime {
namespace {

// One parsed conversion. The defaults describe a bare "%d": no padding, no explicit precision, 32
// bits.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    int bits = 32;       // integer size from the length modifier
    char length = 0;     // 'h' or 'l' when one was given (chooses the width of c/s)
};

// Converts before cutting, so limit counts units of the output string and not of the argument. The
// argument's own kind decides which way its data is read; the caller has already ruled out null
// data.
template <class Ch>
void appendConverted(std::basic_string<Ch>& out, const FormatArg& arg, size_t limit) {
    if (arg.kind() == FormatArg::Kind::Narrow) {
        std::string_view text(static_cast<const char*>(arg.data()), arg.size());
        if constexpr (sizeof(Ch) == 1) {
            out.append(text.substr(0, limit));
        } else {
            std::wstring wide = platform::utf8ToWide(text);
            out.append(wide.substr(0, limit));
        }
    } else {
        std::wstring_view text(static_cast<const wchar_t*>(arg.data()), arg.size());
        if constexpr (sizeof(Ch) == 1) {
            std::string narrow = platform::wideToUtf8(text);
            out.append(narrow.substr(0, limit));
        } else {
            out.append(text.substr(0, limit));
        }
    }
}

// The width is a minimum: a longer body is appended whole. Filling uses spaces even when the zero
// flag is set, because formatInteger has already put its zeros into the body.
template <class Ch>
void pad(std::basic_string<Ch>& out, const Spec& spec, const std::basic_string<Ch>& body) {
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    if (body.size() >= width) {
        out.append(body);
    } else if (spec.left) {
        out.append(body);
        out.append(width - body.size(), Ch(' '));
    } else {
        out.append(width - body.size(), Ch(' '));
        out.append(body);
    }
}

template <class Ch>
void formatInteger(std::basic_string<Ch>& out, const Spec& spec, char conv, uint64_t raw) {
    // Arguments arrive widened to 64 bits. Shifting up and back down keeps only the low spec.bits,
    // with sign extension for d and i: 40000 under %hd gives -25536, and -1 under %u gives
    // 4294967295.
    const int shift = 64 - spec.bits;
    bool negative = false;
    uint64_t magnitude;
    if (conv == 'd' || conv == 'i') {
        int64_t value = shift ? static_cast<int64_t>(raw << shift) >> shift : static_cast<int64_t>(raw);
        negative = value < 0;
        // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude
        // does not fit in int64_t.
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    } else {
        magnitude = shift ? (raw << shift) >> shift : raw;
    }

    const unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : conv == 'o' ? 8 : 10;
    const char* digitsOf = (conv == 'X' || conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
    char buffer[24];  // 22 octal digits of 64 bits at most
    char* first = buffer + sizeof buffer;
    // Digits are written backwards from the end of the buffer. A zero value writes none; its "0"
    // comes from the zeros count below, which lets "%.0d" of 0 print nothing.
    for (uint64_t v = magnitude; v != 0; v /= base) *--first = digitsOf[v % base];
    const std::string_view digits(first, static_cast<size_t>(buffer + sizeof buffer - first));

    // The text is prefix, zeros, digits; digits of a nonzero value never start with '0'.
    int precision = spec.precision;
    // A pointer shows its full digit count whatever precision was given, 16 digits where pointers
    // have 8 bytes.
    if (conv == 'p') precision = static_cast<int>(sizeof(void*) * 2);
    size_t zeros = 0;
    if (precision < 0 && digits.empty()) zeros = 1;
    if (precision >= 0 && digits.size() < static_cast<size_t>(precision))
        zeros = static_cast<size_t>(precision) - digits.size();
    // The alternate octal form needs one leading zero. If the precision, or the value 0 itself,
    // has already supplied one, no second is added.
    if (conv == 'o' && spec.alternate && zeros == 0) zeros = 1;

    std::string_view prefix;
    if (conv == 'd' || conv == 'i') {
        if (negative)
            prefix = "-";
        else if (spec.plus)
            prefix = "+";
        else if (spec.space)
            prefix = " ";
    } else if ((conv == 'x' || conv == 'X') && spec.alternate && magnitude != 0) {
        prefix = conv == 'x' ? "0x" : "0X";
    }

    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    // Zero fill goes between prefix and digits: "%08d" of -42 has a one-character prefix and two
    // digits, so zeros becomes 5 and the text "-0000042". Left alignment or an explicit precision
    // turns the flag off.
    if (spec.zero && !spec.left && spec.precision < 0 && conv != 'p' && prefix.size() + zeros + digits.size() < width) {
        zeros = width - prefix.size() - digits.size();
    }
    std::basic_string<Ch> text;
    text.reserve(prefix.size() + zeros + digits.size());
    text.append(prefix.begin(), prefix.end());
    text.append(zeros, Ch('0'));
    text.append(digits.begin(), digits.end());
    pad(out, spec, text);
}

// Rebuilds a narrow format from the parsed Spec and lets snprintf do the conversion. Length
// modifiers are dropped, since the value is already a double, and a missing precision is left out
// so that the library default of 6 applies.
template <class Ch>
void formatDouble(std::basic_string<Ch>& out, const Spec& spec, char conv, double value) {
    std::string format = "%";
    if (spec.left) format += '-';
    if (spec.plus) format += '+';
    if (spec.space) format += ' ';
    if (spec.alternate) format += '#';
    if (spec.zero) format += '0';
    if (spec.width > 0) format += std::to_string(spec.width);
    if (spec.precision >= 0) {
        format += '.';
        format += std::to_string(spec.precision);
    }
    format += conv;
    char buffer[512];
    int n = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    if (n < 0) return;
    // snprintf returns the length the full text would need, which can exceed the buffer. Only the
    // characters really written are appended, at most 511.
    size_t used = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    out.append(buffer, buffer + used);
}

// Appends the formatted text to out.
template <class Ch>
void formatInto(std::basic_string<Ch>& out, std::basic_string_view<Ch> format, const FormatArg* args, size_t count) {
    constexpr bool kWide = sizeof(Ch) != 1;
    out.reserve(out.size() + format.size() + 32);
    size_t next = 0;
    auto take = [&]() -> const FormatArg& {
        static const FormatArg none;
        return next < count ? args[next++] : none;
    };
    auto at = [&](size_t i) -> Ch { return i < format.size() ? format[i] : Ch(0); };

    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != Ch('%')) {
            out.push_back(format[i++]);
            continue;
        }
        const size_t start = i++;
        Spec spec;
        for (;; ++i) {
            Ch c = at(i);
            if (c == Ch('-'))
                spec.left = true;
            else if (c == Ch('+'))
                spec.plus = true;
            else if (c == Ch(' '))
                spec.space = true;
            else if (c == Ch('#'))
                spec.alternate = true;
            else if (c == Ch('0'))
                spec.zero = true;
            else
                break;
        }
        if (at(i) == Ch('*')) {
            ++i;
            int64_t w = static_cast<int32_t>(take().bits());
            if (w < 0) {
                spec.left = true;
                w = -w;
            }
            spec.width = static_cast<int>(w > 1000000 ? 1000000 : w);
        } else {
            while (at(i) >= Ch('0') && at(i) <= Ch('9')) {
                if (spec.width < 1000000) spec.width = spec.width * 10 + static_cast<int>(at(i) - Ch('0'));
                ++i;
            }
        }
        if (at(i) == Ch('.')) {
            ++i;
            spec.precision = 0;
            if (at(i) == Ch('*')) {
                ++i;
                int32_t p = static_cast<int32_t>(take().bits());
                spec.precision = p < 0 ? -1 : (p > 1000000 ? 1000000 : p);
            } else {
                while (at(i) >= Ch('0') && at(i) <= Ch('9')) {
                    if (spec.precision < 1000000)
                        spec.precision = spec.precision * 10 + static_cast<int>(at(i) - Ch('0'));
                    ++i;
                }
            }
        }
        // Length modifiers, Windows sizes.
        if (at(i) == Ch('h')) {
            ++i;
            spec.length = 'h';
            spec.bits = 16;
            if (at(i) == Ch('h')) {
                ++i;
                spec.bits = 8;
            }
        } else if (at(i) == Ch('l')) {
            ++i;
            spec.length = 'l';
            if (at(i) == Ch('l')) {
                ++i;
                spec.bits = 64;
            }
        } else if (at(i) == Ch('w')) {
            ++i;
            spec.length = 'l';
        } else if (at(i) == Ch('z') || at(i) == Ch('t')) {
            ++i;
            spec.bits = static_cast<int>(sizeof(size_t) * 8);
        } else if (at(i) == Ch('j')) {
            ++i;
            spec.bits = 64;
        } else if (at(i) == Ch('I')) {
            ++i;
            if (at(i) == Ch('6') && at(i + 1) == Ch('4')) {
                i += 2;
                spec.bits = 64;
            } else if (at(i) == Ch('3') && at(i + 1) == Ch('2')) {
                i += 2;
                spec.bits = 32;
            } else
                spec.bits = static_cast<int>(sizeof(void*) * 8);
        }
        if (i >= format.size()) {  // cut short: keep the text as it stands
            out.append(format.substr(start));
            break;
        }
        const Ch conv = format[i++];
        switch (conv) {
            case Ch('%'):
                out.push_back(Ch('%'));
                break;
            case Ch('d'):
            case Ch('i'):
            case Ch('u'):
            case Ch('x'):
            case Ch('X'):
            case Ch('o'):
                formatInteger(out, spec, static_cast<char>(conv), take().bits());
                break;
            case Ch('p'): {
                Spec pointerSpec = spec;
                pointerSpec.bits = static_cast<int>(sizeof(void*) * 8);
                formatInteger(out, pointerSpec, 'p', take().bits());
                break;
            }
            case Ch('f'):
            case Ch('F'):
            case Ch('e'):
            case Ch('E'):
            case Ch('g'):
            case Ch('G'):
                formatDouble(out, spec, static_cast<char>(conv), take().asDouble());
                break;
            case Ch('c'):
            case Ch('C'): {
                bool wideChar = spec.length == 'l' || (spec.length != 'h' && ((conv == Ch('c')) == kWide));
                uint64_t raw = take().bits();
                std::basic_string<Ch> body;
                if (wideChar) {
                    wchar_t ch = static_cast<wchar_t>(raw);
                    if constexpr (kWide)
                        body.push_back(ch);
                    else
                        body = platform::wideToUtf8(std::wstring_view(&ch, 1));
                } else {
                    body.push_back(static_cast<Ch>(static_cast<unsigned char>(raw)));
                }
                pad(out, spec, body);
                break;
            }
            case Ch('s'):
            case Ch('S'): {
                const FormatArg& arg = take();
                std::basic_string<Ch> body;
                size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : std::basic_string<Ch>::npos;
                if ((arg.kind() == FormatArg::Kind::Narrow || arg.kind() == FormatArg::Kind::Wide) && arg.data()) {
                    appendConverted(body, arg, limit);
                } else if (arg.data() == nullptr && arg.kind() != FormatArg::Kind::Signed &&
                           arg.kind() != FormatArg::Kind::Unsigned && arg.kind() != FormatArg::Kind::Double) {
                    static const char kNull[] = "(null)";
                    std::string_view text(kNull);
                    text = text.substr(0, limit);
                    body.assign(text.begin(), text.end());
                }
                pad(out, spec, body);
                break;
            }
            default:  // unknown conversions (and %n) stay as text
                out.append(format.substr(start, i - start));
                break;
        }
    }
}

template <class Ch>
std::basic_string<Ch> formatImpl(std::basic_string_view<Ch> format, const FormatArg* args, size_t count) {
    std::basic_string<Ch> out;
    formatInto(out, format, args, count);
    return out;
}

// The line with its tick count in front, when asked for, as one text.
template <class Ch>
std::basic_string<Ch> consoleText(bool withTickCount, std::basic_string_view<Ch> format, const FormatArg* args,
                                  size_t count) {
    std::basic_string<Ch> line;
    if (withTickCount) {
        static constexpr Ch kTickPrefix[] = {Ch('%'), Ch('0'), Ch('8'), Ch('d'), Ch(' ')};
        const FormatArg tick(platform::tickCount());
        formatInto(line, std::basic_string_view<Ch>(kTickPrefix, 5), &tick, 1);
    }
    formatInto(line, format, args, count);
    return line;
}

}  // namespace

std::wstring FormatWideArgs(std::wstring_view format, const FormatArg* args, size_t count) {
    return formatImpl<wchar_t>(format, args, count);
}

std::string FormatNarrowArgs(std::string_view format, const FormatArg* args, size_t count) {
    return formatImpl<char>(format, args, count);
}

void WriteConsoleLine(bool withTickCount, std::string_view format, const FormatArg* args, size_t count) {
    platform::writeConsole(consoleText(withTickCount, format, args, count));
}

void WriteConsoleLine(bool withTickCount, std::wstring_view format, const FormatArg* args, size_t count) {
    platform::writeConsoleWide(consoleText(withTickCount, format, args, count));
}

// Taken by value so that the cut changes only this copy: 1500 characters become 1023.
void WriteDebuggerText(std::wstring text) {
    constexpr size_t kBufferChars = 1024;
    if (text.size() > kBufferChars - 1) text.resize(kBufferChars - 1);
    platform::writeDebugger(text);
}

}  // namespace runtime
