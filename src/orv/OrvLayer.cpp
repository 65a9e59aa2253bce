#include "orv/OrvLayer.h"

#include <exception>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "wire/RouterMessage.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "serialization/StreamPositionKeeper.h"
#include "wire/FiHeader.h"
#include "wire/GenericError.h"

namespace OrvStack {

namespace {

constexpr const char* kReceive = "OrvStack::OrvLayer::Receive";
constexpr const char* kHandleOrvMessage = "OrvStack::OrvLayer::HandleOrvMessage";
constexpr const char* kHandleRouterMessage = "OrvStack::OrvLayer::HandleRouterMessage";
constexpr const char* kSend = "OrvStack::OrvLayer::Send";

constexpr const char* kThreadMethod = "OrvStack::OrvLayer::ThreadMethod";
constexpr size_t kProcessNameMax = 260;
// Formatted reports are cut like a 256-byte buffer would cut them.
constexpr size_t kReportMax = 255;
constexpr const char* kPrefix = "OrvStack::OrvLayer::";

struct ProcessNames {
    std::wstring wide;
    std::string narrow;
};

ProcessNames& Names() {
    static ProcessNames names;
    return names;
}

std::once_flag g_process_name_once;

void FillProcessName() {
    std::call_once(g_process_name_once, [] {
        std::wstring path;
        try {
            path = platform::hostExecutablePath();
        } catch (const std::exception&) {
            path.clear();
        }
        const size_t slash = path.find_last_of(L"\\/");
        if (slash == std::wstring::npos) return;
        std::wstring name = path.substr(slash + 1);
        if (name.size() > kProcessNameMax) name.resize(kProcessNameMax);
        std::string narrow = platform::wideToUtf8(name);
        if (narrow.size() > kProcessNameMax) narrow.resize(kProcessNameMax);
        Names().wide = std::move(name);
        Names().narrow = std::move(narrow);
    });
}

std::string Hex(uint32_t value) {
    return runtime::FormatNarrow("%x", value);
}

}  // namespace

const std::wstring& OrvProcessName() {
    FillProcessName();
    return Names().wide;
}

const std::string& OrvProcessNameA() {
    FillProcessName();
    return Names().narrow;
}

OrvLayer::OrvLayer(uint16_t localAddress)
    : NetworkNode(L"OrvLayerNode"),
      m_reporter(kPrefix, kReportMax, Reporter::Echo::ReportLine, Reporter::Ask::Kind),
      m_local_address(localAddress),
      m_stream_pool(TopStreamPool::kStreamCapacity, TopStreamPool::kIdleLimit),
      m_registration_retry([this] { RetryAddToRouterTable(); }) {
    FillProcessName();
}

template <class F>
void OrvLayer::Guarded(F step) {
    try {
        step();
    } catch (const std::exception& e) {
        Report(std::string(kThreadMethod) + ": caught exception: " + e.what() + "!\n", kErrorLevel, 0);
    } catch (...) {
        Report(std::string(kThreadMethod) + ": caught unknown exception!\n", kErrorLevel, 0);
    }
}

OrvLayer::~OrvLayer() {
    Deactivate();
}

bool OrvLayer::SetCallback(IOrvLayerUser* callback) {
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::SetCallback");
    if (m_fi_callback != nullptr && callback != nullptr) {
        runtime::ConsoleLine(L"%s:%s, A FI callback is already registered!\r\n", OrvProcessName(),
                             L"OrvStack::OrvLayer::SetCallback");
        return false;
    }
    m_fi_callback = callback;
    return true;
}

bool OrvLayer::SetRawCallback(RawCallback* callback) {
    if (m_raw_callback.load() != nullptr && callback != nullptr) {
        runtime::ConsoleLine(L"%s:%s, A raw callback is already registered!\r\n", OrvProcessName(),
                             L"OrvStack::OrvLayer::SetRawCallback");
        return false;
    }
    m_raw_callback.store(callback);
    return true;
}

void OrvLayer::SetLocalAddress(uint16_t address) {
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::SetLocalAddress");
    m_local_address.store(address);
}

uint16_t OrvLayer::GetLocalAddress() const {
    return m_registered.load() != 0 ? m_local_address.load() : 0;
}

TopStreamPtr OrvLayer::GetStream() {
    TopStreamPtr stream = m_stream_pool.Get();
    stream->SetPos(OrvProtocol::OrvHeader::kSize);
    return stream;
}

NetworkQueuePtr OrvLayer::GetNetwork() {
    NetworkQueuePtr queue = NetworkNode::GetNetwork();
    if (!queue) {
        runtime::ConsoleLine(L"%s:%s, 0x%08x (%s), Fail!(pNetworkQueue==NULL)!\r\n", OrvProcessName(),
                             L"OrvStack::OrvLayer::GetNetwork",
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), NetworkNode::GetName());
    }
    return queue;
}

bool OrvLayer::GetConnectionEntry(uint16_t address, ConnectionEntry& entry) {
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::GetConnectionEntry");
    const auto it = m_connections.find(address);
    if (it == m_connections.end()) return false;
    entry = it->second;
    return true;
}

void OrvLayer::Connect(uint16_t address, const std::shared_ptr<IOrvLayerUser>& callback, bool resetCounter) {
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::Connect");
    const auto [it, inserted] = m_connections.try_emplace(address);
    it->second.callback = callback;
    it->second.owner = callback.get();
    if (!inserted && resetCounter) it->second.expected_counter = 1;
}

void OrvLayer::Disconnect(uint16_t address) {
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::Disconnect");
    m_connections.erase(address);
}

void OrvLayer::Disconnect(uint16_t address, const IOrvLayerUser* owner) {
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::Disconnect");
    const auto it = m_connections.find(address);
    if (it != m_connections.end() && it->second.owner == owner) m_connections.erase(it);
}

std::vector<std::shared_ptr<IOrvLayerUser>> OrvLayer::UsersToTell(std::vector<std::shared_ptr<IOrvLayerUser>>& untold) {
    // Taken before anyone is called: a user told may connect or disconnect addresses. The
    // users not told are kept too: the last reference to one may be the one taken here,
    // and letting it go inside the loop would take its entry out of the map being walked.
    std::vector<std::shared_ptr<IOrvLayerUser>> users;
    FiLayerCallback* const shared = m_fi_callback != nullptr ? m_fi_callback->GetClientCallback() : nullptr;
    for (const auto& [address, entry] : m_connections) {
        (void)address;
        std::shared_ptr<IOrvLayerUser> user = entry.callback.lock();
        if (!user) continue;
        if (m_fi_callback != nullptr && user->UsesClientCallback(shared)) {
            untold.push_back(std::move(user));
            continue;
        }
        users.push_back(std::move(user));
    }
    return users;
}

void OrvLayer::Trace(const std::string& text, uint32_t level, uint16_t kind) {
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::Trace");
    if (m_fi_callback != nullptr) m_fi_callback->Trace(text, level, kind);
}

void OrvLayer::Report(const std::string& text, uint32_t level, uint16_t kind) {
    m_reporter.EchoText(text, Reporter::Echo::ReportLine);
    Trace(text, level, kind);
}

void OrvLayer::Register(NetworkQueuePtr queue) {
    // A new link replaces the old one without the base class's check.
    const NetworkQueuePtr current = GetSendQueue();
    if (current) NetworkNode::Deregister(current);
    NetworkNode::Register(std::move(queue));
    // A Deactivate racing with this stops the retry at its first run.
    if (m_active.load() == 0) return;
    Guarded([this] { SendAddToRouterTable(); });
}

void OrvLayer::Deregister(NetworkQueuePtr queue) {
    if (!queue || queue != GetSendQueue()) return;
    {
        // Released after the lock: the last reference to a user may be among them.
        std::vector<std::shared_ptr<IOrvLayerUser>> users;
        std::vector<std::shared_ptr<IOrvLayerUser>> untold;
        CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::Deregister");
        // Unregistered before anyone is told, so that a user asking for the address from
        // its Disconnected gets 0 rather than the lost one.
        m_registered.store(0);
        users = UsersToTell(untold);
        for (const auto& user : users) user->Disconnected();
        if (m_fi_callback != nullptr) m_fi_callback->Disconnected();
    }
    // The queue may go with the last reference here: not under the state lock.
    NetworkNode::Deregister(std::move(queue));
}

void OrvLayer::Receive(NetworkQueuePtr source, TopStreamPtr& packet, uint32_t /*id*/) {
    if (!packet) {
        if (source) {
            if (source->IsEnabled())
                Register(source);
            else
                Deregister(source);
        }
        return;
    }
    const bool silent = OrvProtocol::IsSilentPacket(*packet);
    if (!source) {
        runtime::ConsoleLine(L"%s:%s, %s %S source==NULL\r\n", OrvProcessName(), kReceive, NetworkNode::GetName(),
                             ThreadLabel());
        if (!silent) {
            Report(std::string(kReceive) + ": (" + platform::wideToUtf8(NetworkNode::GetName()) + ":" + ThreadLabel() +
                       ") source queue was not set (NULL)!\n",
                   kErrorLevel, 3);
        }
        return;
    }

    if (RawCallback* raw = m_raw_callback.load()) raw->RawReceived(source, packet);

    packet->SetPos(0);
    OrvProtocol::OrvHeader header;
    header.ParseBinaryStream(*packet);
    if (header.checksum != 0 && !OrvProtocol::VerifyChecksum(header, *packet)) {
        if (!OrvProtocol::IsSilentPacket(*packet))
            Report(std::string(kReceive) + ": orv checksum error!\n", kErrorLevel, 3);
        return;
    }
    packet->SetPos(OrvProtocol::OrvHeader::kSize);

    if (header.IsRouterMessage()) {
        HandleRouterMessage(header, packet);
        return;
    }
    if (HandleOrvMessage(header, packet) != 0) return;

    const int64_t rest = static_cast<int64_t>(packet->GetUsedSize()) - static_cast<int64_t>(packet->GetPos());
    const int32_t restShown = rest > 0 ? static_cast<int32_t>(rest) : 0;
    runtime::ConsoleLine(L"%s:%s, Failed to handle ORV Package. Size after OrvHead = %d\r\n", OrvProcessName(),
                         kReceive, restShown);
    if (restShown >= static_cast<int32_t>(OrvProtocol::FiHeader::kSize)) SendDefaultErrorResponse(header, packet);
}

bool OrvLayer::ReceiveDirect(NetworkQueuePtr source, TopStreamPtr& packet, uint32_t /*id*/) {
    if (!packet || !source) return false;
    if (const RawCallback* raw = m_raw_callback.load(); raw != nullptr && raw->WantsReceived()) return false;
    if (packet->GetUsedSize() < OrvProtocol::OrvHeader::kSize + OrvProtocol::FiHeader::kSize) return false;
    // A first look at the FI message type (the byte after the interface id) keeps events
    // from being checked twice.
    if (packet->GetBuffer()[OrvProtocol::OrvHeader::kSize + 1] != OrvProtocol::FiMessageType::Response) return false;
    packet->SetPos(0);
    OrvProtocol::OrvHeader header;
    header.ParseBinaryStream(*packet);
    if (header.IsRouterMessage() || (header.checksum != 0 && !OrvProtocol::VerifyChecksum(header, *packet))) {
        packet->SetPos(0);
        return false;
    }
    packet->SetPos(OrvProtocol::OrvHeader::kSize);

    // Released after the state lock: the last reference to a user may be this one.
    std::shared_ptr<IOrvLayerUser> held;
    CompletedRequest completed;
    bool taken = false;
    {
        CCritLock state(&m_state_lock);
        if (!state.TryLockBriefly()) return false;
        IOrvLayerUser* receiver = nullptr;
        const auto it = m_connections.find(header.from);
        ConnectionEntry* entry = nullptr;
        if (it == m_connections.end()) {
            // A numbered packet without a connection is reported on the queue thread.
            if (header.counter == 0) receiver = m_fi_callback;
        } else if (header.counter == 0 || header.counter == it->second.expected_counter) {
            entry = &it->second;
            held = entry->callback.lock();
            receiver = held.get();
        }
        // Under the state lock, like Connected and Disconnected: the base object clears
        // itself from the layer under it before it goes.
        // A user held by reference is woken after the state lock; the base object only
        // lives under it, so it wakes its waiter itself.
        if (receiver != nullptr && receiver->TryCompleteRequest(header, packet, held ? &completed : nullptr)) {
            taken = true;
            if (entry != nullptr && header.counter != 0) {
                entry->expected_counter = static_cast<uint16_t>(header.counter + 1);
                if (entry->expected_counter == 0) entry->expected_counter = 1;
            }
        }
    }
    if (completed.request != nullptr) held->WakeCompleted(completed);
    if (!taken) packet->SetPos(0);
    return taken;
}

void OrvLayer::ReceiveRunPacket(const NetworkQueuePtr& source, PacketRun& run, uint32_t index) {
    const RawCallback* const raw = m_raw_callback.load();
    const PacketRun::Packet& at = run.At(index);
    uint8_t* const bytes = run.Bytes(index);
    constexpr uint32_t kFiTypeAt = OrvProtocol::OrvHeader::kSize + 1;
    const bool inPlace = (raw == nullptr || !raw->WantsReceived()) &&
                         at.size >= OrvProtocol::OrvHeader::kSize + OrvProtocol::FiHeader::kSize &&
                         (bytes[1] & OrvProtocol::OrvHeader::kRouterType) == 0 &&
                         bytes[kFiTypeAt] == OrvProtocol::FiMessageType::DEvent;
    if (!inPlace) {
        TopStreamPtr own = m_stream_pool.Get(at.size);
        own->Write(bytes, at.size);
        own->SetPos(0);
        Receive(source, own, 0);
        return;
    }
    m_run_window->Show(bytes, at.size);
    TopStreamPtr window = m_run_window;
    Receive(source, window, 0);
    window.reset();
    if (m_run_window.use_count() != 1) {
        // Nobody is to keep an event's stream; one that did gets its own copy of the bytes
        // before the run is filled again, and the next event a new window.
        TopStream& kept = *m_run_window;
        kept = TopStream(*m_run_window);
        m_run_window = std::make_shared<TopStreamWindow>();
        return;
    }
    m_run_window->Show(nullptr, 0);  // the run may be filled again from here on
}

void OrvLayer::SendDefaultErrorResponse(const OrvProtocol::OrvHeader& header, TopStreamPtr& packet) {
    OrvProtocol::FiHeader fi;
    fi.ParseBinaryStream(*packet);
    if (fi.messageType != OrvProtocol::FiMessageType::Request) return;

    TopStreamPtr reply = GetStream();
    OrvProtocol::FiHeader answer = fi;
    answer.messageType = OrvProtocol::FiMessageType::Response;
    answer.result = OrvProtocol::FiResult::ProtocolError;
    answer.offset = 0;
    answer.WriteBinaryStream(*reply);
    OrvProtocol::GenericError(OrvProtocol::GenericErrorCode::UnidentifiedClient, OrvProtocol::kUnidentifiedClientText)
        .WriteBinaryStream(*reply);
    reply->SetPos(0);

    OrvProtocol::OrvHeader out = header;
    out.to = header.from;
    out.from = header.to;
    out.size = static_cast<uint16_t>(reply->GetUsedSize());
    out.checksum = 0;
    OrvProtocol::WriteHeaderWithChecksum(out, *reply);
    runtime::ConsoleLine(L"%s:%s, Send default error response\r\n", OrvProcessName(), kReceive);
    NetworkNode::Send(reply, kDefaultErrorExpiryMs, false, 0);
}

uint32_t OrvLayer::HandleOrvMessage(OrvProtocol::OrvHeader& header, TopStreamPtr& packet) {
    const bool silent = OrvProtocol::IsSilentPacket(*packet);
    const std::string& process = OrvProcessNameA();
    IOrvLayerUser* receiver = nullptr;
    // Keeps a connection's user alive for the delivery; released after the state lock.
    std::shared_ptr<IOrvLayerUser> held;
    {
        CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::HandleOrvMessage");
        receiver = m_fi_callback;
        const auto it = m_connections.find(header.from);
        if (it == m_connections.end()) {
            if (header.counter != 0) {
                if (!silent) {
                    Report(process + "::" + kHandleOrvMessage + ": received numbered ORV packet from " +
                               std::to_string(header.from) + " without connection!\n",
                           kErrorLevel, 1);
                }
                try {
                    // Only a look: the caller reads the FI header again for its answer.
                    StreamPositionKeeper keep(*packet);
                    OrvProtocol::FiHeader fi;
                    fi.ParseBinaryStream(*packet);
                    runtime::ConsoleLine(L"%s::%s, V=0x%02x T=%02x T@%d[0x%04x] F@%d[0x%04x] Z=%d C=%d #%08x\r\n",
                                         OrvProcessName(), kHandleOrvMessage, header.version, header.type, header.to,
                                         header.to, header.from, header.from, header.size, header.counter,
                                         header.checksum);
                    runtime::ConsoleLine(L"%s::%s, type=%s msg=%d|%d(0x%02x) hdlr=%d rs=%s[%d]\r\n", OrvProcessName(),
                                         kHandleOrvMessage, OrvProtocol::GetMessageTypeName(fi.messageType),
                                         fi.interfaceId, fi.messageId, fi.messageId, fi.handler,
                                         OrvProtocol::GetResultName(fi.result), fi.result);
                } catch (const TopStreamException&) {
                    // Too short for an FI header: no detail lines.
                }
                return 0;
            }
        } else {
            ConnectionEntry& entry = it->second;
            if (header.counter != 0) {
                if (header.counter != entry.expected_counter && !silent) {
                    const char* what = header.counter < entry.expected_counter
                                           ? " received ORV packet with wrong counter (got old package): "
                                           : " received ORV packet with wrong counter (lost package(s)): ";
                    Report(process + "::" + kHandleOrvMessage + what + std::to_string(header.counter) +
                               " expected: " + std::to_string(entry.expected_counter) +
                               " from: " + std::to_string(header.from) + " to: " + std::to_string(header.to),
                           kErrorLevel, 2);
                }
                entry.expected_counter = static_cast<uint16_t>(header.counter + 1);
                if (entry.expected_counter == 0) entry.expected_counter = 1;
            }
            held = entry.callback.lock();
            if (held) {
                receiver = held.get();
            } else if (!silent) {
                Report(process + "::" + kHandleOrvMessage + ": callback in connection map set to null!", kErrorLevel,
                       0);
            }
        }
    }
    if (receiver == nullptr) {
        if (!silent) Report(process + "::" + kHandleOrvMessage + ": callback is null!\n", kErrorLevel, 0);
        return 0;
    }
    receiver->Receive(&header, packet);
    return 1;
}

void OrvLayer::HandleRouterMessage(const OrvProtocol::OrvHeader& header, TopStreamPtr& packet) {
    OrvProtocol::RouterMessage message;
    message.ParseBinaryStream(*packet);
    if (message.routeId != OrvProtocol::RouteId::Acknowledge) return;

    m_local_address.store(message.address);
    m_registered.store(1);
    m_protocol_version.store(static_cast<uint8_t>(header.version & 0x0F));
    // Before the state lock: the retry's trace takes it, and this waits for a running retry.
    m_registration_retry.Cancel();

    // Released after the lock: the last reference to a user may be among them.
    std::vector<std::shared_ptr<IOrvLayerUser>> users;
    std::vector<std::shared_ptr<IOrvLayerUser>> untold;
    CLockEx lock(&m_state_lock, L"OrvStack::OrvLayer::HandleRouterMessage");
    if (m_fi_callback != nullptr) {
        m_fi_callback->Trace(std::string(kHandleRouterMessage) + "Added to router [" +
                                 std::to_string(m_local_address.load()) + "], call back Connected().",
                             kNoticeLevel, 0);
        m_fi_callback->Connected();
    }
    users = UsersToTell(untold);
    for (const auto& user : users) user->Connected();
}

void OrvLayer::Send(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags) {
    const NetworkQueuePtr sendQueue = GetSendQueue();
    if (!sendQueue || !packet) {
        if ((packet && OrvProtocol::IsSilentPacket(*packet)) || (flags & 0x02) != 0) return;
        const std::string text =
            m_reporter.Format("%S::%S, %S %s m_send_queue or top_stream is NULL\r\n", OrvProcessName(),
                              L"OrvStack::OrvLayer::Send", NetworkNode::GetName(), ThreadLabel());
        Report(text, kErrorLevel, 0);
        return;
    }

    CCritLock stateHolder(&m_state_lock);
    stateHolder.Lock();
    const auto it = m_connections.find(address);
    if (it == m_connections.end()) {
        if (!OrvProtocol::IsSilentPacket(*packet))
            Report(std::string(kSend) + ": address " + Hex(address) + " not connected!\n", kNoticeLevel, 1);
        return;
    }
    ConnectionEntry& entry = it->second;
    entry.sent_counter = static_cast<uint16_t>(entry.sent_counter + 1);
    if (entry.sent_counter == 0) entry.sent_counter = 1;
    if (packet->GetUsedSize() < OrvProtocol::OrvHeader::kSize)
        throw std::runtime_error("OrvLayer::Send() message too short.");

    WriteDataHeader(*packet, address, entry.sent_counter, flags);

    // Packets leave in the order of their counters: each takes a turn with its counter, and
    // waits for it without the state lock. The sender before may be held back by a full
    // link queue: wait no longer than this packet may live, so that the caller gets its call
    // back (the turn is then given up, and the ones after it go on).
    runtime::SendTurns::Turn turn(m_send_turns);
    stateHolder.Release();
    if (!turn.Wait(expiryMs)) {
        Report(std::string(kSend) + ": send held back beyond the packet's time-out, packet dropped\n", kNoticeLevel, 1);
        return;
    }
    if (RawCallback* raw = m_raw_callback.load()) raw->RawSending(sendQueue, packet);
    NetworkNode::Send(sendQueue, packet, expiryMs, false, 0);
}

bool OrvLayer::WaitReading(platform::Handle event, const runtime::Deadline& deadline, uint32_t* result) {
    const NetworkQueuePtr link = GetSendQueue();
    if (!link) return false;
    // Counted for the whole wait, read for or not: the link hands the input back to its
    // receive thread while others wait.
    struct Counted {
        NetworkQueue& queue;
        explicit Counted(NetworkQueue& q) : queue(q) { queue.BeginResponseWait(); }
        ~Counted() { queue.EndResponseWait(); }
    } counted(*link);
    if (!link->WaitReading(event, deadline, result)) *result = platform::waitOne(event, deadline.Remaining());
    return true;
}

void OrvLayer::WriteDataHeader(TopStream& packet, uint16_t address, uint16_t counter, uint8_t flags) {
    OrvProtocol::OrvHeader header;
    header.version = static_cast<uint8_t>((m_protocol_version.load() & 0x0F) | flags);
    header.type = 0;
    header.to = address;
    header.from = m_local_address.load();
    header.size = static_cast<uint16_t>(packet.GetUsedSize());
    header.counter = counter;
    OrvProtocol::WriteHeaderWithChecksum(header, packet);
}

void OrvLayer::SendTo(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags) {
    if (!packet) throw std::runtime_error("OrvLayer::SendTo() top_stream is null!");
    const NetworkQueuePtr sendQueue = GetSendQueue();
    if (!sendQueue) {
        const std::string text =
            m_reporter.Format("%S:%S, %S %s m_send_queue or top_stream is NULL\r\n", OrvProcessName(),
                              L"OrvStack::OrvLayer::SendTo", NetworkNode::GetName(), ThreadLabel());
        Report(text, kErrorLevel, 0);
        return;
    }
    if (packet->GetUsedSize() < OrvProtocol::OrvHeader::kSize)
        throw std::runtime_error("OrvLayer::SendTo() message too short!");

    WriteDataHeader(*packet, address, 0, flags);
    if (RawCallback* raw = m_raw_callback.load()) raw->RawSending(sendQueue, packet);
    NetworkNode::Send(sendQueue, packet, expiryMs, false, 0);
}

void OrvLayer::SendAddToRouterTable() {
    // The next try comes whatever becomes of this one.
    m_registration_retry.ScheduleIn(kRegistrationRetryMs);
    const NetworkQueuePtr sendQueue = GetSendQueue();
    if (!sendQueue) {
        runtime::ConsoleLine(L"%s:%s, %s %S m_send_queue==NULL\r\n", OrvProcessName(),
                             L"OrvStack::OrvLayer::SendAddToRouterTable", NetworkNode::GetName(), ThreadLabel());
        return;
    }
    TopStreamPtr packet = GetStream();
    OrvProtocol::WriteAddToRouterTable(*packet, m_protocol_version.load(), m_local_address.load());
    // A link queue that holds its producers back (overflowed) gets no request this time:
    // the timer thread must not wait, and the retry comes in 2010 ms.
    sendQueue->SendWithin(packet, GetReceiveQueue(), kRouterMessageExpiryMs, 0, 0);
}

void OrvLayer::RetryAddToRouterTable() {
    if (m_active.load() == 0) return;
    Guarded([this] {
        const std::string text =
            m_reporter.Format("%s, %S %s Resending AddToRouterTable after previous request timed out", kThreadMethod,
                              NetworkNode::GetName(), ThreadLabel());
        Trace(text, kErrorLevel, 0);
        SendAddToRouterTable();
    });
}

uint32_t OrvLayer::Activate() {
    // Once only: a second queue would cut off the link registered with the first.
    if (m_activated_once.exchange(1) != 0) return runtime::WorkerThread::kAlreadyExists;
    m_active.store(1);
    m_thread_label.store("OrvLayer");
    // The delivery thread exists only while there is something to deliver.
    ActivateQueue(true, true);
    return 1;
}

void OrvLayer::Deactivate() {
    if (m_active.exchange(0) == 0) return;
    m_registration_retry.Cancel();
    DeactivateQueue();
    // A link-up that raced with the first cancel.
    m_registration_retry.Cancel();
}

}  // namespace OrvStack
