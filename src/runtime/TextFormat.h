#pragma once
// printf-style formatting with the Windows meaning of the string conversions, so that
// every diagnostic text reads the same on every platform:
//   wide formats:   %s wide string,   %S narrow string,  %c wide char,   %C narrow char
//   narrow formats: %s narrow string, %S wide string,    %c narrow char, %C wide char
// Arguments are typed (no C varargs): a string of the other width is converted (narrow
// text is taken as UTF-8), a missing argument reads as 0 or null, a null string prints
// "(null)". Integers take the Windows sizes of the length modifiers: none and l are 32
// bits, h 16, hh 8, ll and I64 64, z and I the pointer size. Unknown conversions and %n
// are copied as text. Supported: flags "-+ #0", width and precision (also '*'),
// conversions d i u x X o c C s S p f F e E g G %.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace runtime {

class FormatArg {
public:
    enum class Kind : uint8_t { None, Signed, Unsigned, Pointer, Narrow, Wide, Double };

    constexpr FormatArg() = default;

    template <class T>
    requires std::is_integral_v<T>
    constexpr FormatArg(T value) {  // NOLINT: implicit on purpose
        if constexpr (std::is_signed_v<T>) {
            m_kind = Kind::Signed;
            m_bits = static_cast<uint64_t>(static_cast<int64_t>(value));
        } else {
            m_kind = Kind::Unsigned;
            m_bits = static_cast<uint64_t>(value);
        }
    }
    template <class T>
    requires std::is_enum_v<T>
    constexpr FormatArg(T value) : FormatArg(static_cast<std::underlying_type_t<T>>(value)) {}
    template <class T>
    requires std::is_floating_point_v<T>
    constexpr FormatArg(T value) : m_kind(Kind::Double), m_double(static_cast<double>(value)) {}

    FormatArg(const char* text)
        : m_kind(Kind::Narrow), m_data(text), m_size(text ? std::char_traits<char>::length(text) : 0) {}
    FormatArg(std::string_view text)
        : m_kind(Kind::Narrow), m_data(text.data() ? text.data() : ""), m_size(text.size()) {}
    FormatArg(const std::string& text) : m_kind(Kind::Narrow), m_data(text.c_str()), m_size(text.size()) {}
    FormatArg(const wchar_t* text)
        : m_kind(Kind::Wide), m_data(text), m_size(text ? std::char_traits<wchar_t>::length(text) : 0) {}
    FormatArg(std::wstring_view text)
        : m_kind(Kind::Wide), m_data(text.data() ? text.data() : L""), m_size(text.size()) {}
    FormatArg(const std::wstring& text) : m_kind(Kind::Wide), m_data(text.c_str()), m_size(text.size()) {}
    FormatArg(const void* pointer) : m_kind(Kind::Pointer), m_data(pointer) {}
    FormatArg(std::nullptr_t) : m_kind(Kind::Pointer) {}

    Kind kind() const { return m_kind; }
    // The value as raw bits for the integer conversions (pointers and strings give
    // their address).
    uint64_t bits() const {
        if (m_kind == Kind::Pointer || m_kind == Kind::Narrow || m_kind == Kind::Wide)
            return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_data));
        if (m_kind == Kind::Double) return static_cast<uint64_t>(static_cast<int64_t>(m_double));
        return m_bits;
    }
    double asDouble() const {
        if (m_kind == Kind::Double) return m_double;
        if (m_kind == Kind::Signed) return static_cast<double>(static_cast<int64_t>(m_bits));
        if (m_kind == Kind::Unsigned) return static_cast<double>(m_bits);
        return 0.0;
    }
    const void* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    Kind m_kind = Kind::None;
    uint64_t m_bits = 0;
    double m_double = 0.0;
    const void* m_data = nullptr;
    size_t m_size = 0;
};

std::wstring FormatWideArgs(std::wstring_view format, const FormatArg* args, size_t count);
std::string FormatNarrowArgs(std::string_view format, const FormatArg* args, size_t count);

template <class... Args>
std::wstring FormatWide(const wchar_t* format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return FormatWideArgs(format ? format : L"", list, sizeof...(Args));
}

template <class... Args>
std::string FormatNarrow(const char* format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return FormatNarrowArgs(format ? format : "", list, sizeof...(Args));
}

// One console line, formatted once and written once. A narrow format goes to the 8-bit
// console, a wide one to the wide console; the format carries its own line end, so the
// bytes are exactly what it says. With kWithTickCount the line starts with the
// millisecond tick count as "%08d ".
struct WithTickCount {};
inline constexpr WithTickCount kWithTickCount{};

void WriteConsoleLine(bool withTickCount, std::string_view format, const FormatArg* args, size_t count);
void WriteConsoleLine(bool withTickCount, std::wstring_view format, const FormatArg* args, size_t count);

template <class Ch, class... Args>
requires std::is_same_v<Ch, char> || std::is_same_v<Ch, wchar_t>
void ConsoleLine(const Ch* format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    WriteConsoleLine(false, format ? std::basic_string_view<Ch>(format) : std::basic_string_view<Ch>(), list,
                     sizeof...(Args));
}

template <class Ch, class... Args>
requires std::is_same_v<Ch, char> || std::is_same_v<Ch, wchar_t>
void ConsoleLine(WithTickCount, const Ch* format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    WriteConsoleLine(true, format ? std::basic_string_view<Ch>(format) : std::basic_string_view<Ch>(), list,
                     sizeof...(Args));
}

void WriteDebuggerText(std::wstring text);

// A formatted debugger line, cut to 1023 characters like a 1024-character buffer.
template <class... Args>
void DebuggerWide(const wchar_t* format, const Args&... args) {
    WriteDebuggerText(FormatWide(format, args...));
}

}  // namespace runtime
