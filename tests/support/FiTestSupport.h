#pragma once
// Fixtures of the FI layer tests: a client callback that records what it is given, and
// helpers for building requests and reading local error responses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wire/FiHeader.h"
#include "fi/FiLayer.h"
#include "fi/FiLayerCallback.h"
#include "wire/GenericError.h"
#include "wire/OrvHeader.h"
#include "serialization/TopStream.h"

namespace fitest {

class RecordingClient : public OrvStack::FiLayerCallback {
public:
    struct Delivery {
        OrvProtocol::OrvHeader orv;
        OrvProtocol::FiHeader fi;
        uint32_t position = 0;
        std::vector<uint8_t> body;  // from the position to the used size
    };

    void Receive(const OrvProtocol::OrvHeader& orvHeader, const OrvProtocol::FiHeader& fiHeader,
                 const TopStreamPtr& stream) override {
        Delivery d{orvHeader, fiHeader, stream->GetPos(), {}};
        d.body.assign(stream->GetBuffer() + stream->GetPos(), stream->GetBuffer() + stream->GetUsedSize());
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_deliveries.push_back(std::move(d));
        }
        m_changed.notify_all();
    }
    void Connected() override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_connected;
        m_changed.notify_all();
    }
    void Disconnected() override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_disconnected;
        m_changed.notify_all();
    }

    bool WaitDeliveries(size_t n, unsigned timeoutMs = 2000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_deliveries.size() >= n; });
    }
    bool WaitConnected(int n, unsigned timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_connected >= n; });
    }
    bool WaitDisconnected(int n, unsigned timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_disconnected >= n; });
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_deliveries;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
    int m_connected = 0;
    int m_disconnected = 0;
};

inline OrvProtocol::FiHeader Request(uint8_t interfaceId, uint8_t messageId, uint16_t timeout, uint8_t handler = 0) {
    OrvProtocol::FiHeader h;
    h.interfaceId = interfaceId;
    h.messageType = OrvProtocol::FiMessageType::Request;
    h.messageId = messageId;
    h.timeout = timeout;
    h.handler = handler;
    return h;
}

// The request packet: a stream from the layer with the header and body behind offset 14.
inline TopStreamPtr RequestPacket(OrvStack::FiLayer& layer, const OrvProtocol::FiHeader& header,
                                  const std::string& body = {}) {
    TopStreamPtr p = layer.GetStream();
    header.WriteBinaryStream(*p);
    if (!body.empty()) p->Write(body.data(), static_cast<uint32_t>(body.size()));
    return p;
}

// The generic error of a local error response (read from its position, 22).
inline OrvProtocol::GenericError ErrorOf(const TopStreamPtr& response) {
    OrvProtocol::GenericError e;
    EXPECT_TRUE(response);
    if (!response) return e;
    EXPECT_EQ(response->GetPos(), 22u);
    TopStream copy(*response);
    e.ParseBinaryStream(copy);
    return e;
}

// The outcome of one blocking request.
struct Outcome {
    bool ok = false;
    OrvProtocol::OrvHeader orv;
    OrvProtocol::FiHeader fi;
    TopStreamPtr response;
};

inline Outcome Call(OrvStack::FiLayer& layer, uint16_t address, const OrvProtocol::FiHeader& request,
                    const std::string& body = {}, bool numbered = true, bool flag40 = false) {
    Outcome o;
    TopStreamPtr packet = RequestPacket(layer, request, body);
    o.ok = layer.SendBlockingRequest(address, request, packet, &o.orv, &o.fi, o.response, numbered, flag40);
    return o;
}

}  // namespace fitest
