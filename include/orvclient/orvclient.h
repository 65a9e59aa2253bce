/*
 * orvclient: the host interface of the field-instrument client library.
 *
 * A host creates a connection to an instrument (TCP, UDP or serial radio), activates it
 * (the call returns once the instrument's router has given this client its 16-bit ORV
 * address, the local address), sends requests that block until the response arrives,
 * sends events, and learns about incoming events, address changes, raw packets and
 * traces through plain C callbacks. Connections are named by 32-bit handles; 0 never
 * names a connection.
 *
 * Usable from C and C++. Every function returns a signed 32-bit result code (the
 * ORV_RESULT_* values below; what each code means depends on the function, see its
 * comment). No function throws or aborts: internal failures come back as
 * ORV_RESULT_INTERNAL.
 *
 * Threads
 *   Any host thread may call any function at any time, also for the same handle. The
 *   only exception: a host must not switch the transport of a connection (SwitchLinkTo*)
 *   while another call on that connection activates or switches it.
 *   The library's own threads: per TCP or UDP connection, one that reads the link while
 *   input comes (a connection quiet for about half a second gives it back, and the
 *   process's one reactor thread waits for its input: the next packet, ping or link loss
 *   brings a reading thread back) and the delivery thread below; per process, one timer
 *   thread and one reactor thread.
 *
 * Callbacks: which thread calls them, and what they may not do
 *   - EventCallback and StateCallback run on the connection's delivery thread (a library
 *     thread). Events and address changes of one connection arrive in order, one at a
 *     time; while a callback runs, nothing else is delivered for that connection. The
 *     delivery thread exists only while there is something to deliver: after a quiet
 *     while (about a second) it ends, and the next delivery comes on another library
 *     thread, still one at a time and in order (so its thread id and thread-local
 *     values may differ from one callback to the next).
 *   - The raw receive callback runs on the same delivery thread; the raw send callback
 *     runs on the sending thread: a host thread inside OrvSendRequest/OrvSendEvent, or a
 *     library thread for packets the library sends by itself.
 *   - Trace callbacks run on whichever thread traces, synchronously: host threads inside
 *     calls as well as library threads, possibly several at once. Traces made by the
 *     library's process-wide timer thread (registration retries, link pings) are handed to
 *     the host on the connection's delivery thread instead, filter call included.
 *   - Callbacks of different connections, and the trace and raw send callbacks, may run
 *     concurrently with each other: make them thread-safe.
 *   - Bytes handed to a callback are valid only during the call: copy what you keep.
 *   - Callbacks must return normally (no C++ exception, no longjmp) and should return
 *     quickly: a slow event callback holds up every later event of its connection.
 *   - A callback may call functions for other connections and the non-blocking functions
 *     (OrvSendEvent, OrvSetupConnection, OrvDeleteConnection, OrvGetServerProtocolInfo,
 *     SetRawCallbacks, SetClientTraceCallbacks) for its own. OrvSendEvent blocks only when
 *     the link's queue is full, for up to 5 s (see there).
 *   - A callback must NOT call OrvDisconnectLink for its own connection (that may destroy
 *     the thread that runs it), and must not wait for another thread that is blocked in
 *     the same connection. OrvSendRequest or SwitchLinkTo* for its own connection from an
 *     event or state callback cannot complete (the answer would be delivered on the very
 *     thread that waits): it ends with its time-out.
 *   - From any callback of its own connection, OrvDisconnectLink, OrvActivateLink and a
 *     connect call that would drop that connection do nothing and return
 *     ORV_RESULT_WRONG_THREAD (9), with a report: the library can tell, and the connection
 *     goes on. Leave ending a connection to a host thread.
 *   - OrvDisconnectLink waits for a callback of that connection that is running. So two
 *     connections whose callbacks disconnect each other wait for each other for good: a
 *     callback that wants another connection gone should leave that to a host thread.
 *   - After OrvDisconnectLink has returned, no event or state callback of that connection
 *     is called any more.
 *
 * Link loss
 *   When a link drops, the library builds a new one to the same address by itself, for as
 *   long as the connection lives. The state callback is called with 0, and with the new
 *   local address once the router has given one (it may differ from the old one). The new
 *   link accepts whatever instrument answers at that address: when it is another one (another
 *   station name) or the same one restarted (another session id), the link first gives up
 *   with the trace "faulty tcp session, wrong instrument" or "... invalid session id" and a
 *   console line, and the next link then connects to the instrument found there. A host that
 *   must know which instrument it talks to watches for these traces, or compares
 *   OrvGetServerProtocolInfo after each new address.
 *
 * Console output
 *   The library writes a few lines of its own (reports, warnings about misuse) to
 *   standard output. Set the environment variable ORVCLIENT_CONSOLE before the first
 *   line is written to choose otherwise: "stdout" (the default), "stderr", or "off" (no
 *   console lines; on POSIX also none of the debugger lines it writes to standard error).
 *   The variable is read once per process; it is the only setting the library takes from
 *   the environment. Traces reach a host through SetClientTraceCallbacks whatever it says.
 */
#ifndef ORVCLIENT_ORVCLIENT_H
#define ORVCLIENT_ORVCLIENT_H

#include <stddef.h> /* wchar_t (OrvChar16 on Windows) for C; freestanding, like stdint.h */
#include <stdint.h>

/* The version of this header and of the library built with it (the DLL's version
 * resource and the shared library's file name carry the same numbers). */
#define ORVCLIENT_VERSION_MAJOR 0
#define ORVCLIENT_VERSION_MINOR 1
#define ORVCLIENT_VERSION_PATCH 0
#define ORVCLIENT_VERSION_STRING "0.1.0"
/* One comparable number per version, for #if tests: ORVCLIENT_VERSION_AT_LEAST(0, 2, 0). */
#define ORVCLIENT_MAKE_VERSION(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
#define ORVCLIENT_VERSION \
    ORVCLIENT_MAKE_VERSION(ORVCLIENT_VERSION_MAJOR, ORVCLIENT_VERSION_MINOR, ORVCLIENT_VERSION_PATCH)
#define ORVCLIENT_VERSION_AT_LEAST(major, minor, patch) (ORVCLIENT_VERSION >= ORVCLIENT_MAKE_VERSION(major, minor, patch))

/* ORV_CALL: the calling convention of every function and callback, named so that hosts
 * and bindings can see it. It is the C default, __cdecl: on 64-bit Windows there is only
 * one convention; on 32-bit Windows the caller removes the arguments (.NET:
 * CallingConvention.Cdecl; Python: ctypes.CDLL and CFUNCTYPE, not WinDLL and WINFUNCTYPE),
 * and the DLL exports the names undecorated (no leading underscore, no @n) on both.
 * ORV_API: export/import of the functions: on Windows the header declares them
 * __declspec(dllimport), for a host that links the import library (orvclient.lib or
 * liborvclient.dll.a) and loads orvclient.dll. No static library is installed;
 * ORVCLIENT_STATIC is for this project's own tests, which link the library's objects. */
#if defined(_WIN32)
#define ORV_CALL __cdecl
#if defined(ORVCLIENT_BUILD)
#define ORV_API __declspec(dllexport)
#elif defined(ORVCLIENT_STATIC)
#define ORV_API
#else
#define ORV_API __declspec(dllimport)
#endif
#else
#define ORV_CALL
#if defined(ORVCLIENT_BUILD)
#define ORV_API __attribute__((visibility("default")))
#else
#define ORV_API
#endif
#endif

/* ORV_INLINE: the header's few functions of its own (result names), which every C and C++
 * dialect takes: inline from C99 and C++, __inline for older MSVC C, __inline__ for C89. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ORV_INLINE static inline
#elif defined(_MSC_VER)
#define ORV_INLINE static __inline
#else
#define ORV_INLINE static __inline__
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define ORV_RESULT_OK 0
/* OrvSendRequest: the request failed or brought no response (the buffer then holds the
 * local error response); OrvGetServerProtocolInfo: no link, or a null argument. */
#define ORV_RESULT_NO_RESPONSE 1
#define ORV_RESULT_NULL_ARGUMENT 2
#define ORV_RESULT_UNKNOWN_HANDLE 3
/* The link is not up: no local address was assigned within the wait. */
#define ORV_RESULT_LINK_DOWN 4
/* Radio create/connect: networkNumber out of range. */
#define ORV_RESULT_OUT_OF_RANGE 5
/* OrvSendRequest: the request names interface 0; a local error response was written. */
#define ORV_RESULT_LOCAL_ERROR_RESPONSE 5
/* An internal failure (memory, for example); activation and switch: the link could not be
 * built (an address or port that cannot be used). */
#define ORV_RESULT_INTERNAL 6
/* After a transport switch the router assigned another local address than before. */
#define ORV_RESULT_ADDRESS_CHANGED 7
#define ORV_RESULT_CREATE_FAILED 8
/* A call that would end a connection was made from one of that connection's own callbacks
 * (OrvDisconnectLink; OrvActivateLink; OrvConnectLinkEx/OrvConnectLinkUdp on a live handle
 * with no address): refused, nothing changed, and the handle stays valid. Make it from a
 * host thread instead. */
#define ORV_RESULT_WRONG_THREAD 9
/* OrvConnectLinkEx/OrvConnectLink: the port text selects no transport. */
#define ORV_RESULT_UNKNOWN_PORT (-1)

/* The response buffer of OrvSendRequest must hold this many bytes: the largest possible
 * response (a 65535-byte packet less its 14-byte ORV header). */
#define ORV_RESPONSE_BUFFER_SIZE 65521u
/* A wait of this many milliseconds has no limit. */
#define ORV_WAIT_FOREVER 0xFFFFFFFFu
/* The link supervision time that OrvConnectLink uses. */
#define ORV_DEFAULT_LINK_TIME_MS 9000u
/* The FI header at the start of every request, response and event. */
#define ORV_FI_HEADER_SIZE 8u

/* 16-bit code units of a serial port name ("COM3"): wchar_t on Windows. */
#if defined(_WIN32)
typedef wchar_t OrvChar16;
#elif defined(__cplusplus)
typedef char16_t OrvChar16;
#else
typedef uint_least16_t OrvChar16;
#endif

/* Callback types. A null pointer means "no callback". */

/* One D-Event: the ORV address it came from, the length of the FI message and the FI
 * message itself (its 8-byte FI header, then the payload). */
typedef void(ORV_CALL* EventCallback)(uint16_t sourceAddress, int32_t length, const uint8_t* data);

/* The local address changed: nonzero = link up with this address, 0 = link down. Not
 * called when the same address is reported again. */
typedef void(ORV_CALL* StateCallback)(uint16_t localAddress);

/* A whole ORV packet (its 14-byte ORV header first). *replacementLength is 0 and
 * *replacementData null on entry; set *replacementData to your own buffer to have
 * *replacementLength bytes of it copied over the packet from byte 0 (a longer
 * replacement makes the packet longer, a shorter one leaves the rest in place). You keep
 * ownership of the buffer. A replaced outgoing packet is sent as it is, without a new
 * checksum; a replaced incoming packet is then checked like any other. */
typedef void(ORV_CALL* RawPacketCallback)(uint32_t length, const uint8_t* packet, uint32_t* replacementLength,
                                          const uint8_t** replacementData);

/* Nonzero: deliver this trace to the sink. */
typedef uint8_t(ORV_CALL* TraceFilterCallback)(uint32_t level, uint16_t code);

/* One serialized trace record (a 28-byte trace header, then the text as a length-
 * prefixed string in a length-prefixed blob); code is 1003 for every text trace. */
typedef void(ORV_CALL* TraceSinkCallback)(uint32_t level, uint16_t code, uint32_t length, const uint8_t* data);

/* Creating and activating connections.
 *
 * The create functions build the connection without touching the network. *handle is
 * in/out: when it names a live connection, the call returns 0 and changes nothing (the
 * existing connection keeps its callbacks); otherwise a new connection is made and its
 * handle written. linkTimeMs is the TCP link supervision time (the link derives its ping
 * and silence limits from it; 0 = no pings); UDP ignores it. When the link comes up the
 * instrument offers its own ping interval and silence limit: the link takes the smaller of
 * its own and the offered one, and first brings each offered value (other than 0) to at
 * least 100 ms and at most 1 h, with the trace "Offered time-outs out of range ..." when it
 * changed one.
 * Nothing is resolved or checked here: an address or port that cannot be used shows at
 * activation (6). Codes: 0, 2 (address, port or handle null), 6 (an internal failure),
 * 8.
 * TCP resolves the address and port (names too) at activation. UDP looks up nothing: it
 * takes a dotted IPv4 address (a host name such as "localhost" becomes 255.255.255.255,
 * and activation then returns 4), and reads the port as a C number: its leading decimal
 * digits, kept to 16 bits ("70000" is port 4464); a port text without a number makes
 * activation return 6. */
ORV_API int32_t ORV_CALL OrvCreateLinkTcp(const char* address, const char* port, EventCallback eventCallback,
                                          StateCallback stateCallback, uint32_t* handle, uint32_t linkTimeMs);
ORV_API int32_t ORV_CALL OrvCreateLinkUdp(const char* address, const char* port, EventCallback eventCallback,
                                          StateCallback stateCallback, uint32_t* handle, uint32_t linkTimeMs);
/* comportName: a serial port ("COM3", "\\.\COM10", "/dev/ttyUSB0") or a networked one
 * ("rfc2217://host:port"). networkNumber 0..63 (hopping pattern) or 255 (global network
 * mode); nonzero carrierFromRing reads the carrier from the ring-indicator line. Nothing is
 * opened here: activation opens and configures the radio. All connections of a process
 * that name one port share its radio (configured with the first one's network number and
 * lockout key); each takes a connection index 0..6 unique on the computer, so an eighth
 * user of a port gets none and does not connect (its trace says so). A module set to a
 * packet protocol mode is assumed to pass received bytes to the host as they are.
 * Codes: 0, 2, 5 (networkNumber), 6, 8. */
ORV_API int32_t ORV_CALL OrvCreateLinkCirronet(const OrvChar16* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                                               EventCallback eventCallback, StateCallback stateCallback,
                                               uint32_t* handle, uint32_t linkTimeMs, uint32_t carrierFromRing);

/* Builds and starts the link and waits up to timeoutMs (ORV_WAIT_FOREVER: no limit) for
 * the local address, written to *localAddress (0 when none came). Call once per created
 * connection. Codes: 0; 2 (localAddress null); 3; 4 (no address within the wait: the
 * handle has been removed, create the connection again); 6 (the link could not be built,
 * for example a TCP host or port that does not resolve or a UDP port text that is no
 * number, or its thread could not be created (reported once, returned at once rather
 * than after the wait): nothing runs and the handle stays valid; either disconnect it, or give it
 * another transport with SwitchLinkTo*, which on a connection without a link only records
 * it and returns 0, and call OrvActivateLink again); 9 (called from a callback of this connection:
 * refused). */
ORV_API int32_t ORV_CALL OrvActivateLink(uint32_t handle, uint32_t timeoutMs, uint16_t* localAddress);

/* Create and activate in one call. With *handle naming a live connection, waits for its
 * address instead: 0 when one comes; otherwise that connection is dropped and a new one
 * made. The port text chooses the transport, byte for byte: "5555" TCP, "6555" UDP,
 * anything else returns -1 and creates nothing.
 * Codes: 0, 2, 3, 4, 6, 8, 9 (from a callback of the live connection that has no
 * address: refused, not dropped), -1. OrvConnectLink uses a link time of 9000 ms. */
ORV_API int32_t ORV_CALL OrvConnectLinkEx(const char* address, const char* port, uint32_t timeoutMs,
                                          EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle,
                                          uint16_t* localAddress, uint32_t linkTimeMs);
ORV_API int32_t ORV_CALL OrvConnectLink(const char* address, const char* port, uint32_t timeoutMs,
                                        EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle,
                                        uint16_t* localAddress);
/* As OrvConnectLinkEx, always over UDP whatever the port. */
ORV_API int32_t ORV_CALL OrvConnectLinkUdp(const char* address, const char* port, uint32_t timeoutMs,
                                           EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle,
                                           uint16_t* localAddress, uint32_t linkTimeMs);
/* Radio: with *handle naming a live connection, returns 0 after the wait whether or not
 * an address came (read *localAddress). Codes: 0, 2, 3, 4, 5, 6, 8. */
ORV_API int32_t ORV_CALL OrvConnectLinkCirronet(const OrvChar16* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                                                uint32_t timeoutMs, EventCallback eventCallback,
                                                StateCallback stateCallback, uint32_t* handle, uint16_t* localAddress,
                                                uint32_t linkTimeMs, uint32_t carrierFromRing);

/* Ends the connection: its callbacks are dropped first, waiting requests wake, the link
 * closes (an up TCP or radio link says Goodbye to the instrument first, as a switch away
 * from it does), and the handle becomes invalid. Must not be called from a callback of the same
 * connection: there it returns 9 (ORV_RESULT_WRONG_THREAD) and does nothing; the handle
 * stays valid for a host thread to disconnect. Codes: 0, 3, 6, 9. */
ORV_API int32_t ORV_CALL OrvDisconnectLink(uint32_t handle);

/* Logical connections to devices behind the instrument. OrvSetupConnection opens one to
 * deviceAddress (again: keeps it, replaces its event callback); events from that address
 * then go to eventCallback, or to the connection's default callback when it is null.
 * Codes: 0, 3, 6 (deviceAddress 0). OrvDeleteConnection: 0 (also when there was none), 3, 6. */
ORV_API int32_t ORV_CALL OrvSetupConnection(uint32_t handle, uint16_t deviceAddress, EventCallback eventCallback);
ORV_API int32_t ORV_CALL OrvDeleteConnection(uint32_t handle, uint16_t deviceAddress);

/* Sends a request (its 8-byte FI header, then the payload) and blocks until the response
 * arrives, the time-out in the request's FI header expires or the link drops. response
 * must hold ORV_RESPONSE_BUFFER_SIZE bytes; *responseLength gets the response's length
 * (FI header included). useConnection nonzero sends over the logical connection.
 * The FI header's timeout (seconds) bounds the wait and is the time the packet may wait in
 * the link's queue; 0 does not wait (the call returns 1, FI result 4, at once) while the
 * packet still goes out with a queue time of 5 s.
 * Only a response addressed to this client's own ORV address completes the request; one
 * addressed to another is dropped (trace "Dropped response ... not addressed to this
 * client"), and the request then ends with its time-out.
 * Requests are told apart by device address, message id, handler and interface: while one
 * waits, a second with the same four fails at once with 1 (FI result 1, generic error code
 * 0, "Blocking request key (...) already in map."). Vary the handler byte to have several
 * such requests waiting at once.
 * Codes: 0 (response in the buffer); 1 (failed: the buffer holds the local error
 * response, whose FI result tells why, e.g. 4 time-out, 13 connection lost); 2; 3; 4 (link
 * not up); 5 (interface 0: nothing sent, a 13-byte local error response written); 6. */
ORV_API int32_t ORV_CALL OrvSendRequest(uint32_t handle, uint16_t deviceAddress, uint32_t requestLength,
                                        const uint8_t* request, uint32_t* responseLength, uint8_t* response,
                                        uint32_t useConnection);

/* Queues an event (its 8-byte FI header, then the payload) for sending; delivery is not
 * awaited. It returns at once while the link's queue has room. When the queue is full (an
 * instrument or a line that does not keep up), the call waits for room for up to 5 s, the
 * time an event may wait in the queue; an event that found none by then is dropped with a
 * report, and the call still returns 0. The bytes are not checked: fewer than an FI header's
 * 8 go out as they are (0 bytes: a bare ORV header), and the instrument will likely drop
 * them. Codes: 0, 2, 3, 4, 6. */
ORV_API int32_t ORV_CALL OrvSendEvent(uint32_t handle, uint16_t deviceAddress, uint32_t length, const uint8_t* data,
                                      uint32_t useConnection);

/* The server information of the current link: copies at most *bufferLength bytes of the
 * text, always NUL-terminated when *bufferLength > 0 (cut short if need be), then sets
 * *bufferLength to the text's full length. UDP links carry no server information.
 * Codes: 0; 1 (no link, or a null argument: *bufferLength becomes 0); 3. */
ORV_API int32_t ORV_CALL OrvGetServerProtocolInfo(uint32_t handle, char* buffer, uint32_t* bufferLength,
                                                  uint16_t* serverValue);

/* Switches the transport of a connection; the logical connections, callbacks and handle
 * stay. When a link is active it is replaced at once and the call waits up to timeoutMs
 * for the address. Codes: 0; 2 (address, port or comportName null, checked before the
 * handle); 3; 4 (no address within the wait: the new link keeps
 * trying); 6; 7 (another local address than before: it stands). A connection that was
 * never activated only records the new transport (0). */
ORV_API int32_t ORV_CALL SwitchLinkToTcp(uint32_t handle, const char* address, const char* port, uint32_t timeoutMs,
                                         uint32_t linkTimeMs);
ORV_API int32_t ORV_CALL SwitchLinkToUdp(uint32_t handle, const char* address, const char* port, uint32_t timeoutMs,
                                         uint32_t linkTimeMs);
ORV_API int32_t ORV_CALL SwitchLinkToCirronet(uint32_t handle, const OrvChar16* comportName, uint8_t networkNumber,
                                              uint8_t lockoutKey, uint32_t timeoutMs, uint32_t linkTimeMs,
                                              uint32_t carrierFromRing);

/* Raw packet callbacks (either may be null): receiveCallback sees every packet that
 * arrives, before its checksum is checked; sendCallback every FI packet the client sends
 * (requests, events, its own error responses), after its checksum is written, but not the
 * router messages (AddToRouterTable) nor the default error response (generic error code
 * 15) that the ORV layer sends by itself. Codes: 0, 3, 6. */
ORV_API int32_t ORV_CALL SetRawCallbacks(uint32_t handle, RawPacketCallback receiveCallback,
                                         RawPacketCallback sendCallback);

/* Trace callbacks (either may be null). Traces reach the host only while sinkCallback is
 * set; with a filter, only those it accepts. Codes: 0, 3, 6. */
ORV_API int32_t ORV_CALL SetClientTraceCallbacks(uint32_t handle, TraceFilterCallback filterCallback,
                                                 TraceSinkCallback sinkCallback);

/* The name of a result code, for logs and messages ("Unknown" for other values). 5 means
 * ORV_RESULT_OUT_OF_RANGE or ORV_RESULT_LOCAL_ERROR_RESPONSE depending on the function. This
 * is the one table of result names: tools and bindings take theirs from here. */
ORV_INLINE const char* OrvResultName(int32_t result) {
    switch (result) {
        case ORV_RESULT_OK: return "Ok";
        case ORV_RESULT_NO_RESPONSE: return "NoResponse";
        case ORV_RESULT_NULL_ARGUMENT: return "NullArgument";
        case ORV_RESULT_UNKNOWN_HANDLE: return "UnknownHandle";
        case ORV_RESULT_LINK_DOWN: return "LinkDown";
        case ORV_RESULT_OUT_OF_RANGE: return "OutOfRange/LocalErrorResponse";
        case ORV_RESULT_INTERNAL: return "Internal";
        case ORV_RESULT_ADDRESS_CHANGED: return "AddressChanged";
        case ORV_RESULT_CREATE_FAILED: return "CreateFailed";
        case ORV_RESULT_WRONG_THREAD: return "WrongThread";
        case ORV_RESULT_UNKNOWN_PORT: return "UnknownPort";
        default: return "Unknown";
    }
}

/* The name of an FI result (byte 6 of a response; "Unknown" for other values). 13 is set by
 * this client when a request ends because its link was lost. */
ORV_INLINE const char* OrvFiResultName(uint32_t fiResult) {
    switch (fiResult) {
        case 0: return "Ok";
        case 1: return "Failed";
        case 2: return "Busy";
        case 3: return "Aborted";
        case 4: return "TimeOut";
        case 5: return "ProtocolError";
        case 6: return "HardwareError";
        case 7: return "RuntimeError";
        case 8: return "PermanentHardwareError";
        case 9: return "CriticialExepctionError"; /* spelled so on the instrument side too */
        case 10: return "ClientSoftwareError";
        case 13: return "ConnectionLost";
        default: return "Unknown";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* ORVCLIENT_ORVCLIENT_H */
