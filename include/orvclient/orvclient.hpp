// orvclient.hpp: the C++ binding of orvclient, header-only, on the C interface of
// orvclient.h (it adds no export and needs nothing but the library and the standard one).
//
// C++17. A host's compiler reaches C++17 far more often than C++20 (older MSVC, the gcc of
// long-term distributions, embedded toolchains), and nothing here needs C++20: byte views
// are orv::ByteView, a pointer and a size; in a C++20 build that has std::span a view also
// converts to std::span<const std::uint8_t>.
//
//     #include <orvclient/orvclient.hpp>
//     orv::Handlers handlers;
//     handlers.on_event = [](std::uint16_t source, const orv::Message& m) { ... };
//     orv::Connection c = orv::Connection::connect_tcp("127.0.0.1", "5555", std::move(handlers));
//     orv::Response r = c.request(7, 3, orv::ByteView("hello"));   // interface 7, message 3
//     // c's destructor disconnects.
//
// Errors: every result code other than 0 becomes orv::Error (code(), fi_result() for a
// failed request, function()); nothing else is thrown apart from std::bad_alloc.
//
// Callbacks are callables given per connection. The C callbacks carry no context pointer,
// so each Connection borrows one slot of a fixed table of C trampolines (inline variables
// of this header, hidden in orv::detail, ORVCLIENT_HPP_SLOTS of them, 256 unless the host
// defines another number); a slot goes back when its Connection is destroyed. More live
// connections than slots: creating one throws orv::Error with ORV_RESULT_CREATE_FAILED.
// (A host that sets ORVCLIENT_HPP_SLOTS sets it alike in every file of one program.)
// There is no state a host sees or must set up.
//
// Threads: which one runs each callable, and what it may not do
//   - on_event, on_state, device event handlers and the raw receive handler run on the
//     connection's delivery thread (a library thread), one at a time per connection.
//   - The raw send handler runs on the sending thread (a host thread inside request() or
//     send_event(), or a library thread); trace handlers on whichever thread traces.
//   - Handlers of different connections run concurrently: make shared state thread-safe.
//   - Views handed to a handler are valid only during the call: copy what you keep.
//   - A handler must not destroy or close() its own Connection (the disconnect waits for
//     the running handler: it would wait for itself), and request() or a switch of its own
//     connection from on_event/on_state cannot complete (the answer comes on the very
//     thread that waits): it ends with its time-out. Hand such work to a thread of yours.
//     send_event(), setup_connection(), server_info() and calls on other connections are
//     fine.
//   - An exception that leaves a handler is caught and dropped at the C boundary (the
//     library must never see one): catch your own.
//   - After a Connection is destroyed, none of its handlers runs again.
//
// One Connection may be used by several threads at once for requests and events, as the C
// interface allows; moving, closing or destroying it needs exclusive use.
#ifndef ORVCLIENT_ORVCLIENT_HPP
#define ORVCLIENT_ORVCLIENT_HPP

#include <orvclient/orvclient.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#endif

#ifndef ORVCLIENT_HPP_SLOTS
#define ORVCLIENT_HPP_SLOTS 256
#endif

namespace orv {

// A read-only view of bytes: pointer and size, never owning.
class ByteView {
public:
    constexpr ByteView() noexcept = default;
    constexpr ByteView(const std::uint8_t* data, std::size_t size) noexcept : m_data(data), m_size(size) {}
    ByteView(const std::vector<std::uint8_t>& bytes) noexcept : m_data(bytes.data()), m_size(bytes.size()) {}
    template <std::size_t N>
    constexpr ByteView(const std::array<std::uint8_t, N>& bytes) noexcept : m_data(bytes.data()), m_size(N) {}
    // Text as its bytes (no terminator).
    explicit ByteView(std::string_view text) noexcept
        : m_data(reinterpret_cast<const std::uint8_t*>(text.data())), m_size(text.size()) {}
#if __cplusplus >= 202002L && defined(__cpp_lib_span)
    constexpr ByteView(std::span<const std::uint8_t> bytes) noexcept : m_data(bytes.data()), m_size(bytes.size()) {}
    constexpr operator std::span<const std::uint8_t>() const noexcept { return {m_data, m_size}; }
#endif

    constexpr const std::uint8_t* data() const noexcept { return m_data; }
    constexpr std::size_t size() const noexcept { return m_size; }
    constexpr bool empty() const noexcept { return m_size == 0; }
    constexpr const std::uint8_t* begin() const noexcept { return m_data; }
    constexpr const std::uint8_t* end() const noexcept { return m_data + m_size; }
    constexpr std::uint8_t operator[](std::size_t i) const noexcept { return m_data[i]; }
    // The bytes from offset on (empty when offset is past the end).
    constexpr ByteView from(std::size_t offset) const noexcept {
        return offset >= m_size ? ByteView() : ByteView(m_data + offset, m_size - offset);
    }
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
    std::string_view as_text() const noexcept { return {reinterpret_cast<const char*>(m_data), m_size}; }

private:
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

inline bool operator==(ByteView a, ByteView b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator!=(ByteView a, ByteView b) noexcept { return !(a == b); }

namespace detail {
// A little-endian 32-bit value at the start of bytes (which hold at least four).
inline std::uint32_t read_u32(ByteView bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
}  // namespace detail

// FI message types (byte 1 of the FI header).
enum class MessageType : std::uint8_t { None = 0, Request = 1, Response = 2, DEvent = 3, CEvent = 4 };

// The 8-byte FI header at the start of every request, response and event.
struct FiHeader {
    std::uint8_t interface_id = 0;
    MessageType message_type = MessageType::None;
    std::uint8_t message_id = 0;
    std::uint16_t timeout_s = 0;  // seconds a request waits for its response
    std::uint8_t handler = 0;
    std::uint8_t result = 0;  // responses: 0 ok, else an FI result (OrvFiResultName)
    std::uint8_t offset = 0;

    // The header at the start of bytes; a zero header when there are fewer than 8.
    static FiHeader parse(ByteView bytes) noexcept {
        FiHeader h;
        if (bytes.size() < ORV_FI_HEADER_SIZE) return h;
        h.interface_id = bytes[0];
        h.message_type = static_cast<MessageType>(bytes[1]);
        h.message_id = bytes[2];
        h.timeout_s = static_cast<std::uint16_t>(bytes[3] | (bytes[4] << 8));
        h.handler = bytes[5];
        h.result = bytes[6];
        h.offset = bytes[7];
        return h;
    }
    std::array<std::uint8_t, ORV_FI_HEADER_SIZE> bytes() const noexcept {
        return {interface_id, static_cast<std::uint8_t>(message_type), message_id,
                static_cast<std::uint8_t>(timeout_s & 0xFF), static_cast<std::uint8_t>(timeout_s >> 8), handler,
                result, offset};
    }
};

// A message header and body, e.g. `orv::message(header, body)` for send_request().
inline std::vector<std::uint8_t> message(const FiHeader& header, ByteView body = {}) {
    const auto h = header.bytes();
    std::vector<std::uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An FI message seen by an event handler: a view, valid only during the call.
struct Message {
    FiHeader header;
    ByteView body;   // the payload after the header
    ByteView bytes;  // the whole message, header first
};

// The generic error at the start of a failed response's body (code, then a text).
struct GenericError {
    std::uint8_t code = 0;
    std::string text;
};

// A response, owned: its bytes with the FI header first.
class Response {
public:
    Response() = default;
    explicit Response(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    FiHeader header() const noexcept { return FiHeader::parse(bytes()); }
    ByteView bytes() const noexcept { return m_bytes; }
    ByteView body() const noexcept { return bytes().from(ORV_FI_HEADER_SIZE); }
    bool ok() const noexcept { return m_bytes.size() >= ORV_FI_HEADER_SIZE && header().result == 0; }
    // The generic error of a failed response, when its body holds one.
    std::optional<GenericError> error() const {
        const ByteView b = body();
        if (ok() || b.size() < 5) return std::nullopt;
        const std::uint32_t n = detail::read_u32(b.from(1));
        if (n > b.size() - 5) return std::nullopt;
        return GenericError{b[0], std::string(b.from(5).as_text().substr(0, n))};
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// A result code other than 0, from the function that returned it. A request that failed
// (code ORV_RESULT_NO_RESPONSE, or ORV_RESULT_LOCAL_ERROR_RESPONSE from a request)
// carries the local error response and its FI result (4 time-out, 13 connection lost).
class Error : public std::runtime_error {
public:
    Error(const char* function, std::int32_t code, std::optional<Response> response = std::nullopt)
        : std::runtime_error(describe(function, code, response)), m_function(function), m_code(code),
          m_response(std::move(response)) {}
    std::int32_t code() const noexcept { return m_code; }
    const char* code_name() const noexcept { return OrvResultName(m_code); }
    const char* function() const noexcept { return m_function; }
    // The FI result of the local error response of a failed request.
    std::optional<std::uint32_t> fi_result() const noexcept {
        if (!m_response || m_response->bytes().size() < ORV_FI_HEADER_SIZE) return std::nullopt;
        return m_response->header().result;
    }
    const std::optional<Response>& response() const noexcept { return m_response; }

private:
    static std::string describe(const char* function, std::int32_t code, const std::optional<Response>& response) {
        std::string text = std::string(function) + " returned " + std::to_string(code) + " (" + OrvResultName(code) + ")";
        if (response && response->bytes().size() >= ORV_FI_HEADER_SIZE) {
            const std::uint32_t fi = response->header().result;
            text += ", FI result " + std::to_string(fi) + " (" + OrvFiResultName(fi) + ")";
        }
        return text;
    }
    const char* m_function;
    std::int32_t m_code;
    std::optional<Response> m_response;
};

struct ServerInfo {
    std::string text;  // empty on UDP links
    std::uint16_t value = 0;
};

using EventHandler = std::function<void(std::uint16_t source, const Message& message)>;
using StateHandler = std::function<void(std::uint16_t local_address)>;  // 0: link down
// Sees a whole ORV packet (ORV header first); bytes put into replacement are copied over
// the packet from byte 0 (see RawPacketCallback in orvclient.h).
using RawHandler = std::function<void(ByteView packet, std::vector<std::uint8_t>& replacement)>;
using TraceFilter = std::function<bool(std::uint32_t level, std::uint16_t code)>;
using TraceSink = std::function<void(std::uint32_t level, std::uint16_t code, ByteView record)>;

// The handlers a connection is created with (either may be empty).
struct Handlers {
    EventHandler on_event;
    StateHandler on_state;
};

// The text of a serialized trace record (28-byte header, blob length, string length, text).
inline std::string trace_text(ByteView record) {
    if (record.size() < 36) return {};
    const std::uint32_t n = detail::read_u32(record.from(32));
    std::string text(record.from(36).as_text().substr(0, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

namespace detail {

// What a connection's trampolines reach: its callables. Those set after creation are
// swapped under a short lock and called outside it.
class Context {
public:
    explicit Context(Handlers handlers)
        : m_on_event(std::move(handlers.on_event)), m_on_state(std::move(handlers.on_state)) {}

    void event(std::uint16_t source, std::int32_t length, const std::uint8_t* data) {
        const ByteView bytes(data, length > 0 ? static_cast<std::size_t>(length) : 0);
        const Message m{FiHeader::parse(bytes), bytes.from(ORV_FI_HEADER_SIZE), bytes};
        std::shared_ptr<const EventHandler> device;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_devices.find(source);
            if (found != m_devices.end()) device = found->second;
        }
        if (device && *device)
            (*device)(source, m);
        else if (m_on_event)
            m_on_event(source, m);
    }
    void state(std::uint16_t address) {
        if (m_on_state) m_on_state(address);
    }
    void raw(bool receive, std::uint32_t length, const std::uint8_t* packet, std::uint32_t* replacement_length,
             const std::uint8_t** replacement_data) {
        const auto handler = get(receive ? m_raw_receive : m_raw_send);
        if (!handler) return;
        // The library copies the replacement after this returns, on this thread.
        thread_local std::vector<std::uint8_t> replacement;
        replacement.clear();
        (*handler)(ByteView(packet, length), replacement);
        if (!replacement.empty()) {
            *replacement_length = static_cast<std::uint32_t>(replacement.size());
            *replacement_data = replacement.data();
        }
    }
    bool trace_filter(std::uint32_t level, std::uint16_t code) {
        const auto filter = get(m_trace_filter);
        return !filter || (*filter)(level, code);
    }
    void trace_sink(std::uint32_t level, std::uint16_t code, std::uint32_t length, const std::uint8_t* data) {
        const auto sink = get(m_trace_sink);
        if (sink) (*sink)(level, code, ByteView(data, length));
    }

    void set_device(std::uint16_t device, EventHandler handler) {
        auto stored = std::make_shared<const EventHandler>(std::move(handler));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices[device] = std::move(stored);
    }
    void erase_device(std::uint16_t device) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices.erase(device);
    }
    void set_raw(RawHandler receive, RawHandler send) {
        set(m_raw_receive, std::move(receive));
        set(m_raw_send, std::move(send));
    }
    void set_trace(TraceFilter filter, TraceSink sink) {
        set(m_trace_filter, std::move(filter));
        set(m_trace_sink, std::move(sink));
    }

private:
    template <class F>
    std::shared_ptr<const F> get(const std::shared_ptr<const F>& stored) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return stored;
    }
    template <class F>
    void set(std::shared_ptr<const F>& stored, F f) {
        std::shared_ptr<const F> fresh = f ? std::make_shared<const F>(std::move(f)) : nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        stored.swap(fresh);
    }

    // Fixed at creation, before any callback can run.
    const EventHandler m_on_event;
    const StateHandler m_on_state;
    std::mutex m_mutex;
    std::map<std::uint16_t, std::shared_ptr<const EventHandler>> m_devices;
    std::shared_ptr<const RawHandler> m_raw_receive, m_raw_send;
    std::shared_ptr<const TraceFilter> m_trace_filter;
    std::shared_ptr<const TraceSink> m_trace_sink;
};

// One slot: the context its trampolines call, and how many of them run now, so that a
// slot is given back only when none does.
struct Slot {
    std::atomic<Context*> context{nullptr};
    std::atomic<int> running{0};
    std::atomic<bool> taken{false};
};

inline std::array<Slot, ORVCLIENT_HPP_SLOTS> g_slots;
// Slots are handed out round the table, so a freed one is the last to be taken again.
inline std::atomic<std::size_t> g_next_slot{0};

template <std::size_t I, class F>
void enter(F&& f) noexcept {
    Slot& slot = g_slots[I];
    slot.running.fetch_add(1);
    if (Context* c = slot.context.load()) {
        try {
            f(*c);
        } catch (...) {
            // Never into the C library.
        }
    }
    slot.running.fetch_sub(1);
}

template <std::size_t I>
struct Trampolines {
    static void ORV_CALL event(std::uint16_t source, std::int32_t length, const std::uint8_t* data) {
        enter<I>([&](Context& c) { c.event(source, length, data); });
    }
    static void ORV_CALL state(std::uint16_t address) {
        enter<I>([&](Context& c) { c.state(address); });
    }
    static void ORV_CALL raw_receive(std::uint32_t length, const std::uint8_t* packet, std::uint32_t* rl,
                                     const std::uint8_t** rd) {
        enter<I>([&](Context& c) { c.raw(true, length, packet, rl, rd); });
    }
    static void ORV_CALL raw_send(std::uint32_t length, const std::uint8_t* packet, std::uint32_t* rl,
                                  const std::uint8_t** rd) {
        enter<I>([&](Context& c) { c.raw(false, length, packet, rl, rd); });
    }
    static std::uint8_t ORV_CALL trace_filter(std::uint32_t level, std::uint16_t code) {
        bool wanted = false;
        enter<I>([&](Context& c) { wanted = c.trace_filter(level, code); });
        return wanted ? 1 : 0;
    }
    static void ORV_CALL trace_sink(std::uint32_t level, std::uint16_t code, std::uint32_t length,
                                    const std::uint8_t* data) {
        enter<I>([&](Context& c) { c.trace_sink(level, code, length, data); });
    }
};

struct CallbackSet {
    EventCallback event;
    StateCallback state;
    RawPacketCallback raw_receive;
    RawPacketCallback raw_send;
    TraceFilterCallback trace_filter;
    TraceSinkCallback trace_sink;
};

template <std::size_t... I>
constexpr std::array<CallbackSet, sizeof...(I)> make_callback_table(std::index_sequence<I...>) {
    return {{{&Trampolines<I>::event, &Trampolines<I>::state, &Trampolines<I>::raw_receive,
              &Trampolines<I>::raw_send, &Trampolines<I>::trace_filter, &Trampolines<I>::trace_sink}...}};
}

inline const CallbackSet& callbacks(std::size_t slot) {
    static constexpr auto table = make_callback_table(std::make_index_sequence<ORVCLIENT_HPP_SLOTS>{});
    return table[slot];
}

// Takes a free slot for context; throws when every slot is in use.
inline std::size_t take_slot(Context* context) {
    const std::size_t start = g_next_slot.fetch_add(1);
    for (std::size_t n = 0; n < ORVCLIENT_HPP_SLOTS; ++n) {
        const std::size_t i = (start + n) % ORVCLIENT_HPP_SLOTS;
        bool expected = false;
        if (g_slots[i].taken.compare_exchange_strong(expected, true)) {
            g_slots[i].context.store(context);
            return i;
        }
    }
    throw Error("orv::Connection (every callback slot in use: ORVCLIENT_HPP_SLOTS)", ORV_RESULT_CREATE_FAILED);
}

// Detaches the slot's context and waits until no trampoline of the slot runs.
inline void give_back_slot(std::size_t i) {
    g_slots[i].context.store(nullptr);
    while (g_slots[i].running.load() != 0) std::this_thread::yield();
    g_slots[i].taken.store(false);
}

inline std::int32_t check(const char* function, std::int32_t code) {
    if (code != ORV_RESULT_OK) throw Error(function, code);
    return code;
}

// A serial port name in the library's 16-bit code units, NUL-terminated.
inline std::basic_string<OrvChar16> char16(std::u16string_view name) {
    std::basic_string<OrvChar16> out;
    for (char16_t unit : name) out.push_back(static_cast<OrvChar16>(unit));
    return out;
}

}  // namespace detail

// One connection to an instrument. Move-only; destroying it disconnects.
class Connection {
public:
    // Creation without touching the network; activate() builds the link.
    static Connection tcp(const std::string& host, const std::string& port, Handlers handlers = {},
                          std::uint32_t link_time_ms = ORV_DEFAULT_LINK_TIME_MS) {
        Connection c(std::move(handlers));
        const auto& cb = c.trampolines();
        detail::check("OrvCreateLinkTcp", OrvCreateLinkTcp(host.c_str(), port.c_str(), cb.event, cb.state,
                                                           &c.m_handle, link_time_ms));
        return c;
    }
    static Connection udp(const std::string& host, const std::string& port, Handlers handlers = {}) {
        Connection c(std::move(handlers));
        const auto& cb = c.trampolines();
        detail::check("OrvCreateLinkUdp",
                      OrvCreateLinkUdp(host.c_str(), port.c_str(), cb.event, cb.state, &c.m_handle, 0));
        return c;
    }
    // port_name: COM3, \\.\COM10, /dev/ttyUSB0 or rfc2217://host:port.
    static Connection radio(std::u16string_view port_name, std::uint8_t network = 0, std::uint8_t lockout_key = 0,
                            Handlers handlers = {}, std::uint32_t link_time_ms = ORV_DEFAULT_LINK_TIME_MS,
                            bool carrier_from_ring = false) {
        Connection c(std::move(handlers));
        const auto& cb = c.trampolines();
        const auto name = detail::char16(port_name);
        detail::check("OrvCreateLinkCirronet",
                      OrvCreateLinkCirronet(name.c_str(), network, lockout_key, cb.event, cb.state, &c.m_handle,
                                            link_time_ms, carrier_from_ring ? 1u : 0u));
        return c;
    }

    // Create and activate.
    static Connection connect_tcp(const std::string& host, const std::string& port, Handlers handlers = {},
                                  std::uint32_t timeout_ms = 5000,
                                  std::uint32_t link_time_ms = ORV_DEFAULT_LINK_TIME_MS) {
        Connection c = tcp(host, port, std::move(handlers), link_time_ms);
        c.activate(timeout_ms);
        return c;
    }
    static Connection connect_udp(const std::string& host, const std::string& port, Handlers handlers = {},
                                  std::uint32_t timeout_ms = 5000) {
        Connection c = udp(host, port, std::move(handlers));
        c.activate(timeout_ms);
        return c;
    }

    Connection(Connection&& other) noexcept
        : m_handle(std::exchange(other.m_handle, 0u)), m_context(std::move(other.m_context)),
          m_slot(std::exchange(other.m_slot, kNoSlot)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            release();
            m_handle = std::exchange(other.m_handle, 0u);
            m_context = std::move(other.m_context);
            m_slot = std::exchange(other.m_slot, kNoSlot);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { release(); }

    // Builds the link and waits up to timeout_ms for the local address, which it returns.
    // On ORV_RESULT_LINK_DOWN the library has dropped the connection: this object is then
    // closed (create a new one).
    std::uint16_t activate(std::uint32_t timeout_ms = 5000) {
        std::uint16_t address = 0;
        const std::int32_t r = OrvActivateLink(m_handle, timeout_ms, &address);
        if (r == ORV_RESULT_LINK_DOWN) m_handle = 0;
        detail::check("OrvActivateLink", r);
        return address;
    }

    // Disconnects now and reports a failure (the destructor drops it).
    void close() {
        const std::uint32_t handle = std::exchange(m_handle, 0u);
        const std::int32_t r = handle != 0 ? OrvDisconnectLink(handle) : ORV_RESULT_OK;
        give_back();
        detail::check("OrvDisconnectLink", r);
    }

    std::uint32_t handle() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != 0; }

    // Sends request bytes (FI header first) and waits for the response. Throws Error with
    // the local error response when the request failed.
    Response send_request(std::uint16_t device, ByteView request, bool use_connection = false) {
        std::vector<std::uint8_t> buffer(ORV_RESPONSE_BUFFER_SIZE);
        std::uint32_t length = 0;
        const std::int32_t r = OrvSendRequest(m_handle, device, static_cast<std::uint32_t>(request.size()),
                                              request.data(), &length, buffer.data(), use_connection ? 1u : 0u);
        buffer.resize(length);
        if (r == ORV_RESULT_NO_RESPONSE || (r == ORV_RESULT_LOCAL_ERROR_RESPONSE && length != 0))
            throw Error("OrvSendRequest", r, Response(std::move(buffer)));
        detail::check("OrvSendRequest", r);
        return Response(std::move(buffer));
    }
    // Builds the FI header (a request to interface_id, message_id) and sends it.
    Response request(std::uint8_t interface_id, std::uint8_t message_id, ByteView body = {},
                     std::uint16_t timeout_s = 5, std::uint16_t device = 1, std::uint8_t handler = 0,
                     bool use_connection = false) {
        FiHeader h;
        h.interface_id = interface_id;
        h.message_type = MessageType::Request;
        h.message_id = message_id;
        h.timeout_s = timeout_s;
        h.handler = handler;
        return send_request(device, message(h, body), use_connection);
    }

    // Queues event bytes (FI header first); delivery is not awaited.
    void send_event_bytes(std::uint16_t device, ByteView event, bool use_connection = false) {
        detail::check("OrvSendEvent", OrvSendEvent(m_handle, device, static_cast<std::uint32_t>(event.size()),
                                                   event.data(), use_connection ? 1u : 0u));
    }
    void send_event(std::uint8_t interface_id, std::uint8_t message_id, ByteView body = {},
                    std::uint16_t device = 1, bool use_connection = false) {
        FiHeader h;
        h.interface_id = interface_id;
        h.message_type = MessageType::DEvent;
        h.message_id = message_id;
        send_event_bytes(device, message(h, body), use_connection);
    }

    // A logical connection to a device; its events go to handler (an empty one: to on_event).
    void setup_connection(std::uint16_t device, EventHandler handler) {
        // Registered first: an event may come as soon as the library knows the device.
        m_context->set_device(device, std::move(handler));
        try {
            detail::check("OrvSetupConnection", OrvSetupConnection(m_handle, device, trampolines().event));
        } catch (...) {
            m_context->erase_device(device);
            throw;
        }
    }
    void delete_connection(std::uint16_t device) {
        detail::check("OrvDeleteConnection", OrvDeleteConnection(m_handle, device));
        m_context->erase_device(device);
    }

    ServerInfo server_info() const {
        std::string text(256, '\0');
        for (;;) {
            auto capacity = static_cast<std::uint32_t>(text.size());
            std::uint16_t value = 0;
            detail::check("OrvGetServerProtocolInfo", OrvGetServerProtocolInfo(m_handle, &text[0], &capacity, &value));
            if (capacity < text.size()) {
                text.resize(capacity);
                return {text, value};
            }
            text.assign(static_cast<std::size_t>(capacity) + 1, '\0');
        }
    }

    // Switches the transport; the handle, handlers and logical connections stay. Returns
    // true when the router gave another local address than before.
    bool switch_to_tcp(const std::string& host, const std::string& port, std::uint32_t timeout_ms = 5000,
                       std::uint32_t link_time_ms = ORV_DEFAULT_LINK_TIME_MS) {
        return switched("SwitchLinkToTcp",
                        SwitchLinkToTcp(m_handle, host.c_str(), port.c_str(), timeout_ms, link_time_ms));
    }
    bool switch_to_udp(const std::string& host, const std::string& port, std::uint32_t timeout_ms = 5000) {
        return switched("SwitchLinkToUdp", SwitchLinkToUdp(m_handle, host.c_str(), port.c_str(), timeout_ms, 0));
    }
    bool switch_to_radio(std::u16string_view port_name, std::uint8_t network = 0, std::uint8_t lockout_key = 0,
                         std::uint32_t timeout_ms = 5000, std::uint32_t link_time_ms = ORV_DEFAULT_LINK_TIME_MS,
                         bool carrier_from_ring = false) {
        const auto name = detail::char16(port_name);
        return switched("SwitchLinkToCirronet", SwitchLinkToCirronet(m_handle, name.c_str(), network, lockout_key,
                                                                     timeout_ms, link_time_ms,
                                                                     carrier_from_ring ? 1u : 0u));
    }

    // Handlers that see every packet received / sent (empty: none).
    void set_raw_handlers(RawHandler on_receive, RawHandler on_send) {
        const bool receive = static_cast<bool>(on_receive), send = static_cast<bool>(on_send);
        m_context->set_raw(std::move(on_receive), std::move(on_send));
        const auto& cb = trampolines();
        detail::check("SetRawCallbacks",
                      SetRawCallbacks(m_handle, receive ? cb.raw_receive : nullptr, send ? cb.raw_send : nullptr));
    }
    // Traces reach sink while it is set, those filter accepts when there is one.
    void set_trace_handlers(TraceFilter filter, TraceSink sink) {
        const bool filtered = static_cast<bool>(filter), sunk = static_cast<bool>(sink);
        m_context->set_trace(std::move(filter), std::move(sink));
        const auto& cb = trampolines();
        detail::check("SetClientTraceCallbacks", SetClientTraceCallbacks(m_handle, filtered ? cb.trace_filter : nullptr,
                                                                         sunk ? cb.trace_sink : nullptr));
    }

private:
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

    explicit Connection(Handlers handlers) : m_context(std::make_unique<detail::Context>(std::move(handlers))) {
        m_slot = detail::take_slot(m_context.get());
    }
    const detail::CallbackSet& trampolines() const { return detail::callbacks(m_slot); }

    bool switched(const char* function, std::int32_t r) {
        if (r == ORV_RESULT_ADDRESS_CHANGED) return true;
        detail::check(function, r);
        return false;
    }
    void release() noexcept {
        if (m_handle != 0) OrvDisconnectLink(std::exchange(m_handle, 0u));
        give_back();
    }
    void give_back() noexcept {
        if (m_slot != kNoSlot) detail::give_back_slot(std::exchange(m_slot, kNoSlot));
        m_context.reset();
    }

    std::uint32_t m_handle = 0;
    std::unique_ptr<detail::Context> m_context;
    std::size_t m_slot = kNoSlot;
};

}  // namespace orv

#endif  // ORVCLIENT_ORVCLIENT_HPP
