#pragma once
// The reports of one component: the prefix of its function names, the length a formatted
// report is cut to, whether and how a report is echoed on the console, and how the trace
// handler is asked and handed the text. A report is formatted and cut once; the console
// and the trace get the same text.
//
// Threads: any; a Reporter holds no state that changes after construction.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/TextFormat.h"
#include "serialization/TraceLevels.h"

namespace OrvStack {

class HandleTraceCallback;

class Reporter {
public:
    enum class Echo : uint8_t {
        None,        // trace only
        ReportLine,  // always: "%08d %s\n" with the tick count, on the 8-bit console
        TickedWide,  // only when traced: "%08d %s\r\n" with the tick count, wide
        Wide,        // only when traced: the text and "\r\n", wide
    };
    enum class Ask : uint8_t {
        Kind,         // asked with the report's kind, which the record carries
        LevelAsKind,  // asked with the level as kind, which the record carries
        // Asked with kind 1 for a report from a catch handler (kind != 0), else 0; for
        // those 1 also means "not wanted" and 3 stands for 2. The record carries kind 0.
        CatchReport,
        Unasked,  // not asked: handed over as an event record
    };
    static constexpr size_t kNoCut = static_cast<size_t>(-1);

    Reporter(std::string prefix, size_t cut, Echo echo, Ask ask)
        : m_prefix(std::move(prefix)), m_cut(cut), m_echo(echo), m_ask(ask) {}

    // prefix + method, e.g. "OrvStack::OrvLayer::" + "Send".
    std::string Name(const char* method) const { return m_prefix + method; }
    const std::string& Prefix() const { return m_prefix; }

    // printf-style into a bounded buffer: the result is cut.
    template <class... Args>
    std::string Format(const char* format, const Args&... args) const {
        return Cut(runtime::FormatNarrow(format, args...));
    }
    std::string Cut(std::string text) const {
        if (text.size() > m_cut) text.resize(m_cut);
        return text;
    }

    // The handler's answer; 0: not wanted (also for a null handler).
    uint32_t Wanted(HandleTraceCallback* handler, uint32_t level, uint16_t kind, uint16_t code = kTextTraceCode) const;
    // Hands over a text that Wanted answered `answer` for.
    void Deliver(HandleTraceCallback* handler, uint32_t answer, const std::string& text, uint32_t level, uint16_t kind,
                 uint16_t code = kTextTraceCode) const;
    void EchoText(const std::string& text, Echo echo) const;

    // One report: asked, echoed as the policy says (ReportLine whether traced or not) and
    // traced. The text is taken as it is (cut it with Format or Cut).
    void Report(HandleTraceCallback* handler, const std::string& text, uint32_t level, uint16_t kind) const {
        Report(handler, text, level, kind, m_echo);
    }
    void Report(HandleTraceCallback* handler, const std::string& text, uint32_t level, uint16_t kind, Echo echo) const;

private:
    static constexpr uint16_t kTextTraceCode = 1003;

    const std::string m_prefix;
    const size_t m_cut;
    const Echo m_echo;
    const Ask m_ask;
};

}  // namespace OrvStack
