/*
 * Configures a Cirronet radio module over a serial port and sends data through it. Initialize
 * comes first: it finds the module's baud rate, moves the module to the port's own rate if they
 * differ, resets it, writes the settings and starts the monitor. Commands need command mode, which
 * is entered by a pin and confirmed by a prompt. The reading loops all go through ReadByteWithin,
 * where a timeout, an abort or a failed port ends them. ApplySettings decides between plain and
 * packet sending, and SendData follows that choice.
 */
#include "radiodevice/CirronetImpl.h"

#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Serial.h"
#include "platform/Threads.h"
#include "radiodevice/PinHelper.h"
#include "radiodevice/RadioComPort.h"
#include "radiodevice/RadioText.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

namespace {

constexpr char kCr = '\r';
constexpr uint32_t kReadFlagsEcho = 1;
constexpr uint32_t kReadFlagsPlain = 0;
// The echo deadlines below allow time for the same number of characters; change them together.
constexpr uint32_t kMaxEchoBytes = 15;
const wchar_t* const kApplySettings = L"CirronetImpl::ApplySettings";
const wchar_t* const kResetAndGet = L"CirronetImpl::ResetAndGetRadioInfoString";

// Gives the packet mode that replaces a transparent one: 0 becomes 9, while 17, 18 and 20 lose 16
// and become 1, 2 and 4. It must cover the modes IsTransparentWriteMode calls transparent. For
// others, packet is left untouched.
bool isPacketCounterpart(uint8_t mode, uint8_t* packet) {
    switch (mode) {
        case 0:
            *packet = 9;
            return true;
        case 17:
            *packet = 1;
            return true;
        case 18:
            *packet = 2;
            return true;
        case 20:
            *packet = 4;
            return true;
        default:
            return false;
    }
}

// The same ten modes that IsTransparentWriteMode knows; a mode added to one belongs in the other
// too.
bool validProtocolMode(uint8_t mode) {
    switch (mode) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 9:
        case 10:
        case 12:
        case 17:
        case 18:
        case 20:
            return true;
        default:
            return false;
    }
}

}  // namespace

// False has two meanings: a packet mode when valid is true, an unknown mode when it is false.
// valid must not be null.
bool IsTransparentWriteMode(uint8_t mode, bool* valid) {
    *valid = true;
    switch (mode) {
        case 0:
        case 17:
        case 18:
        case 20:
            return true;
        case 1:
        case 2:
        case 4:
        case 9:
        case 10:
        case 12:
            return false;
        default:
            *valid = false;
            runtime::ConsoleLine(L"%s Invalid packet mode.\r\n", L"IsTransparentWriteMode");
            return false;
    }
}

CirronetImpl::CirronetImpl() : m_last_frame_time(platform::tickCount()) {}

CirronetImpl::~CirronetImpl() {
    // The monitor uses the pin helper given to it in Initialize, so its thread has to end before
    // this object goes.
    m_monitor.Thread().Stop();
}

bool CirronetImpl::PortReady() const {
    return m_port != nullptr && m_port->IsOpen();
}

bool CirronetImpl::Aborted() const {
    return m_abort_signal != nullptr && m_abort_signal->aborted.load() != 0;
}

bool CirronetImpl::WriteText(const char* text, size_t length) {
    if (!PortReady()) return false;
    uint32_t written = 0;
    // A short write counts as a failure, since half a command is of no use.
    return m_port->Write(static_cast<uint32_t>(length), text, &written) && written == length;
}

bool CirronetImpl::ReadByte(uint32_t flags, uint32_t milliseconds, uint8_t* byte) {
    uint32_t got = 0;
    return m_port->Read(flags, 1, byte, milliseconds, &got) && got == 1;
}

bool CirronetImpl::PortFailed() const {
    return m_port == nullptr || m_port->DeviceFailed();
}

// Reads up to 15 bytes looking for text; 15 bytes without the text still count as an echo.
bool CirronetImpl::MatchEcho(const char* text, const runtime::Deadline& first, const runtime::Deadline& total) {
    const size_t length = std::strlen(text);
    size_t matched = 0;
    uint32_t count = 0;
    while (count < kMaxEchoBytes) {
        uint8_t byte = 0;
        // A silent module is given up at the first deadline; once a byte has arrived, the rest may
        // use the longer one.
        const NextByte next = ReadByteWithin(count == 0 ? first : total, kReadFlagsEcho, &byte);
        if (next == NextByte::Stop) return false;
        // An empty read does not count towards the 15 bytes; the deadline bounds these repeats.
        if (next == NextByte::Again) continue;
        ++count;
        if (length > 0 && byte == static_cast<uint8_t>(text[matched])) {
            if (++matched == length) return true;
        } else {
            matched = 0;
        }
    }
    return true;
}

bool CirronetImpl::SendCommand(const char* code, uint8_t value, bool expectEcho) {
    if (!PortReady()) return false;
    const uint32_t start = platform::tickCount();
    char hex[4];
    // The value goes out in lower-case hex without a leading zero: code "pw" with 52 is sent as
    // "pw34" and a carriage return. 255 gives "ff", so the buffer is large enough for each byte
    // value.
    std::snprintf(hex, sizeof hex, "%x", value);
    if (!WriteText(code, 2) || !WriteText(hex, std::strlen(hex)) || !WriteText(&kCr, 1)) return false;
    // True then says just that the bytes were written, not that the module took them.
    if (!expectEcho) return true;
    // Only the value's digits are looked for, not the code. Both deadlines count from before the
    // write, so time spent writing is included.
    return MatchEcho(hex, runtime::Deadline::From(start, 750),
                     runtime::Deadline::From(start, m_port->TimeForChars(750, 0, 15)));
}

bool CirronetImpl::WaitForText(const char* text, uint32_t milliseconds) {
    if (!PortReady()) return false;
    const uint32_t start = platform::tickCount();
    return MatchEcho(text, runtime::Deadline::From(start, milliseconds),
                     runtime::Deadline::From(start, m_port->TimeForChars(milliseconds, 0, 15)));
}

// Again means that this read brought nothing but the port still works. Callers loop on it, and
// each round passes a shorter remaining time until Stop is returned.
CirronetImpl::NextByte CirronetImpl::ReadByteWithin(const runtime::Deadline& due, uint32_t flags, uint8_t* byte) {
    if (!PortReady() || Aborted()) return NextByte::Stop;
    const uint32_t left = due.Remaining();
    if (left == 0) return NextByte::Stop;
    if (ReadByte(flags, left, byte)) return NextByte::Byte;
    return PortFailed() ? NextByte::Stop : NextByte::Again;  // a failed port sends nothing more
}

bool CirronetImpl::Query(const char* query, uint8_t* answer) {
    if (!PortReady()) return false;
    // The query must be exactly three characters long; the carriage return takes the place of the
    // terminator.
    char line[4] = {query[0], query[1], query[2], kCr};
    if (!WriteText(line, 4)) return false;
    if (!WaitForText(query, 850)) return false;
    const runtime::Deadline due = runtime::Deadline::In(m_port->TimeForChars(850, 0, 8));
    char kept[4];
    size_t count = 0;
    for (;;) {
        uint8_t byte = 0;
        const NextByte next = ReadByteWithin(due, kReadFlagsPlain, &byte);
        if (next == NextByte::Stop) return false;
        if (next == NextByte::Again) continue;
        if (byte == static_cast<uint8_t>(kCr)) {
            // Carriage returns ahead of the answer are skipped and the first one after it ends it:
            // CR, "5", "c", CR keeps "5c".
            if (count == 0) continue;
            break;
        }
        kept[count++] = static_cast<char>(byte);
        // An answer without a carriage return ends at four characters, which also keeps the buffer
        // from overflowing.
        if (count == sizeof kept) break;
    }
    uint8_t value = 0;
    if (!ParseHexAnswer(kept, count, &value)) return false;
    if (answer) *answer = value;
    return true;
}

bool CirronetImpl::WaitForPrompt(uint32_t milliseconds) {
    if (!PortReady()) return false;
    // After a '>' the prompt's end may take the time of 255 characters more.
    const uint32_t start = platform::tickCount();
    const runtime::Deadline due = runtime::Deadline::From(start, milliseconds);
    const runtime::Deadline pendingDue = runtime::Deadline::From(start, m_port->TimeForChars(milliseconds, 0, 255));
    bool pending = false;
    for (;;) {
        uint8_t byte = 0;
        const NextByte next = ReadByteWithin(pending ? pendingDue : due, kReadFlagsEcho, &byte);
        if (next == NextByte::Stop) return false;
        if (next == NextByte::Again) continue;
        // The prompt is '>' directly followed by a space. Another byte in between drops back to
        // the shorter deadline, but a second '>' keeps the match alive, so ">> " is accepted.
        if (pending && byte == ' ') return true;
        pending = byte == '>';
    }
}

bool CirronetImpl::ReadInfoLine() {
    if (!PortReady()) return false;
    const runtime::Deadline due = runtime::Deadline::In(m_port->TimeForChars(1000, 0, 104));
    size_t count = 0;
    m_info[0] = '\0';
    for (;;) {
        uint8_t byte = 0;
        const NextByte next = ReadByteWithin(due, kReadFlagsPlain, &byte);
        if (next == NextByte::Stop) return false;
        if (next == NextByte::Again) continue;
        // Only leading carriage returns are dropped; later ones become part of the line.
        if (byte == static_cast<uint8_t>(kCr) && count == 0) continue;
        m_info[count++] = static_cast<char>(byte);
        m_info[count] = '\0';
        // A full buffer also counts as success, and ParseInfoLine then decides whether the text is
        // usable. The terminator is rewritten after each byte, so m_info stays a valid string even
        // on a timeout.
        if (byte == ']' || count == sizeof m_info - 1) return true;
    }
}

bool CirronetImpl::EnterCommandMode(uint32_t milliseconds) {
    if (!PortReady() || m_pin_helper == nullptr) return false;
    // Purged before the pin changes, so that an old '>' in the buffer is not taken for the new
    // prompt.
    if (!m_port->Purge()) return false;
    if (!m_pin_helper->SetCommandMode(true)) return false;
    // The time given is a pause after the pin change; the wait for the prompt has its own limit
    // from the port. An abort during the pause is noticed by WaitForPrompt.
    WaitOrAbort(milliseconds);
    return WaitForPrompt(m_port->GetPromptTimeout());
}

bool CirronetImpl::LeaveCommandMode(uint32_t milliseconds) {
    if (!PortReady() || m_pin_helper == nullptr) return false;
    if (!m_port->Purge()) return false;
    if (!m_pin_helper->SetCommandMode(false)) return false;
    WaitOrAbort(milliseconds);
    // No reply is awaited: true means that the pin was switched.
    return true;
}

// Changes the rate of the port, not of the module. Leaving and re-entering command mode brings a
// new prompt, and reading it proves that both sides use the same rate. DetectRadioRate relies on
// this as its test.
bool CirronetImpl::ChangePortRate(uint32_t index) {
    if (!PortReady() || m_pin_helper == nullptr || index >= kRadioRateCount) return false;
    if (!m_port->SetBaudRate(kRadioRates[index].rate)) return false;
    m_pin_helper->ResetMode();
    if (!LeaveCommandMode(100)) return false;
    return EnterCommandMode(0);
}

// On success the port is left at the rate found and the module in command mode, ready for
// commands. On failure the index is -1 and the port may be left at a rate that was merely tried.
bool CirronetImpl::DetectRadioRate(int32_t* index) {
    *index = -1;
    for (uint32_t i = 0; i < kRadioRateCount; ++i) {
        if (!PortReady()) return false;
        if (Aborted()) return false;
        if (ChangePortRate(i)) {
            *index = static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

bool CirronetImpl::SetRadioDataRate(uint32_t index) {
    if (index >= kRadioRateCount) return false;
    const bool sent = WriteText("m<\r", 3);
    const bool echoed = sent && WaitForText("m<", 700);
    // Waited for even when the echo was missed, so that the module's output is read off before
    // returning.
    WaitForPrompt(2000);
    if (!sent || !echoed) return false;
    // Sends the table's code, not the index. No echo is expected, as the module is changing its
    // rate; the port follows after a pause of 100 ms.
    if (!SendCommand("sd", kRadioRates[index].code, false)) return false;
    if (!WaitOrAbort(100)) return false;
    if (!ChangePortRate(index)) return false;
    // The prompt seen in ChangePortRate has already confirmed the new rate, so a failure from here
    // on does not change the result.
    if (WriteText("m>\r", 3)) {
        WaitForText("m>", 700);
        WaitForPrompt(2000);
    }
    return true;
}

bool CirronetImpl::ReadSerialNumber() {
    m_serial_number = 0;
    static const char* const queries[3] = {"zh?", "zm?", "zl?"};
    for (int i = 0; i < 3; ++i) {
        uint8_t byte = 0;
        if (!Query(queries[i], &byte)) return false;
        // The bytes come high, middle, low and are shifted by 16, 8 and 0: 0x01, 0x23, 0x45 give
        // 0x012345. If a query fails, the bytes read so far remain.
        m_serial_number |= static_cast<uint32_t>(byte) << (16 - 8 * i);
    }
    return true;
}

bool CirronetImpl::ResetAndGetRadioInfoString() {
    std::memset(m_info, 0, sizeof m_info);
    auto reset = [this] { return WriteText("z!\r", 3) && WaitForText("z!", 1500); };
    if (!reset()) return false;
    // A missing info line earns one more reset; a reset without its echo gives up at once.
    if (!ReadInfoLine()) {
        if (!reset()) return false;
        if (!ReadInfoLine()) {
            runtime::ConsoleLine(L"%s ::: failed to read info string.\r\n", kResetAndGet);
            return false;
        }
    }
    if (!WaitForPrompt(400)) return false;

    RadioInfo info;
    // A copy, so that clearing m_info below does not touch the text that was parsed.
    const std::string line(m_info);
    switch (ParseInfoLine(line, &info)) {
        case InfoParse::NoMatch:
        case InfoParse::OutOfRange:
            runtime::ConsoleLine("Failed to find model, version info and serial number in info string. :%s\r\n", line);
            return false;
        case InfoParse::WrongCaptures:
            runtime::ConsoleLine(
                L"%s ::: Failed to find model, fw version info and serial number in radio info string. "
                L"Wrong number of captures:%d :%s\r\n",
                kResetAndGet, static_cast<int32_t>(info.captures), line);
            return false;
        case InfoParse::Ok:
            break;
    }
    // Major and minor are packed so that versions compare as plain numbers: 5.58 becomes 5 * 256 +
    // 58 = 1338, or 0x53A. UpdateMaxDataLength depends on this.
    m_version = static_cast<uint32_t>(info.major) * 256u + static_cast<uint32_t>(info.minor);
    std::memset(m_info, 0, sizeof m_info);
    std::memcpy(m_info, info.matched.data(), std::min(info.matched.size(), sizeof m_info - 1));
    runtime::ConsoleLine(L"%s ::: Radio model WIT: %d, FW: v%d.%d\r\n", kResetAndGet, info.model, info.major,
                         info.minor);
    // The result is not checked: a radio whose serial number cannot be read is still usable.
    ReadSerialNumber();
    runtime::ConsoleLine(L"%s radio_info: %S\r\nradio_serial_number: 0x%X\r\nradio_version_number: 0x%X\r\n",
                         kResetAndGet, static_cast<const char*>(m_info), m_serial_number, m_version);
    return true;
}

bool CirronetImpl::check_and_setup(uint32_t leaveCommandMode) {
    int32_t index = -1;
    if (!DetectRadioRate(&index)) return false;
    // Detection has moved the port to the module's rate. The rate the port was opened with is the
    // one wanted, so on a difference the module is changed, not the port's setting. A negative
    // index would turn into a huge unsigned one and be refused by SetRadioDataRate.
    const int32_t openIndex = RadioRateIndex(m_port->GetOpenRate());
    bool result;
    if (index != openIndex) {
        result = SetRadioDataRate(static_cast<uint32_t>(openIndex)) && ResetAndGetRadioInfoString();
    } else {
        result = ResetAndGetRadioInfoString();
    }
    // On success with 0 the module stays in command mode, which Initialize needs for the settings
    // that follow. After a failure command mode is left in either case.
    if (leaveCommandMode == 1 || !result) {
        if (!LeaveCommandMode(0)) result = false;
    }
    return result;
}

bool CirronetImpl::Initialize(RadioComPort* port, IPinHelper* pinHelper, const RadioSettings& settings) {
    m_port = port;
    if (!PortReady()) return false;
    m_pin_helper = pinHelper;
    if (!check_and_setup(0)) {
        runtime::ConsoleLine(L"%s check_and_setup failed.\r\n", L"CirronetImpl::Initialize");
        return false;
    }
    // The answer is ignored, so a module that does not echo this command can still be initialised.
    SendCommand("zb", 1, true);
    if (!ApplySettings(settings)) return false;
    LeaveCommandMode(0);
    m_port->Purge();
    // The helper is handed over before the monitor's thread starts, and the thread starts after
    // the configuration dialogue has ended.
    m_monitor.SetPinHelper(m_pin_helper);
    m_monitor.Thread().Start();
    m_port->OnCommEvent(platform::commEvent::kErr);
    m_initialized = 1;
    return true;
}

bool CirronetImpl::ApplySettings(const RadioSettings& s) {
    // Cleared first, so that applying settings again can also turn packet mode off. The module
    // must be in command mode throughout.
    m_packet_mode = 0;
    m_listen_before_talk = s.listenBeforeTalk;
    m_transceiver_mode = s.transceiverMode;
    uint8_t protocolMode = s.protocolMode;
    if (s.transceiverMode == 0) {
        bool valid = true;
        const bool transparent = IsTransparentWriteMode(protocolMode, &valid);
        uint8_t packet = 0;
        // The values from MakeRadioSettings end up here: protocol mode 0 with listen-before-talk 1
        // is swapped for 9, and SendData then builds frames.
        if (valid && transparent && s.listenBeforeTalk == 1 && isPacketCounterpart(protocolMode, &packet)) {
            m_packet_mode = 1;
            protocolMode = packet;
        }
    }

    struct Step {
        const char* code;
        uint8_t value;
        bool accepted;
        const wchar_t* message;
    };
    auto upTo = [](uint8_t v, uint8_t max) { return v <= max; };
    // The range checks are worked out here, but a bad value stops the loop only at its own turn.
    // With hopping pattern 64, the four commands before it have already been sent. The protocol
    // mode in the table is the one after the swap.
    const Step steps[] = {
        {"wb", s.transceiverMode, upTo(s.transceiverMode, 1), L"%s failed to enter tranciever mode!!.\r\n"},
        {"pf", s.listenBeforeTalk, upTo(s.listenBeforeTalk, 1), L"%s failed to Set listen before talk!!\r\n"},
        {"wg", s.globalNetworkMode, upTo(s.globalNetworkMode, 1), L"%s failed to SetGlobalNetworkMode!!\r\n"},
        {"wl", s.lockoutKey, true, L"%s failed to set lockout key!!\r\n"},
        {"wn", s.hoppingPattern, upTo(s.hoppingPattern, 63), L"%s failed to Set hopping pattern!!\r\n"},
        {"sp", protocolMode, validProtocolMode(protocolMode), L"%s failed to Set Protocol Mode 02!!\r\n"},
        {"pr", s.packetAttemptsLimit, true, L"%s failed to Set Packet Attemts Limit!!\r\n"},
        {"wu", s.pointToPointDirectMode, upTo(s.pointToPointDirectMode, 1),
         L"%s failed to SetPointToPointDirectMode!!\r\n"},
        {"px", s.arqMode, upTo(s.arqMode, 1), L"%s failed to SetARQ_Mode!!\r\n"},
        {"dx", s.rangeOptimization, true, L"%s failed to SetRangeOptimization!!\r\n"},
        {"ww", s.carrierDetectMode, true, L"%s failed to SetCarrierDetectMode!!\r\n"},
        {"ph", s.hopDuration, upTo(s.hopDuration, 254), L"%s failed to SetHopDuration!!\r\n"},
        {"pn", s.maxRemoteCount, s.maxRemoteCount >= 1 && s.maxRemoteCount <= 62,
         L"%s failed to SetMaxRemoteCount!!\r\n"},
        {"pv", s.slotAssignmentMode, upTo(s.slotAssignmentMode, 1), L"%s failed to SetSlotAssignmentMode!!\r\n"},
        {"pw", s.baseSlotSize, upTo(s.baseSlotSize, 52), L"%s failed to SetBaseSlotSize!!\r\n"},
    };
    for (const Step& step : steps) {
        if (!step.accepted || !SendCommand(step.code, step.value, true)) {
            runtime::ConsoleLine(step.message, kApplySettings);
            return false;
        }
    }

    m_max_data_length = 0;
    if (m_packet_mode) {
        // Stands in until the module's own limit has been read; if that fails, so does the whole
        // call.
        m_max_data_length = 20;
        if (!UpdateMaxDataLength()) {
            runtime::ConsoleLine(L"%s [REMOTE] Failed to update MaxDataLength\r\n", kApplySettings);
            return false;
        }
    }
    return true;
}

bool CirronetImpl::UpdateMaxDataLength() {
    uint8_t answer = 0;
    // Needs command mode. If the query fails, the earlier limit stays in force.
    if (!Query("pl?", &answer)) return false;
    m_max_data_length = answer;
    // Remotes before firmware 5.58 lose 20 bytes of every packet to their own header.
    if (m_listen_before_talk == 1 && m_version < kRemoteFullPayloadVersion) {
        // An answer of 96 leaves 76 bytes. An answer of 20 or less gives 0 instead of wrapping
        // round, and SendData then refuses to send.
        m_max_data_length = answer > 20 ? static_cast<uint8_t>(answer - 20) : 0;
    }
    return true;
}

// Asks for the payload limit again after a connection. A failure is just logged: the old limit
// stays and the result is 1 regardless.
uint32_t CirronetImpl::UpdateSettingsOnConnected() {
    if (m_transceiver_mode == 0 && m_packet_mode) {
        EnterCommandMode(0);
        if (!UpdateMaxDataLength()) {
            runtime::ConsoleLine(L"%s [REMOTE] Failed to update MaxDataLength\r\n",
                                 L"CirronetImpl::UpdateSettingsOnConnected");
        }
        LeaveCommandMode(0);
    }
    return 1;
}

bool CirronetImpl::SendData(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written) {
    if (!PortReady()) return false;
    uint32_t local = 0;
    uint32_t* count = written ? written : &local;
    *count = 0;
    // Outside packet mode the data goes to the port unframed, and the port fills in the count.
    if (!m_packet_mode) return m_port->WriteData(length, data, milliseconds, count);
    if (m_max_data_length == 0) {
        // The module reported no room for a payload: nothing can go out until that changes.
        platform::setLastSerialError(kNoPacketRoom);
        // Reported once until sending becomes possible again, so that repeated attempts do not
        // flood the console.
        if (!m_reported_no_room) {
            m_reported_no_room = true;
            runtime::ConsoleLine(L"%s [REMOTE] The radio cannot send: its largest packet payload is 0.\r\n",
                                 L"CirronetImpl::SendData");
        }
        return false;
    }
    m_reported_no_room = false;
    if (length == 0) return true;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint64_t frequency = platform::performanceFrequency();
    uint8_t frame[3 + 255];
    for (uint32_t offset = 0; offset < length;) {
        // With a limit of 96, 200 bytes go out as chunks of 96, 96 and 8, which makes writes of
        // 99, 99 and 11 bytes. A chunk fits the one-byte length field because the limit itself
        // comes from a one-byte answer.
        const uint32_t chunk = std::min<uint32_t>(m_max_data_length, length - offset);
        // At least 10 ms between frames, measured from when the last one went out.
        if (m_last_frame_counter != 0) {
            for (;;) {
                const uint64_t elapsedUs =
                    (platform::performanceCounter() - m_last_frame_counter) * 1000000u / frequency;
                if (elapsedUs >= 10000) break;
                // Rounded up to whole milliseconds: with 9500 microseconds gone, 500 remain and
                // the sleep is 1 ms, where rounding down would give 0 and a busy loop. The time is
                // checked again afterwards, as a sleep may end early.
                platform::sleepMs(static_cast<uint32_t>((10000 - elapsedUs + 999) / 1000));
            }
        }
        // Taken before the write, so a write that itself lasts 10 ms or more causes no further
        // pause.
        m_last_frame_counter = platform::performanceCounter();
        m_last_frame_time = platform::tickCount();
        frame[0] = 0xE9;
        frame[1] = 0x00;
        frame[2] = static_cast<uint8_t>(chunk);
        std::memcpy(frame + 3, bytes + offset, chunk);
        uint32_t sent = 0;
        // The time limit applies to each frame, not to the whole call. On failure the count holds
        // the payload of the frames completed so far, without their headers.
        if (!m_port->WriteData(chunk + 3, frame, milliseconds, &sent) || sent < chunk + 3) return false;
        *count += chunk;
        offset += chunk;
    }
    return true;
}

uint8_t CirronetImpl::QueryWr() {
    EnterCommandMode(0);
    uint8_t answer = 0;
    // A failed query also gives 0, so callers cannot tell it from a real answer of 0.
    if (!Query("wr?", &answer)) answer = 0;
    LeaveCommandMode(0);
    return answer;
}

bool CirronetImpl::SetWcKb(uint8_t kbValue, uint8_t wcValue) {
    bool result = false;
    if (EnterCommandMode(0)) {
        // The first value is sent before kbValue is checked: with kbValue 2 the result is false,
        // yet "wc" has already reached the module.
        if (SendCommand("wc", wcValue, true) && kbValue <= 1) result = SendCommand("kb", kbValue, false);
    }
    // Also done when entering failed, because the pin may have been switched before the prompt
    // went missing.
    if (!LeaveCommandMode(0)) result = false;
    return result;
}

bool CirronetImpl::SetWp(uint32_t enabled) {
    // The sense is inverted: a nonzero argument sends 0, and zero sends 1. Unlike SetWcKb, this
    // does not enter command mode itself, so the caller must have done so.
    return SendCommand("wp", enabled != 0 ? 0 : 1, true);
}

}  // namespace OrvStack
