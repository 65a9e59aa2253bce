-- Wireshark dissector for the orvclient wire: the monitored TCP link (4-byte frame header,
-- control messages, ORV packets) and UDP datagrams (bare ORV packets), down to router
-- messages, FI headers and generic errors.
--
--   wireshark -X lua_script:tools/wireshark/orvclient.lua capture.pcap
--   tshark -X lua_script:orvclient.lua -r capture.pcap -d tcp.port==7777,orvclient
--
-- Default ports: TCP 5555 ("orvclient"), UDP 6555 ("orvclient_udp"); others through
-- Decode As. Checksums are verified: orvclient.checksum.good is true or false.

local orv = Proto("orvclient", "orvclient link and ORV packets")
local orv_udp = Proto("orvclient_udp", "orvclient ORV packets over UDP")

local control_names = {
    [1] = "WhoAreYou", [2] = "Goodbye", [3] = "Negotiate", [4] = "Agree", [5] = "InvalidToken", [6] = "Greet",
    [0x3F] = "LinkOk", [0x7F] = "LinkMissing",
}
local frame_kinds = { [1] = "control message", [4] = "ORV packet" }
local route_names = { [1] = "AddToRouterTable", [2] = "Acknowledge", [4] = "RemoveFromRouterTable" }
local message_types = { [0] = "None", [1] = "Request", [2] = "Response", [3] = "D-Event", [4] = "C-Event" }
local results = {
    [0] = "Ok", [1] = "Failed", [2] = "Busy", [3] = "Aborted", [4] = "TimeOut", [5] = "ProtocolError",
    [6] = "HardwareError", [7] = "RuntimeError", [8] = "PermanentHardwareError", [9] = "CriticialExepctionError",
    [10] = "ClientSoftwareError", [13] = "ConnectionLost",
}

local f = orv.fields
f.frame_low = ProtoField.uint8("orvclient.frame.low", "Marker / counter low", base.HEX)
f.frame_high = ProtoField.uint8("orvclient.frame.high", "Marker / counter high", base.HEX)
f.frame_counter = ProtoField.uint16("orvclient.frame.counter", "Frame counter", base.DEC)
f.frame_kind = ProtoField.uint8("orvclient.frame.kind", "Frame kind", base.DEC, frame_kinds, 0x0F)
f.frame_tag = ProtoField.uint8("orvclient.frame.tag", "Package tag", base.DEC, nil, 0xF0)
f.frame_version = ProtoField.uint8("orvclient.frame.version", "Link protocol version", base.DEC)

f.control_code = ProtoField.uint8("orvclient.control.code", "Control code", base.HEX, control_names)
f.control_size = ProtoField.uint16("orvclient.control.size", "Size", base.DEC)
f.control_checksum = ProtoField.uint32("orvclient.control.checksum", "Checksum", base.HEX)
f.control_body = ProtoField.bytes("orvclient.control.body", "Body")

f.orv_version = ProtoField.uint8("orvclient.orv.version", "Version", base.HEX)
f.orv_method = ProtoField.uint8("orvclient.orv.method", "Checksum method", base.DEC, nil, 0x0F)
f.orv_silent = ProtoField.bool("orvclient.orv.silent", "Silent", 8, nil, 0x80)
f.orv_type = ProtoField.uint8("orvclient.orv.type", "Type", base.DEC, { [0] = "FI message", [1] = "router message" })
f.orv_to = ProtoField.uint16("orvclient.orv.to", "To", base.DEC)
f.orv_from = ProtoField.uint16("orvclient.orv.from", "From", base.DEC)
f.orv_size = ProtoField.uint16("orvclient.orv.size", "Size", base.DEC)
f.orv_counter = ProtoField.uint16("orvclient.orv.counter", "Counter", base.DEC)
f.orv_checksum = ProtoField.uint32("orvclient.orv.checksum", "Checksum", base.HEX)

f.checksum_good = ProtoField.bool("orvclient.checksum.good", "Checksum good")
f.checksum_computed = ProtoField.uint32("orvclient.checksum.computed", "Computed checksum", base.HEX)

f.route_id = ProtoField.uint8("orvclient.router.route_id", "Route id", base.DEC, route_names)
f.route_address = ProtoField.uint16("orvclient.router.address", "Address", base.DEC)
f.route_sub = ProtoField.uint8("orvclient.router.sub_address", "Sub-address", base.DEC)

f.fi_interface = ProtoField.uint8("orvclient.fi.interface", "Interface", base.DEC)
f.fi_type = ProtoField.uint8("orvclient.fi.type", "Message type", base.DEC, message_types)
f.fi_message = ProtoField.uint8("orvclient.fi.message", "Message id", base.DEC)
f.fi_timeout = ProtoField.uint16("orvclient.fi.timeout", "Time-out (s)", base.DEC)
f.fi_handler = ProtoField.uint8("orvclient.fi.handler", "Handler", base.DEC)
f.fi_result = ProtoField.uint8("orvclient.fi.result", "Result", base.DEC, results)
f.fi_offset = ProtoField.uint8("orvclient.fi.offset", "Offset", base.DEC)
f.fi_payload = ProtoField.bytes("orvclient.fi.payload", "Payload")

f.error_code = ProtoField.uint8("orvclient.error.code", "Generic error code", base.DEC)
f.error_text = ProtoField.string("orvclient.error.text", "Generic error text")

local bad_checksum = ProtoExpert.new("orvclient.checksum.bad", "Bad checksum", expert.group.CHECKSUM,
                                     expert.severity.ERROR)
orv.experts = { bad_checksum }

-- Sum of the bytes [first, last] of tvb, modulo 2^32.
local function sum(tvb, first, last)
    local s = 0
    for i = first, last do s = (s + tvb(i, 1):uint()) % 4294967296 end
    return s
end

-- Checks `stored` against the sum of the method; adds the verdict to tree.
local function check(tvb, tree, method, stored)
    if stored == 0 then return true end
    local n = tvb:len()
    local computed = 0
    if method == 0 then
        if n > 14 then computed = sum(tvb, 14, n - 1) end
    elseif method == 1 then
        computed = sum(tvb, 0, 9)
        if n > 14 then computed = (computed + sum(tvb, 14, n - 1)) % 4294967296 end
    end
    local good = computed == stored
    tree:add(f.checksum_good, good):set_generated()
    tree:add(f.checksum_computed, computed):set_generated()
    if not good then tree:add_proto_expert_info(bad_checksum) end
    return good
end

local function generic_error(tvb, tree, at)
    if tvb:len() - at < 5 then return nil end
    local length = tvb(at + 1, 4):le_uint()
    if at + 5 + length > tvb:len() then return nil end
    local t = tree:add(orv, tvb(at, 5 + length), "Generic error")
    t:add(f.error_code, tvb(at, 1))
    local text = length > 0 and tvb(at + 5, length):string() or ""
    t:add(f.error_text, length > 0 and tvb(at + 5, length) or tvb(at, 0), text)
    return text
end

-- One ORV packet in tvb (header at offset 0); returns a summary for the info column.
local function dissect_orv(tvb, pinfo, tree)
    if tvb:len() < 14 then
        tree:add(orv, tvb(), "Short ORV packet")
        return "short ORV packet"
    end
    local t = tree:add(orv, tvb(), "ORV packet")
    local version = tvb(0, 1):uint()
    t:add(f.orv_version, tvb(0, 1))
    t:add(f.orv_method, tvb(0, 1))
    t:add(f.orv_silent, tvb(0, 1))
    t:add(f.orv_type, tvb(1, 1))
    t:add_le(f.orv_to, tvb(2, 2))
    t:add_le(f.orv_from, tvb(4, 2))
    t:add_le(f.orv_size, tvb(6, 2))
    t:add_le(f.orv_counter, tvb(8, 2))
    t:add_le(f.orv_checksum, tvb(10, 4))
    local good = check(tvb, t, version % 16, tvb(10, 4):le_uint())
    local where = string.format("%d -> %d", tvb(4, 2):le_uint(), tvb(2, 2):le_uint())
    local summary
    if tvb(1, 1):uint() % 2 == 1 then
        if tvb:len() >= 18 then
            local r = t:add(orv, tvb(14, 4), "Router message")
            r:add(f.route_id, tvb(14, 1))
            r:add_le(f.route_address, tvb(15, 2))
            r:add(f.route_sub, tvb(17, 1))
            summary = string.format("%s address %d", route_names[tvb(14, 1):uint()] or "router message",
                                    tvb(15, 2):le_uint())
        else
            summary = "short router message"
        end
    elseif tvb:len() >= 22 then
        local h = t:add(orv, tvb(14, 8), "FI header")
        h:add(f.fi_interface, tvb(14, 1))
        h:add(f.fi_type, tvb(15, 1))
        h:add(f.fi_message, tvb(16, 1))
        h:add_le(f.fi_timeout, tvb(17, 2))
        h:add(f.fi_handler, tvb(19, 1))
        h:add(f.fi_result, tvb(20, 1))
        h:add(f.fi_offset, tvb(21, 1))
        local kind = tvb(15, 1):uint()
        local result = tvb(20, 1):uint()
        summary = string.format("%s if=%d msg=%d %s", message_types[kind] or "Unknown", tvb(14, 1):uint(),
                                tvb(16, 1):uint(), where)
        if tvb:len() > 22 then
            t:add(f.fi_payload, tvb(22))
            if kind == 2 and result ~= 0 then
                local text = generic_error(tvb, t, 22)
                summary = summary .. string.format(" %s", results[result] or "Unknown")
                if text then summary = summary .. ' "' .. text .. '"' end
            end
        end
    else
        summary = "short FI message"
    end
    if not good then summary = summary .. " [BAD CHECKSUM]" end
    return summary
end

-- One frame of the TCP stream: frame header, then a control message or an ORV packet.
local function dissect_frame(tvb, pinfo, tree)
    pinfo.cols.protocol = "ORV"
    local t = tree:add(orv, tvb(), "orvclient frame")
    local fh = t:add(orv, tvb(0, 4), "Frame header")
    local version = tvb(3, 1):uint()
    if version >= 3 then
        fh:add_le(f.frame_counter, tvb(0, 2))
    else
        fh:add(f.frame_low, tvb(0, 1))
        fh:add(f.frame_high, tvb(1, 1))
    end
    fh:add(f.frame_kind, tvb(2, 1))
    fh:add(f.frame_tag, tvb(2, 1))
    fh:add(f.frame_version, tvb(3, 1))
    local payload = tvb(4):tvb()
    local summary
    if tvb(2, 1):uint() % 16 == 1 then
        local c = t:add(orv, payload(), "Control message")
        local code = payload(0, 1):uint()
        c:add(f.control_code, payload(0, 1))
        c:add_le(f.control_size, payload(6, 2))
        c:add_le(f.control_checksum, payload(10, 4))
        local good = check(payload, c, 1, payload(10, 4):le_uint())
        if payload:len() > 14 then c:add(f.control_body, payload(14)) end
        summary = control_names[code] or string.format("control 0x%02x", code)
        if not good then summary = summary .. " [BAD CHECKSUM]" end
    else
        summary = dissect_orv(payload, pinfo, t)
    end
    local info = tostring(pinfo.cols.info)
    pinfo.cols.info = (info == "" and "" or info .. "; ") .. summary
    return tvb:len()
end

local function frame_length(tvb, pinfo, offset)
    return 4 + tvb(offset + 10, 2):le_uint()
end

function orv.dissector(tvb, pinfo, tree)
    pinfo.cols.info = ""
    dissect_tcp_pdus(tvb, tree, 12, frame_length, dissect_frame)
    return tvb:len()
end

function orv_udp.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "ORV"
    if tvb:len() == 0 then
        pinfo.cols.info = "end of link (empty datagram)"
        return 0
    end
    pinfo.cols.info = dissect_orv(tvb, pinfo, tree)
    return tvb:len()
end

local tcp_ports = DissectorTable.get("tcp.port")
local udp_ports = DissectorTable.get("udp.port")
tcp_ports:add(5555, orv)
udp_ports:add(6555, orv_udp)
tcp_ports:add_for_decode_as(orv)
udp_ports:add_for_decode_as(orv_udp)
