#pragma once
// The settings a radio module receives when the radio manager opens: 17 bytes, one
// unsigned byte each, in this order.
#include <cstdint>

namespace OrvStack {

struct RadioSettings {
    uint8_t hoppingPattern = 0;   // "wn" 0..63
    uint8_t lockoutKey = 0;       // "wl"
    uint8_t transceiverMode = 0;  // "wb" 0, 1
    uint8_t unused3 = 0;
    uint8_t hopDuration = 120;           // "ph" 0..254
    uint8_t maxRemoteCount = 1;          // "pn" 1..62
    uint8_t baseSlotSize = 52;           // "pw" 0..52
    uint8_t slotAssignmentMode = 1;      // "pv" 0, 1
    uint8_t globalNetworkMode = 0;       // "wg" 0, 1
    uint8_t protocolMode = 0;            // "sp"
    uint8_t packetAttemptsLimit = 18;    // "pr"
    uint8_t pointToPointDirectMode = 1;  // "wu" 0, 1
    uint8_t arqMode = 0;                 // "px" 0, 1
    uint8_t rangeOptimization = 4;       // "dx"
    uint8_t carrierDetectMode = 1;       // "ww"
    uint8_t breakAfterInit = 0;          // radio manager: breaks after open and before close
    uint8_t listenBeforeTalk = 1;        // "pf" 0, 1; 1 marks this radio as a remote
};
static_assert(sizeof(RadioSettings) == 17, "RadioSettings is 17 bytes");

}  // namespace OrvStack
