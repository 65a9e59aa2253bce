// The nineteen functions a host calls. Each checks its arguments, finds the connection,
// runs one or more client operations on its own reference, and turns every outcome into
// a result code; nothing thrown inside gets past these functions.
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "client/ConnectionRegistry.h"
#include "client/OrvClient.h"
#include "orvclient/orvclient.h"

using OrvStack::ConnectionRegistry;
using OrvStack::OrvClient;

namespace {

ConnectionRegistry& Registry() {
    return ConnectionRegistry::Instance();
}

// The host passes 16-bit units under its own type name. The cast copies nothing, so the result
// lives only as long as the host's string, and a unit of another width stops the build.
const char16_t* Units(const OrvChar16* text) {
    static_assert(sizeof(OrvChar16) == sizeof(char16_t));
    return reinterpret_cast<const char16_t*>(text);
}

// 0 to 63 and 255: one more, in 8 bits, is at most 64.
bool NetworkNumberValid(uint8_t networkNumber) {
    // 63 gives 64 and passes, 64 gives 65 and fails, 254 gives 255 and fails, and 255 wraps to 0
    // and passes. Without the cast the sum would be an int, and 255 would give 256 and be refused.
    return static_cast<uint8_t>(networkNumber + 1) <= 64;
}

// Steps shared by the create functions once the arguments are checked: a live *handle
// is kept as it is; otherwise a new client gets its factory and a handle.
template <class Install>
int32_t CreateClient(EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle, Install install) {
    // The outer try also covers the registry lookup and install, so an exception from either
    // leaves as ORV_RESULT_INTERNAL; only a failed construction gets a code of its own.
    try {
        // A live handle returns before install runs, so the callbacks and link parameters of this
        // call are then ignored. A stale number is overwritten with 0 first, so that a failure
        // further down does not leave the host with a handle that names nothing.
        if (*handle != 0 && Registry().Find(*handle)) return ORV_RESULT_OK;
        *handle = 0;
        std::shared_ptr<OrvClient> client;
        try {
            client = std::make_shared<OrvClient>(eventCallback, stateCallback);
        } catch (...) {
            return ORV_RESULT_CREATE_FAILED;
        }
        // The client gets its factory before it is registered, so no other thread can find it by
        // handle while it is still without one.
        const int32_t r = install(*client);
        if (r != ORV_RESULT_OK) {
            // It was never registered, so there is no handle to remove; *handle stays 0 and the
            // last reference goes when this function returns.
            client->Shutdown();
            return r;
        }
        *handle = Registry().Register(std::move(client));
        return ORV_RESULT_OK;
    } catch (...) {
        return ORV_RESULT_INTERNAL;
    }
}

// The handle no longer names the connection: drop it and end it for whoever still holds it.
void Drop(uint32_t handle, OrvClient& client) {
    // Removing comes first, so that no further call can find the client while it is being ended.
    // The registry's reference may go with it, so the caller must hold one of its own for Shutdown
    // to run on a live object.
    Registry().Remove(handle);
    client.Shutdown();
}

// Steps 1 to 3 of the connect functions for a *handle that may name a live connection:
// ORV_RESULT_OK when that connection has an address within the wait; ORV_RESULT_WRONG_THREAD
// when it has none and would be dropped from one of its own callbacks; otherwise
// ORV_RESULT_LINK_DOWN (a new connection is to be made).
int32_t ExistingIsUp(uint32_t handle, uint32_t timeoutMs, uint16_t* localAddress, const char* function) {
    const std::shared_ptr<OrvClient> client = Registry().Find(handle);
    if (!client) return ORV_RESULT_LINK_DOWN;
    *localAddress = client->WaitForAddress(timeoutMs);
    // An address is all that counts here: the caller returns at once, without comparing the
    // address and port it was given with those of the live connection.
    if (*localAddress != 0) return ORV_RESULT_OK;
    // Asked only after the wait failed, so a callback may still use this path on a connection that
    // is up; just the drop is refused there.
    if (client->RefusedInOwnCallback(function)) return ORV_RESULT_WRONG_THREAD;
    Drop(handle, *client);
    return ORV_RESULT_LINK_DOWN;
}

// The steps every call on a handle shares: find the connection, answer an unknown handle,
// and turn anything thrown into ORV_RESULT_INTERNAL. onFailure runs before either of those
// two results leaves, for outputs the host must find cleared. An operation that returns
// nothing succeeds when it returns.
template <class Operation, class OnFailure>
int32_t OnClient(uint32_t handle, Operation operation, OnFailure onFailure) {
    try {
        // This local reference keeps the client alive for the whole operation, even if another
        // thread removes the handle meanwhile.
        const std::shared_ptr<OrvClient> client = Registry().Find(handle);
        if (!client) {
            onFailure();
            return ORV_RESULT_UNKNOWN_HANDLE;
        }
        if constexpr (std::is_void_v<decltype(operation(*client))>) {
            operation(*client);
            return ORV_RESULT_OK;
        } else {
            // A result code the operation returns itself does not pass through onFailure, so an
            // operation with outputs has to clear them on its own error paths, as OrvSendRequest
            // does.
            return operation(*client);
        }
    } catch (...) {
        // The operation may have written part of its output before it threw; this clears it before
        // the host sees the result.
        onFailure();
        return ORV_RESULT_INTERNAL;
    }
}

// For operations that leave no output to be cleared when the handle is unknown or something is
// thrown.
template <class Operation>
int32_t OnClient(uint32_t handle, Operation operation) {
    return OnClient(handle, operation, [] {});
}

// The transport ConnectIp starts from; with choosePort set, the port text replaces it or the call
// is refused.
enum class Transport { Tcp, Udp };

// Reuses a connection that has an address, otherwise creates one and activates it through the
// exported functions. The old connection is looked at before the port text, so a live handle
// succeeds even with a port that choosePort would refuse.
int32_t ConnectIp(Transport transport, const char* address, const char* port, uint32_t timeoutMs,
                  EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle, uint16_t* localAddress,
                  uint32_t linkTimeMs, bool choosePort, const char* function) {
    // All pointers are checked before the first write, so a call refused here leaves *localAddress
    // as it was.
    if (address == nullptr || port == nullptr || handle == nullptr || localAddress == nullptr)
        return ORV_RESULT_NULL_ARGUMENT;
    *localAddress = 0;
    try {
        const int32_t existing = ExistingIsUp(*handle, timeoutMs, localAddress, function);
        // ORV_RESULT_LINK_DOWN means here that no old connection is in the way; the other two
        // results are final for the caller.
        if (existing != ORV_RESULT_LINK_DOWN) return existing;
    } catch (...) {
        return ORV_RESULT_INTERNAL;
    }
    if (choosePort) {
        // All bytes, the terminator included: "05555" or "5555 " choose nothing.
        if (std::strcmp(port, "5555") == 0)
            transport = Transport::Tcp;
        else if (std::strcmp(port, "6555") == 0)
            transport = Transport::Udp;
        else
            return ORV_RESULT_UNKNOWN_PORT;
    }
    // After a drop *handle still holds the old number. The create function finds nothing under it,
    // sets it to 0 and then writes the new handle.
    const int32_t r = transport == Transport::Tcp
                          ? OrvCreateLinkTcp(address, port, eventCallback, stateCallback, handle, linkTimeMs)
                          : OrvCreateLinkUdp(address, port, eventCallback, stateCallback, handle, linkTimeMs);
    if (r != ORV_RESULT_OK) return r;
    // The new connection gets the full timeoutMs again: with 5000, an old connection without an
    // address may take 5 seconds and the new one another 5. On ORV_RESULT_LINK_DOWN the new one
    // has been dropped, though *handle keeps its number, which a later connect call treats as
    // unknown.
    return OrvActivateLink(*handle, timeoutMs, localAddress);
}

}  // namespace

extern "C" {

// Makes a client and its handle but does not build the link; OrvActivateLink does that. The final
// 0 stands where SwitchLinkToTcp passes its time-out, as there is no running link to wait for yet.
ORV_API int32_t ORV_CALL OrvCreateLinkTcp(const char* address, const char* port, EventCallback eventCallback,
                                          StateCallback stateCallback, uint32_t* handle, uint32_t linkTimeMs) {
    if (address == nullptr || port == nullptr || handle == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    return CreateClient(eventCallback, stateCallback, handle,
                        [&](OrvClient& c) { return c.SetTcpLink(address, port, linkTimeMs, 0); });
}

// Works like OrvCreateLinkTcp up to the factory it installs, including that a live *handle is kept
// even if it belongs to a TCP connection.
ORV_API int32_t ORV_CALL OrvCreateLinkUdp(const char* address, const char* port, EventCallback eventCallback,
                                          StateCallback stateCallback, uint32_t* handle, uint32_t linkTimeMs) {
    if (address == nullptr || port == nullptr || handle == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    return CreateClient(eventCallback, stateCallback, handle,
                        [&](OrvClient& c) { return c.SetUdpLink(address, port, linkTimeMs, 0); });
}

ORV_API int32_t ORV_CALL OrvCreateLinkCirronet(const OrvChar16* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                                               EventCallback eventCallback, StateCallback stateCallback,
                                               uint32_t* handle, uint32_t linkTimeMs, uint32_t carrierFromRing) {
    if (comportName == nullptr || handle == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    // Refused before a client exists, so *handle keeps its value; accepted values are 0 to 63 and
    // 255.
    if (!NetworkNumberValid(networkNumber)) return ORV_RESULT_OUT_OF_RANGE;
    return CreateClient(eventCallback, stateCallback, handle, [&](OrvClient& c) {
        return c.SetCirronetLink(Units(comportName), networkNumber, lockoutKey, carrierFromRing != 0, linkTimeMs, 0);
    });
}

// Builds the link from the installed factory and waits for the router to give an address.
// *localAddress is cleared before the lookup, so it reads 0 after an unknown handle or an
// exception too.
ORV_API int32_t ORV_CALL OrvActivateLink(uint32_t handle, uint32_t timeoutMs, uint16_t* localAddress) {
    if (localAddress == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    *localAddress = 0;
    return OnClient(handle, [&](OrvClient& c) {
        // Without an address it would end the connection under its own callback.
        if (c.RefusedInOwnCallback("OrvActivateLink")) return ORV_RESULT_WRONG_THREAD;
        // A link whose thread could not be created fails now, the handle staying valid.
        if (!c.BuildLink()) return ORV_RESULT_INTERNAL;
        *localAddress = c.WaitForAddress(timeoutMs);
        if (*localAddress != 0) return ORV_RESULT_OK;
        // A time-out ends the whole connection, not just this attempt: the host has to create a
        // new one. The reference held by OnClient keeps c valid through the drop.
        Drop(handle, c);
        return ORV_RESULT_LINK_DOWN;
    });
}

// The port text decides the transport here: "5555" gives TCP, "6555" gives UDP, and other text
// returns ORV_RESULT_UNKNOWN_PORT unless *handle already has an address. The Transport::Tcp passed
// on is therefore just a placeholder.
ORV_API int32_t ORV_CALL OrvConnectLinkEx(const char* address, const char* port, uint32_t timeoutMs,
                                          EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle,
                                          uint16_t* localAddress, uint32_t linkTimeMs) {
    return ConnectIp(Transport::Tcp, address, port, timeoutMs, eventCallback, stateCallback, handle, localAddress,
                     linkTimeMs, true, "OrvConnectLinkEx");
}

// The port rule of OrvConnectLinkEx applies here as well, so this too can end up with a UDP link.
ORV_API int32_t ORV_CALL OrvConnectLink(const char* address, const char* port, uint32_t timeoutMs,
                                        EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle,
                                        uint16_t* localAddress) {
    return OrvConnectLinkEx(address, port, timeoutMs, eventCallback, stateCallback, handle, localAddress,
                            ORV_DEFAULT_LINK_TIME_MS);
}

// UDP whatever the port is: with choosePort false the text goes to the factory unexamined.
ORV_API int32_t ORV_CALL OrvConnectLinkUdp(const char* address, const char* port, uint32_t timeoutMs,
                                           EventCallback eventCallback, StateCallback stateCallback, uint32_t* handle,
                                           uint16_t* localAddress, uint32_t linkTimeMs) {
    return ConnectIp(Transport::Udp, address, port, timeoutMs, eventCallback, stateCallback, handle, localAddress,
                     linkTimeMs, false, "OrvConnectLinkUdp");
}

// Differs from the IP connect functions in how it treats a live *handle: that connection is kept
// even without an address, and the result is ORV_RESULT_OK. The host must therefore look at
// *localAddress and not at the result alone.
ORV_API int32_t ORV_CALL OrvConnectLinkCirronet(const OrvChar16* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                                                uint32_t timeoutMs, EventCallback eventCallback,
                                                StateCallback stateCallback, uint32_t* handle, uint16_t* localAddress,
                                                uint32_t linkTimeMs, uint32_t carrierFromRing) {
    if (comportName == nullptr || handle == nullptr || localAddress == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    // The create function makes the same check, but a live handle returns before that function is
    // reached.
    if (!NetworkNumberValid(networkNumber)) return ORV_RESULT_OUT_OF_RANGE;
    *localAddress = 0;
    try {
        if (const std::shared_ptr<OrvClient> client = Registry().Find(*handle)) {
            // Neither removed nor rebuilt: the host reads the address (maybe 0).
            *localAddress = client->WaitForAddress(timeoutMs);
            return ORV_RESULT_OK;
        }
    } catch (...) {
        return ORV_RESULT_INTERNAL;
    }
    const int32_t r = OrvCreateLinkCirronet(comportName, networkNumber, lockoutKey, eventCallback, stateCallback,
                                            handle, linkTimeMs, carrierFromRing);
    if (r != ORV_RESULT_OK) return r;
    return OrvActivateLink(*handle, timeoutMs, localAddress);
}

ORV_API int32_t ORV_CALL OrvDisconnectLink(uint32_t handle) {
    return OnClient(handle, [&](OrvClient& c) {
        // Its end would join or destroy the thread that runs the callback.
        if (c.RefusedInOwnCallback("OrvDisconnectLink")) return ORV_RESULT_WRONG_THREAD;
        // Ended first and removed second, the reverse of Drop: if Shutdown throws, the handle
        // stays registered and the host gets ORV_RESULT_INTERNAL.
        c.Shutdown();
        Registry().Remove(handle);
        return ORV_RESULT_OK;
    });
}

// The operation yields nothing, so ORV_RESULT_OK says that the call returned without throwing, not
// that the device has answered. The same holds for OrvDeleteConnection.
ORV_API int32_t ORV_CALL OrvSetupConnection(uint32_t handle, uint16_t deviceAddress, EventCallback eventCallback) {
    return OnClient(handle, [&](OrvClient& c) { c.SetupConnection(deviceAddress, eventCallback); });
}

ORV_API int32_t ORV_CALL OrvDeleteConnection(uint32_t handle, uint16_t deviceAddress) {
    return OnClient(handle, [&](OrvClient& c) { c.DeleteConnection(deviceAddress); });
}

ORV_API int32_t ORV_CALL OrvSendRequest(uint32_t handle, uint16_t deviceAddress, uint32_t requestLength,
                                        const uint8_t* request, uint32_t* responseLength, uint8_t* response,
                                        uint32_t useConnection) {
    // The three pointer checks are ordered so that *responseLength is set to 0 whenever there is
    // somewhere to write it; a host that reads only the length then sees no response.
    if (request == nullptr) {
        if (responseLength != nullptr) *responseLength = 0;
        return ORV_RESULT_NULL_ARGUMENT;
    }
    if (responseLength == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    if (response == nullptr) {
        *responseLength = 0;
        return ORV_RESULT_NULL_ARGUMENT;
    }
    return OnClient(
        handle,
        [&](OrvClient& c) {
            // A wait of 0 just asks for the present address. Without one the request is refused at
            // once and does not sit out its own time-out.
            if (c.WaitForAddress(0) == 0) {
                *responseLength = 0;
                return ORV_RESULT_LINK_DOWN;
            }
            const int32_t r =
                c.SendRequest(deviceAddress, requestLength, request, responseLength, response, useConnection);
            // Success with no bytes becomes ORV_RESULT_NO_RESPONSE: a length of 12 returns
            // ORV_RESULT_OK, a length of 0 does not. Other codes pass through, with the length as
            // the client left it.
            if (r == ORV_RESULT_OK) return *responseLength != 0 ? ORV_RESULT_OK : ORV_RESULT_NO_RESPONSE;
            return r;
        },
        [&] { *responseLength = 0; });
}

// One-way: ORV_RESULT_OK means that the client took the event while it had an address, not that
// the device received it.
ORV_API int32_t ORV_CALL OrvSendEvent(uint32_t handle, uint16_t deviceAddress, uint32_t length, const uint8_t* data,
                                      uint32_t useConnection) {
    if (data == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    return OnClient(handle, [&](OrvClient& c) {
        if (c.WaitForAddress(0) == 0) return ORV_RESULT_LINK_DOWN;
        c.SendEvent(deviceAddress, length, data, useConnection);
        return ORV_RESULT_OK;
    });
}

ORV_API int32_t ORV_CALL OrvGetServerProtocolInfo(uint32_t handle, char* buffer, uint32_t* bufferLength,
                                                  uint16_t* serverValue) {
    return OnClient(handle, [&](OrvClient& c) {
        return c.GetServerProtocolInfo(buffer, bufferLength, serverValue) ? ORV_RESULT_OK : ORV_RESULT_NO_RESPONSE;
    });
}

// Gives a live client another factory under the same handle, so the host keeps its handle. Unlike
// the create functions it passes timeoutMs on, and the result is whatever the client returns.
ORV_API int32_t ORV_CALL SwitchLinkToTcp(uint32_t handle, const char* address, const char* port, uint32_t timeoutMs,
                                         uint32_t linkTimeMs) {
    if (address == nullptr || port == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    return OnClient(handle, [&](OrvClient& c) { return c.SetTcpLink(address, port, linkTimeMs, timeoutMs); });
}

ORV_API int32_t ORV_CALL SwitchLinkToUdp(uint32_t handle, const char* address, const char* port, uint32_t timeoutMs,
                                         uint32_t linkTimeMs) {
    if (address == nullptr || port == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    return OnClient(handle, [&](OrvClient& c) { return c.SetUdpLink(address, port, linkTimeMs, timeoutMs); });
}

ORV_API int32_t ORV_CALL SwitchLinkToCirronet(uint32_t handle, const OrvChar16* comportName, uint8_t networkNumber,
                                              uint8_t lockoutKey, uint32_t timeoutMs, uint32_t linkTimeMs,
                                              uint32_t carrierFromRing) {
    if (comportName == nullptr) return ORV_RESULT_NULL_ARGUMENT;
    // The range of networkNumber is left to SetCirronetLink here, whereas the create and connect
    // functions test it first.
    return OnClient(handle, [&](OrvClient& c) {
        return c.SetCirronetLink(Units(comportName), networkNumber, lockoutKey, carrierFromRing != 0, linkTimeMs,
                                 timeoutMs);
    });
}

ORV_API int32_t ORV_CALL SetRawCallbacks(uint32_t handle, RawPacketCallback receiveCallback,
                                         RawPacketCallback sendCallback) {
    return OnClient(handle, [&](OrvClient& c) { c.SetRawCallbacks(receiveCallback, sendCallback); });
}

ORV_API int32_t ORV_CALL SetClientTraceCallbacks(uint32_t handle, TraceFilterCallback filterCallback,
                                                 TraceSinkCallback sinkCallback) {
    return OnClient(handle, [&](OrvClient& c) { c.GetTraceHandler().SetCallbacks(filterCallback, sinkCallback); });
}

}  // extern "C"
