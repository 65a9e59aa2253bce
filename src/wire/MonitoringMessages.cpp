#include "wire/MonitoringMessages.h"

namespace OrvProtocol {

namespace {

bool bytesRemain(const TopStream& stream) {
    return stream.GetPos() < stream.GetUsedSize();
}

}  // namespace

const wchar_t* GetMonitorCodeName(uint32_t code) {
    switch (code) {
        case MonitorCode::WhoAreYou:
            return L"WhoAreYou";
        case MonitorCode::Goodbye:
            return L"Goodbye";
        case MonitorCode::Negotiate:
            return L"Negotiate";
        case MonitorCode::Agree:
            return L"Agree";
        case MonitorCode::InvalidToken:
            return L"InvalidToken";
        case MonitorCode::Greet:
            return L"Greet";
        case MonitorCode::LinkOk:
            return L"LinkOk";
        case MonitorCode::LinkMissing:
            return L"LinkMissing";
        default:
            return L"";
    }
}

uint32_t ComputeControlChecksum(const TopStream& data) {
    // The second ORV checksum method is exactly this sum.
    return ComputeChecksum(1, data);
}

bool CheckControlChecksum(const OrvHeader& controlHeader, const TopStream& data) {
    return controlHeader.checksum == 0 || controlHeader.checksum == ComputeControlChecksum(data);
}

void BuildControlMessage(TopStream& stream, uint8_t code, const VondSerializeRoot* body) {
    stream.SetPos(kControlHeaderSize);
    if (body) body->WriteBinaryStream(stream);
    const uint32_t end = stream.GetPos();
    // A reused stream may hold older bytes behind the message; they are not part of it.
    stream.SetUsedSize(end);

    OrvHeader header;
    header.version = code;
    header.size = static_cast<uint16_t>(end);
    stream.SetPos(0);
    header.WriteBinaryStream(stream);
    header.checksum = ComputeControlChecksum(stream);
    stream.SetPos(0);
    header.WriteBinaryStream(stream);
    stream.SetPos(end);
}

void MonitorTimeout::ParseBinaryStream(TopStream& stream) {
    local = stream.ReadUInt32();
    remote = stream.ReadUInt32();
    lost = stream.ReadUInt32();
    extra.ParseBinaryStream(stream);
}

void MonitorTimeout::WriteBinaryStream(TopStream& stream) const {
    stream.WriteUInt32(local);
    stream.WriteUInt32(remote);
    stream.WriteUInt32(lost);
    extra.WriteBinaryStream(stream);
}

void MonitoredNegotiate::ParseBinaryStream(TopStream& stream) {
    timeouts.ParseBinaryStream(stream);
    version = bytesRemain(stream) ? stream.ReadUInt8() : 0;
}

void MonitoredNegotiate::WriteBinaryStream(TopStream& stream) const {
    timeouts.WriteBinaryStream(stream);
    stream.WriteUInt8(version);
}

void MonitoredAgree::ParseBinaryStream(TopStream& stream) {
    timeouts.ParseBinaryStream(stream);
    token = bytesRemain(stream) ? stream.ReadUInt32() : 0;
}

void MonitoredAgree::WriteBinaryStream(TopStream& stream) const {
    timeouts.WriteBinaryStream(stream);
    stream.WriteUInt32(token);
}

void MonitoredGreet::ParseBinaryStream(TopStream& stream) {
    token = bytesRemain(stream) ? stream.ReadUInt32() : 0;
}

void MonitoredGreet::WriteBinaryStream(TopStream& stream) const {
    stream.WriteUInt32(token);
}

void MonitoredWhoAreYou::ParseBinaryStream(TopStream& stream) {
    sessionId = stream.ReadUInt32();
    reserved = stream.ReadUInt32();
    name.ParseBinaryStream(stream);
    serverInfoText.clear();
    serverInfoValue = 0;
    version = 0;
    if (!bytesRemain(stream)) return;
    serverInfoText.ParseBinaryStream(stream);
    if (!bytesRemain(stream)) return;
    serverInfoValue = stream.ReadUInt16();
    if (bytesRemain(stream)) version = stream.ReadUInt8();
}

void MonitoredWhoAreYou::WriteBinaryStream(TopStream& stream) const {
    stream.WriteUInt32(sessionId);
    stream.WriteUInt32(reserved);
    name.WriteBinaryStream(stream);
    serverInfoText.WriteBinaryStream(stream);
    stream.WriteUInt16(serverInfoValue);
    stream.WriteUInt8(version);
}

}  // namespace OrvProtocol
