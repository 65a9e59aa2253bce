// The guide's tables are the reference hosts build from: every byte layout and value table
// in it is read out of the Markdown and compared with what the library's own serializers
// write, so that the guide cannot drift from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wire/FiHeader.h"
#include "wire/GenericError.h"
#include "wire/MonitoringMessages.h"
#include "wire/TcpHeader.h"
#include "wire/OrvHeader.h"
#include "wire/RouterMessage.h"
#include "orvclient/orvclient.h"
#include "platform/Console.h"
#include "serialization/TopStream.h"
#include "serialization/TraceEvent.h"
#include "serialization/TraceHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Row = std::vector<std::string>;

// Reads the whole guide into memory. If the file cannot be opened, getline fails at once and the
// result is empty, so the failure shows up later as a missing marker from After.
std::vector<std::string> GuideLines() {
    std::ifstream in(ORV_GUIDE_PATH);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // A guide saved with CRLF line ends would otherwise keep the '\r' on each line, and the
        // exact comparison with a marker in After would not match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The local static is filled on the first call and then shared by all tests in the process. The
// lines do not change afterwards, so an index returned by After stays valid in Table and Block.
const std::vector<std::string>& Guide() {
    static const std::vector<std::string> lines = GuideLines();
    return lines;
}

// Strips spaces and tabs from both ends, then one pair of enclosing backticks, so that a cell
// holding " `timeout` " compares equal to the plain field name timeout. Blanks inside the
// backticks are kept.
std::string Trim(std::string s) {
    const auto notSpace = [](char c) { return c != ' ' && c != '\t'; };
    while (!s.empty() && !notSpace(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && !notSpace(s[i])) ++i;
    s.erase(0, i);
    // The length test keeps a single backtick from counting as both the opening and the closing
    // one, which would make size() - 2 wrap around.
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
    return s;
}

// Index of the line after the marker "<!-- KIND: NAME -->"; fails the test when missing.
size_t After(const std::string& kind, const std::string& name) {
    const std::string marker = "<!-- " + kind + ": " + name + " -->";
    // The whole line must equal the marker; indentation or trailing blanks in the guide make it
    // count as missing. The first match wins when a name is used twice.
    for (size_t i = 0; i < Guide().size(); ++i)
        if (Guide()[i] == marker) return i + 1;
    ADD_FAILURE() << "the guide has no " << marker;
    // One past the last line: the bounds tests in Table and Block then see nothing to read, and
    // the test goes on to report its failure instead of indexing outside the vector.
    return Guide().size();
}

// The body rows of the table under a check marker, cells trimmed and unquoted.
std::vector<Row> Table(const std::string& name) {
    std::vector<Row> rows;
    // The table must start on the line right after its marker. A blank line between them, or any
    // line not starting with '|', ends the loop before a row is read.
    size_t i = After("check", name);
    for (size_t n = 0; i < Guide().size() && !Guide()[i].empty() && Guide()[i][0] == '|'; ++i, ++n) {
        if (n < 2) continue;  // header and separator
        // Without dropping the leading pipe, the split would yield an empty first cell and shift
        // every column by one. "| 2 | 1 | `x` |" becomes the cells 2, 1 and x. A pipe inside a
        // cell also splits it, as no escape is recognised.
        std::string line = Guide()[i].substr(1);
        if (!line.empty() && line.back() == '|') line.pop_back();
        Row row;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '|')) row.push_back(Trim(cell));
        rows.push_back(row);
    }
    // An empty table has to fail here, since the callers loop over the rows and would otherwise
    // pass without comparing anything. It is EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    EXPECT_FALSE(rows.empty()) << "table " << name << " is empty";
    return rows;
}

// The hex bytes of the fenced block under a bytes marker.
Bytes Block(const std::string& name) {
    size_t i = After("bytes", name);
    Bytes bytes;
    // rfind with position 0 is a starts-with test, so a language tag after the opening fence is
    // accepted.
    if (i >= Guide().size() || Guide()[i].rfind("```", 0) != 0) {
        ADD_FAILURE() << "bytes " << name << ": no code block after the marker";
        return bytes;
    }
    // The first ++i steps over the opening fence; reading stops at the closing fence or at the end
    // of the guide.
    for (++i; i < Guide().size() && Guide()[i].rfind("```", 0) != 0; ++i) {
        std::stringstream words(Guide()[i]);
        std::string w;
        while (words >> w) bytes.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
    }
    return bytes;
}

// Copies just the used part of the stream; the rest of its capacity is not part of the record.
Bytes Written(const TopStream& s) {
    return Bytes(s.GetBuffer(), s.GetBuffer() + s.GetUsedSize());
}

// The examples are compared in this form so that a mismatch prints both byte sequences readably.
std::string Hex(const Bytes& b) {
    std::string s;
    // Exactly large enough for two digits, the space and the terminating zero.
    char part[4];
    for (uint8_t v : b) {
        std::snprintf(part, sizeof part, "%02x ", v);
        s += part;
    }
    return s;
}

// Each row names a field at an offset with a size. The serializer writes the record with
// only that field set to all ones; the bytes that come out nonzero must be exactly the
// row's. `write` sets the named field (false: the guide names a field the code lacks).
void CheckLayout(const std::string& table, uint32_t base, uint32_t recordSize,
                 const std::function<bool(const std::string& field, TopStream& out)>& write) {
    // Sum of the row sizes, compared with the record size at the end.
    uint32_t covered = 0;
    for (const Row& row : Table(table)) {
        ASSERT_GE(row.size(), 3u) << table;
        const uint32_t offset = static_cast<uint32_t>(std::stoul(row[0]));
        const uint32_t size = static_cast<uint32_t>(std::stoul(row[1]));
        // The 16 extra bytes give a serializer that writes too much some room, so that the size
        // check below can report it.
        TopStream out(base + recordSize + 16);
        // Offsets in the guide count from the start of the stream, not of the record. With a base
        // of 14 the record's first byte is at offset 14, and the loop below also expects the bytes
        // before it to be zero.
        out.SetPos(base);
        ASSERT_TRUE(write(row[2], out)) << table << ": no field " << row[2];
        // Checked before the bytes are looked at, because the loop runs over what was written: a
        // record cut short would leave the missing bytes of a field uncompared.
        ASSERT_EQ(out.GetUsedSize(), base + recordSize) << table << ": record size";
        const Bytes bytes = Written(out);
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            // A half-open range: offset 2 with size 2 covers bytes 2 and 3. The comparison works
            // both ways, so a row that is too wide fails as well as one that is too narrow. It
            // also needs the fields not named to be written as zero; one with a nonzero default
            // would fail in the rows of the others.
            const bool inField = i >= offset && i < offset + size;
            EXPECT_EQ(bytes[i] != 0, inField)
                << table << ", field " << row[2] << ": byte " << i << " of " << Hex(bytes);
        }
        covered += size;
    }
    // Finds a field the guide leaves out or lists twice, which the row checks alone would not
    // notice. For the ORV header the sizes are 1 + 1 + 2 + 2 + 2 + 2 + 4 = 14.
    EXPECT_EQ(covered, recordSize) << table << ": the rows do not cover the record";
}

}  // namespace

// Each value must fill its field: timeout gets 0xFFFF because 0xFF would leave one of its two
// bytes zero and fail the row. A field added to the header needs a branch here and a row in the
// guide.
TEST(Guide, FiHeaderLayout) {
    CheckLayout("fi-header", 0, OrvProtocol::FiHeader::kSize, [](const std::string& f, TopStream& out) {
        OrvProtocol::FiHeader h;
        if (f == "interfaceId")
            h.interfaceId = 0xFF;
        else if (f == "messageType")
            h.messageType = 0xFF;
        else if (f == "messageId")
            h.messageId = 0xFF;
        else if (f == "timeout")
            h.timeout = 0xFFFF;
        else if (f == "handler")
            h.handler = 0xFF;
        else if (f == "result")
            h.result = 0xFF;
        else if (f == "offset")
            h.offset = 0xFF;
        else
            return false;
        h.WriteBinaryStream(out);
        return true;
    });
    // The public client header has its own constant for this size, which hosts compile in, so it
    // must follow the library's.
    EXPECT_EQ(ORV_FI_HEADER_SIZE, OrvProtocol::FiHeader::kSize);
}

// The checksum is handled as a plain stored field here. The other rows expect its bytes to stay
// zero, so WriteBinaryStream must not compute it; WriteHeaderWithChecksum, used in WorkedExamples,
// does that.
TEST(Guide, OrvHeaderLayout) {
    CheckLayout("orv-header", 0, OrvProtocol::OrvHeader::kSize, [](const std::string& f, TopStream& out) {
        OrvProtocol::OrvHeader h;
        if (f == "version")
            h.version = 0xFF;
        else if (f == "type")
            h.type = 0xFF;
        else if (f == "to")
            h.to = 0xFFFF;
        else if (f == "from")
            h.from = 0xFFFF;
        else if (f == "size")
            h.size = 0xFFFF;
        else if (f == "counter")
            h.counter = 0xFFFF;
        else if (f == "checksum")
            h.checksum = 0xFFFFFFFF;
        else
            return false;
        h.WriteBinaryStream(out);
        return true;
    });
}

// A router message follows the ORV header in a packet, so the base is that header's size and the
// guide's offsets count from the start of the packet. Only the message's own bytes count towards
// the covered size.
TEST(Guide, RouterMessageLayout) {
    CheckLayout("router-message", OrvProtocol::OrvHeader::kSize, OrvProtocol::RouterMessage::kSize,
                [](const std::string& f, TopStream& out) {
                    OrvProtocol::RouterMessage m;
                    if (f == "routeId")
                        m.routeId = 0xFF;
                    else if (f == "address")
                        m.address = 0xFFFF;
                    else if (f == "subAddress")
                        m.subAddress = 0xFF;
                    else
                        return false;
                    m.WriteBinaryStream(out);
                    return true;
                });
}

// The strings are the guide's field names and need not equal the members: "kind" sets kindByte.
// Renaming a row in the guide means changing the string here too.
TEST(Guide, FrameHeaderLayout) {
    CheckLayout("frame-header", 0, OrvProtocol::TcpHeader::kSize, [](const std::string& f, TopStream& out) {
        OrvProtocol::TcpHeader h;
        if (f == "low")
            h.low = 0xFF;
        else if (f == "high")
            h.high = 0xFF;
        else if (f == "kind")
            h.kindByte = 0xFF;
        else if (f == "version")
            h.version = 0xFF;
        else
            return false;
        h.WriteBinaryStream(out);
        return true;
    });
}

TEST(Guide, TraceHeaderLayout) {
    CheckLayout("trace-header", 0, CommonTypes::TraceHeader::kSize, [](const std::string& f, TopStream& out) {
        CommonTypes::TraceHeader h;
        if (f == "headerWord")
            h.m_header_word = 0xFFFFFFFF;
        else if (f == "time")
            h.m_time = CommonTypes::TSyncTime(0xFFFFFFFF, 0xFFFFFFFF);
        else if (f == "payloadType")
            h.m_payload_type = 0xFFFF;
        else if (f == "traceCode")
            h.m_trace_code = 0xFFFF;
        else if (f == "kind")
            h.m_kind = 0xFFFF;
        else if (f == "word18")
            h.m_word18 = 0xFFFF;
        else if (f == "byte20")
            h.m_byte20 = 0xFF;
        else if (f == "byte21")
            h.m_byte21 = 0xFF;
        else if (f == "word22")
            h.m_word22 = 0xFFFF;
        else if (f == "dword24")
            h.m_dword24 = 0xFFFFFFFF;
        else
            return false;
        h.WriteBinaryStream(out);
        return true;
    });
}

// The text makes this record variable in length, so CheckLayout does not fit. Instead known values
// are written and read back at the offsets the guide gives.
TEST(Guide, GenericErrorLayout) {
    // code, then the text with its 32-bit length in front.
    const std::string text = "abc";
    OrvProtocol::GenericError e(0x5A, text);
    TopStream out(64);
    e.WriteBinaryStream(out);
    const Bytes b = Written(out);
    const std::vector<Row> rows = Table("generic-error");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][2], "code");
    EXPECT_EQ(b.at(std::stoul(rows[0][0])), 0x5A);
    EXPECT_EQ(rows[1][2], "length");
    // Fatal on a mismatch, because the copy below takes exactly four bytes whatever the guide
    // says.
    ASSERT_EQ(rows[1][1], "4");
    uint32_t length = 0;
    // memcpy is used because the offset from the guide need not be aligned for a 32-bit read.
    std::memcpy(&length, b.data() + std::stoul(rows[1][0]), 4);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(rows[2][2], "text");
    // The text runs to the end of the written bytes, so a terminating zero or padding behind "abc"
    // would make the strings differ.
    EXPECT_EQ(std::string(b.begin() + static_cast<long>(std::stoul(rows[2][0])), b.end()), text);
}

TEST(Guide, NamesOfMessageTypesAndResults) {
    for (const Row& row : Table("message-types"))
        EXPECT_EQ(platform::utf8ToWide(row[1]), OrvProtocol::GetMessageTypeName(std::stoul(row[0]))) << row[0];
    // The header's table names FI results for hosts and tools; the guide says the same, and
    // the instrument's own names (as the library traces them) agree where they exist.
    std::map<uint32_t, std::string> documented;
    for (const Row& row : Table("fi-results")) documented[static_cast<uint32_t>(std::stoul(row[0]))] = row[1];
    // Walks every value a one-byte result can have, not just the documented rows, so that a name
    // present on only one side is found in either direction.
    for (uint32_t value = 0; value < 256; ++value) {
        const std::string name = OrvFiResultName(value);
        const auto it = documented.find(value);
        if (name == "Unknown") {
            EXPECT_EQ(it, documented.end()) << "the guide names FI result " << value << ", the header does not";
            continue;
        }
        // Fatal, since the next line dereferences the iterator.
        ASSERT_NE(it, documented.end()) << "the header names FI result " << value << " (" << name << ")";
        EXPECT_EQ(it->second, name) << value;
        const std::wstring traced = OrvProtocol::GetResultName(value);
        if (traced != L"Unknown") {
            EXPECT_EQ(platform::utf8ToWide(name), traced) << value;
        }
    }
}

// The result codes the header defines: every "#define ORV_RESULT_<NAME> <value>" line.
std::map<std::string, int32_t> HeaderResultCodes() {
    // Reads the header as text because macros cannot be enumerated by the compiled test; a code
    // added there is then picked up without changing this function.
    std::ifstream in(ORV_HEADER_PATH);
    std::map<std::string, int32_t> codes;
    std::string line;
    const std::string prefix = "#define ORV_RESULT_";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        // Only "#define " is skipped, so the name keeps its ORV_RESULT_ prefix and can be matched
        // with the guide's second column. The value is the next word; anything after it on the
        // line is ignored.
        std::stringstream words(line.substr(std::strlen("#define ")));
        std::string name, value;
        words >> name >> value;
        // Negative values may be written in parentheses, which stoi does not accept: "(-3)" has to
        // become "-3".
        value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '(' || c == ')'; }),
                    value.end());
        codes[name] = std::stoi(value);
    }
    return codes;
}

TEST(Guide, ResultCodesMatchTheHeader) {
    const std::map<std::string, int32_t> codes = HeaderResultCodes();
    // Stops a wrong path or a changed define style from passing as an empty set of codes.
    ASSERT_GE(codes.size(), 11u) << "the header's result codes were not found";
    // A few read back through the compiler, so that the reading above is known to work.
    EXPECT_EQ(codes.at("ORV_RESULT_UNKNOWN_PORT"), ORV_RESULT_UNKNOWN_PORT);
    EXPECT_EQ(codes.at("ORV_RESULT_CREATE_FAILED"), ORV_RESULT_CREATE_FAILED);
    EXPECT_EQ(codes.at("ORV_RESULT_WRONG_THREAD"), ORV_RESULT_WRONG_THREAD);
    std::map<std::string, int32_t> documented;
    for (const Row& row : Table("result-codes")) {
        ASSERT_GE(row.size(), 3u);
        const int32_t code = std::stoi(row[0]);
        documented[row[1]] = code;
        EXPECT_EQ(row[2], OrvResultName(code)) << "the text of " << row[1];
    }
    // Comparing the whole maps catches a code missing on either side as well as a name with a
    // different number.
    EXPECT_EQ(documented, codes);
    // Every code the header defines has a name there, and only those.
    for (int32_t code = -16; code < 64; ++code) {
        // Holds in both directions for -16 to 63: a defined code must have a name and an undefined
        // one must yield "Unknown". A code outside this range needs wider loop limits to be
        // covered.
        const bool defined = std::any_of(codes.begin(), codes.end(), [&](const auto& c) { return c.second == code; });
        EXPECT_EQ(std::string(OrvResultName(code)) != "Unknown", defined) << "OrvResultName(" << code << ")";
    }
}

// Each block builds one message with the library and compares it with the bytes printed in the
// guide. Fields not set keep their defaults, so a changed default shows up here too.
TEST(Guide, WorkedExamples) {
    {
        OrvProtocol::FiHeader h;
        h.interfaceId = 1;
        h.messageType = OrvProtocol::FiMessageType::Request;
        h.messageId = 7;
        h.timeout = 5;
        TopStream s(8);
        h.WriteBinaryStream(s);
        EXPECT_EQ(Hex(Block("fi-request")), Hex(Written(s)));
    }
    {
        TopStream s(64);
        OrvProtocol::GenericError(OrvProtocol::GenericErrorCode::UnidentifiedClient,
                                  OrvProtocol::kUnidentifiedClientText)
            .WriteBinaryStream(s);
        EXPECT_EQ(Hex(Block("generic-error-15")), Hex(Written(s)));
    }
    // An ORV packet: header with checksum over an FI message written behind offset 14.
    const auto packet = [](uint8_t version, uint16_t to, uint16_t from, uint16_t counter,
                           const OrvProtocol::FiHeader& fi, const Bytes& payload) {
        TopStream s(64);
        // Leaves room for the header, which can only be written last: its size and checksum depend
        // on what follows it.
        s.SetPos(OrvProtocol::OrvHeader::kSize);
        fi.WriteBinaryStream(s);
        if (!payload.empty()) s.Write(payload.data(), static_cast<uint32_t>(payload.size()));
        OrvProtocol::OrvHeader h;
        h.version = version;
        h.to = to;
        h.from = from;
        h.counter = counter;
        // The size counts the header itself. For the d-event example it is 14 + 8 + 2 = 24: ORV
        // header, FI header and two payload bytes.
        h.size = static_cast<uint16_t>(s.GetUsedSize());
        OrvProtocol::WriteHeaderWithChecksum(h, s);
        return Written(s);
    };
    {
        OrvProtocol::FiHeader fi;
        fi.interfaceId = 1;
        fi.messageType = OrvProtocol::FiMessageType::Request;
        fi.messageId = 7;
        fi.timeout = 5;
        EXPECT_EQ(Hex(Block("orv-packet-method1")), Hex(packet(1, 5, 16, 1, fi, {})));
    }
    {
        OrvProtocol::FiHeader fi;
        fi.interfaceId = 2;
        fi.messageType = OrvProtocol::FiMessageType::DEvent;
        fi.messageId = 11;
        // The event travels opposite to the request above: to 16 from 5 instead of to 5 from 16.
        EXPECT_EQ(Hex(Block("d-event-packet")), Hex(packet(1, 16, 5, 0, fi, {0xCA, 0xFE})));
    }
    {
        TopStream s(64);
        OrvProtocol::WriteAddToRouterTable(s, 1, 0);
        EXPECT_EQ(Hex(Block("add-to-router-table")), Hex(Written(s)));
    }
    {
        // The control message is built in a stream of its own and then appended behind the frame
        // header, so the expected bytes hold both parts in the order they are sent.
        TopStream control(64);
        OrvProtocol::BuildControlMessage(control, OrvProtocol::MonitorCode::LinkOk, nullptr);
        TopStream frame(64);
        OrvProtocol::TcpHeader(OrvProtocol::FrameKind::Control, 3, 0, 0x0102).WriteBinaryStream(frame);
        frame.Write(control.GetBuffer(), control.GetUsedSize());
        EXPECT_EQ(Hex(Block("ping-v3")), Hex(Written(frame)));
    }
    {
        TopStream s(128);
        Supervisor::TraceEvent::FromText("abc", 0).WriteBinaryStream(s);
        EXPECT_EQ(Hex(Block("trace-abc")), Hex(Written(s)));
    }
}
