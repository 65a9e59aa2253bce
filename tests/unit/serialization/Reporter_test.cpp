/*
 * Checks how a Reporter passes text to a trace handler and to the debug output. A report first
 * settles, by its Ask rule, whether the handler is asked and what its answer means, then delivers
 * a record, and echoes the text according to its Echo policy. The recording handler and the output
 * capture stand at the two ends, so the tests compare what arrived with what was reported.
 */
#include "serialization/Reporter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/OutputCapture.h"
#include "support/RecordingTraceHandler.h"

using OrvStack::Reporter;
using testsupport::RecordedTrace;

namespace {

// Matches anywhere in the line, so text in front of the part does not matter. Captured lines keep
// their endings, which lets callers search for "\n" or "\r\n" as well.
size_t EchoedLines(const testsupport::OutputCapture& capture, const std::string& part) {
    size_t n = 0;
    for (const auto& line : capture.Lines())
        if (line.text.find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace

// How each rule turns the handler's answer into a delivery: what is handed on, with which
// kind and through which entry.
TEST(Reporter, AskRulesDecideDeliveryAnswerAndKind) {
    struct Case {
        Reporter::Ask ask;
        uint16_t kind;
        uint32_t answer;
        bool delivered;
        uint32_t handedAnswer;
        uint16_t recordKind;
        RecordedTrace::Via via;
    };
    // Under CatchReport with kind 1, an answer of 1 is dropped and 3 is handed on as 2, while the
    // record carries kind 0. LevelAsKind records the level, 16, in place of the kind passed in.
    // Unasked delivers even though the answer is 0.
    const Case cases[] = {
        {Reporter::Ask::Kind, 3, 1, true, 1, 3, RecordedTrace::Via::Trace},
        {Reporter::Ask::Kind, 3, 0, false, 0, 0, RecordedTrace::Via::Trace},
        {Reporter::Ask::LevelAsKind, 0, 2, true, 2, 16, RecordedTrace::Via::Trace},
        {Reporter::Ask::CatchReport, 0, 1, true, 1, 0, RecordedTrace::Via::Trace},
        {Reporter::Ask::CatchReport, 1, 1, false, 0, 0, RecordedTrace::Via::Trace},
        {Reporter::Ask::CatchReport, 1, 3, true, 2, 0, RecordedTrace::Via::Trace},
        {Reporter::Ask::Unasked, 5, 0, true, 0, 5, RecordedTrace::Via::TraceEventRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ask " << static_cast<int>(c.ask) << " kind " << c.kind << " answer "
                                        << c.answer);
        testsupport::RecordingTraceHandler handler;
        handler.SetEnabledAnswer(c.answer);
        const Reporter reporter("P::", Reporter::kNoCut, Reporter::Echo::None, c.ask);
        reporter.Report(&handler, "text", 16, c.kind);
        const auto traces = handler.Traces();
        ASSERT_EQ(traces.size(), c.delivered ? 1u : 0u);
        // The checks below index traces[0], which does not exist for a dropped report.
        if (!c.delivered) continue;
        EXPECT_EQ(traces[0].via, c.via);
        EXPECT_EQ(traces[0].text, "text");
        EXPECT_EQ(traces[0].level, 16u);
        EXPECT_EQ(traces[0].kind, c.recordKind);
        if (c.via == RecordedTrace::Via::Trace) {
            EXPECT_EQ(traces[0].enabledResult, c.handedAnswer);
            EXPECT_EQ(handler.EnabledCalls(), 1u);  // asked once, not again to deliver
        }
    }
    const Reporter reporter("P::", Reporter::kNoCut, Reporter::Echo::None, Reporter::Ask::Kind);
    reporter.Report(nullptr, "text", 2, 0);  // a null handler is silent
}

// A report line is echoed whether traced or not; the wide echoes only with the trace.
TEST(Reporter, EchoPolicyAndCut) {
    testsupport::OutputCapture capture;
    testsupport::RecordingTraceHandler handler;
    handler.SetEnabledAnswer(0);
    // The 8 limits what Format returns, not the reported text: "report-line" has 11 characters and
    // is still echoed whole.
    const Reporter lines("P::", 8, Reporter::Echo::ReportLine, Reporter::Ask::Kind);
    lines.Report(&handler, "report-line", 2, 0);
    // The echo given with the call replaces the constructor's ReportLine; with the answer at 0,
    // Wide then prints nothing.
    lines.Report(&handler, "wide-line", 2, 0, Reporter::Echo::Wide);
    EXPECT_EQ(EchoedLines(capture, "report-line\n"), 1u);
    EXPECT_EQ(EchoedLines(capture, "wide-line"), 0u);

    handler.SetEnabledAnswer(1);
    lines.Report(&handler, "wide-line", 2, 0, Reporter::Echo::Wide);
    lines.Report(&handler, "ticked-line", 2, 0, Reporter::Echo::TickedWide);
    EXPECT_EQ(EchoedLines(capture, "wide-line\r\n"), 1u);
    // The search begins at the space before the text, so whatever TickedWide prints ahead of it is
    // left open.
    EXPECT_EQ(EchoedLines(capture, " ticked-line\r\n"), 1u);
    // The two reports made while the answer was 0 left no trace.
    EXPECT_EQ(handler.Count(), 2u);

    // The full text "abcdef-12" has 9 characters, so the cut at 8 drops the final 2.
    EXPECT_EQ(lines.Format("%s-%d", "abcdef", 12), "abcdef-1");
    EXPECT_EQ(lines.Name("Send"), "P::Send");
}
