-- Wireshark dissector for the orvclient wire: the monitored TCP link (4-byte frame header,
-- control messages, ORV packets), UDP datagrams (bare ORV packets), and the radio: RFC 2217
-- (Telnet with the COM-PORT option) carrying the radio module's command text and the
-- radio framing (flag 7E, escape 7D) around the same frames as on TCP.
--
--   wireshark -X lua_script:orvclient.lua capture.pcapng
--   tshark -2 -X lua_script:orvclient.lua -r capture.pcapng
--
-- Two passes (-2 in tshark; Wireshark always makes them) are needed for the forward links
-- "response in frame N". Ports are preferences (orvclient.tcp_ports, orvclient.udp_ports,
-- orvclient.rfc2217_ports; e.g. -o orvclient.tcp_ports:5555,7777); streams on other ports
-- are found by heuristics (TCP: a frame header with a valid control message or ORV packet;
-- UDP: a datagram that is exactly one ORV packet; TCP: a Telnet COM-PORT negotiation).
-- Checksums are verified (orvclient.checksum.good); frame counters of version-3 frames and
-- ORV packet counters are checked the way the library checks them, with expert info for
-- gaps, repeats and packets older than the last one.

local orv = Proto("orvclient", "orvclient link and ORV packets")
local orv_udp = Proto("orvclient_udp", "orvclient ORV packets over UDP")
local rfc2217 = Proto("orvclient_rfc2217", "RFC 2217 serial port (orvclient radio)")
local radio = Proto("orvclient_radio", "orvclient radio framing")
local reset_proto = Proto("orvclient_pdu_count", "orvclient PDU count (internal)")

local control_names = {
    [1] = "WhoAreYou", [2] = "Goodbye", [3] = "Negotiate", [4] = "Agree", [5] = "InvalidToken", [6] = "Greet",
    [0x3F] = "LinkOk", [0x7F] = "LinkMissing",
}
local frame_kinds = { [1] = "control message", [4] = "ORV packet" }
local route_names = { [1] = "AddToRouterTable", [2] = "Acknowledge", [4] = "RemoveFromRouterTable" }
local message_types = { [0] = "None", [1] = "Request", [2] = "Response", [3] = "D-Event", [4] = "C-Event" }
-- FI result names: the same table as OrvFiResultName in orvclient.h (a test compares them).
-- BEGIN FI RESULTS
local results = {
    [0] = "Ok", [1] = "Failed", [2] = "Busy", [3] = "Aborted", [4] = "TimeOut", [5] = "ProtocolError",
    [6] = "HardwareError", [7] = "RuntimeError", [8] = "PermanentHardwareError", [9] = "CriticialExepctionError",
    [10] = "ClientSoftwareError", [13] = "ConnectionLost",
}
-- END FI RESULTS

------------------------------------------------------------------------------------------
-- Preferences: the ports of each dissector.

orv.prefs.tcp_ports = Pref.range("TCP ports", "5555", "TCP ports of the monitored link", 65535)
orv.prefs.udp_ports = Pref.range("UDP ports", "6555", "UDP ports of ORV datagrams", 65535)
orv.prefs.rfc2217_ports = Pref.range("RFC 2217 ports", "", "TCP ports of RFC 2217 servers in front of radio modules",
                                     65535)

------------------------------------------------------------------------------------------
-- Fields of the link and the ORV packets.

local f = orv.fields
f.frame_low = ProtoField.uint8("orvclient.frame.low", "Marker / counter low", base.HEX)
f.frame_high = ProtoField.uint8("orvclient.frame.high", "Marker / counter high", base.HEX)
f.frame_counter = ProtoField.uint16("orvclient.frame.counter", "Frame counter", base.DEC)
f.frame_expected = ProtoField.uint16("orvclient.frame.expected", "Expected frame counter", base.DEC)
f.frame_kind = ProtoField.uint8("orvclient.frame.kind", "Frame kind", base.DEC, frame_kinds, 0x0F)
f.frame_tag = ProtoField.uint8("orvclient.frame.tag", "Package tag", base.DEC, nil, 0xF0)
f.frame_version = ProtoField.uint8("orvclient.frame.version", "Link protocol version", base.DEC)
f.radio_index = ProtoField.uint8("orvclient.frame.connection_index", "Radio connection index", base.DEC)

f.control_code = ProtoField.uint8("orvclient.control.code", "Control code", base.HEX, control_names)
f.control_size = ProtoField.uint16("orvclient.control.size", "Size", base.DEC)
f.control_checksum = ProtoField.uint32("orvclient.control.checksum", "Checksum", base.HEX)
f.control_body = ProtoField.bytes("orvclient.control.body", "Body")

f.identity_session = ProtoField.uint32("orvclient.identity.session_id", "Session id", base.DEC)
f.identity_reserved = ProtoField.uint32("orvclient.identity.reserved", "Reserved", base.HEX)
f.identity_name = ProtoField.string("orvclient.identity.name", "Station name")
f.identity_info_text = ProtoField.string("orvclient.identity.info_text", "Server info text")
f.identity_info_value = ProtoField.uint16("orvclient.identity.info_value", "Server info value", base.DEC)
f.identity_version = ProtoField.uint8("orvclient.identity.version", "Highest protocol version", base.DEC)
f.timeout_local = ProtoField.uint32("orvclient.timeouts.local_ms", "Ping after (local, ms)", base.DEC)
f.timeout_remote = ProtoField.uint32("orvclient.timeouts.remote_ms", "Expect to hear within (remote, ms)", base.DEC)
f.timeout_lost = ProtoField.uint32("orvclient.timeouts.lost_ms", "Grace before lost (ms)", base.DEC)
f.timeout_extra_length = ProtoField.uint32("orvclient.timeouts.extra_length", "Extra bytes", base.DEC)
f.timeout_extra = ProtoField.bytes("orvclient.timeouts.extra", "Extra")
f.negotiate_version = ProtoField.uint8("orvclient.negotiate.version", "Highest protocol version", base.DEC)
f.agree_token = ProtoField.uint32("orvclient.agree.token", "Token", base.HEX)
f.greet_token = ProtoField.uint32("orvclient.greet.token", "Token", base.HEX)
f.string_length = ProtoField.uint32("orvclient.string_length", "Length", base.DEC)

f.orv_version = ProtoField.uint8("orvclient.orv.version", "Version", base.HEX)
f.orv_method = ProtoField.uint8("orvclient.orv.method", "Checksum method", base.DEC, nil, 0x0F)
f.orv_silent = ProtoField.bool("orvclient.orv.silent", "Silent", 8, nil, 0x80)
f.orv_type = ProtoField.uint8("orvclient.orv.type", "Type", base.DEC, { [0] = "FI message", [1] = "router message" })
f.orv_to = ProtoField.uint16("orvclient.orv.to", "To", base.DEC)
f.orv_from = ProtoField.uint16("orvclient.orv.from", "From", base.DEC)
f.orv_size = ProtoField.uint16("orvclient.orv.size", "Size", base.DEC)
f.orv_counter = ProtoField.uint16("orvclient.orv.counter", "Counter", base.DEC)
f.orv_expected = ProtoField.uint16("orvclient.orv.expected", "Expected counter", base.DEC)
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
f.fi_key = ProtoField.uint32("orvclient.fi.key", "Request key", base.HEX)
f.response_in = ProtoField.framenum("orvclient.response_in", "Response in", base.NONE, frametype.RESPONSE)
f.request_in = ProtoField.framenum("orvclient.request_in", "Request in", base.NONE, frametype.REQUEST)
f.response_time = ProtoField.relative_time("orvclient.response_time", "Response time")

f.error_code = ProtoField.uint8("orvclient.error.code", "Generic error code", base.DEC)
f.error_text = ProtoField.string("orvclient.error.text", "Generic error text")

local new_expert = ProtoExpert.new
local e = {
    bad_checksum = new_expert("orvclient.checksum.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.ERROR),
    incomplete = new_expert("orvclient.control.incomplete", "Incomplete control message body", expert.group.MALFORMED,
                            expert.severity.ERROR),
    frame_gap = new_expert("orvclient.frame.counter_gap", "Frame counter gap: frames missing", expert.group.SEQUENCE,
                           expert.severity.WARN),
    frame_repeat = new_expert("orvclient.frame.counter_repeat", "Repeated frame counter (the receiver discards it)",
                              expert.group.SEQUENCE, expert.severity.WARN),
    frame_old = new_expert("orvclient.frame.counter_old", "Frame counter older than the last (the receiver discards it)",
                           expert.group.SEQUENCE, expert.severity.WARN),
    orv_gap = new_expert("orvclient.orv.counter_gap", "ORV counter gap: lost package(s)", expert.group.SEQUENCE,
                         expert.severity.WARN),
    orv_repeat = new_expert("orvclient.orv.counter_repeat", "Repeated ORV counter", expert.group.SEQUENCE,
                            expert.severity.WARN),
    orv_old = new_expert("orvclient.orv.counter_old", "ORV counter older than expected (out of order)",
                         expert.group.SEQUENCE, expert.severity.WARN),
    key_pending = new_expert("orvclient.fi.key_pending", "A request with the same key is still waiting",
                             expert.group.SEQUENCE, expert.severity.WARN),
    unanswered = new_expert("orvclient.fi.unanswered", "No response to this request in the capture",
                            expert.group.SEQUENCE, expert.severity.NOTE),
    unsolicited = new_expert("orvclient.fi.unsolicited", "No request for this response in the capture",
                             expert.group.SEQUENCE, expert.severity.NOTE),
}
orv.experts = { e.bad_checksum, e.incomplete, e.frame_gap, e.frame_repeat, e.frame_old, e.orv_gap, e.orv_repeat,
                e.orv_old, e.key_pending, e.unanswered, e.unsolicited }

------------------------------------------------------------------------------------------
-- State across packets. It is built on the first pass, in capture order; later passes
-- (a click in Wireshark, tshark -2) read what the first pass stored per PDU. PDUs are told
-- apart by the packet's number and their order within the packet; the post-dissector
-- below restarts that order for every packet.

local memo, frame_expected, orv_expected, pending, streams
local pdu_number, pdu_index = -1, 0

local function reset_state()
    memo, frame_expected, orv_expected, pending, streams = {}, {}, {}, {}, {}
    pdu_number, pdu_index = -1, 0
end
reset_state()

function orv.init()
    reset_state()
end

function reset_proto.dissector()
    pdu_index = 0
end
register_postdissector(reset_proto)

-- The record of this PDU: computed (fresh = true) on the first pass, found again later.
local function pdu_record(pinfo)
    if pdu_number ~= pinfo.number then
        pdu_number, pdu_index = pinfo.number, 0
    end
    pdu_index = pdu_index + 1
    local key = pinfo.number .. ":" .. pdu_index
    local record = memo[key]
    if record then return record, false end
    record = {}
    memo[key] = record
    return record, not pinfo.visited
end

-- Where a PDU travels: its conversation (the two ends, whichever sent) and the sending and
-- receiving ends. Built from addresses and ports, which the first pass has without a tree.
local function route(pinfo, transport)
    local src = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local dst = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    local conv = src < dst and (src .. "-" .. dst) or (dst .. "-" .. src)
    return { conv = transport .. ":" .. conv, src = src, dst = dst }
end

local function wrap16(v) return v % 65536 end
local function signed16(v)
    v = v % 65536
    return v >= 32768 and v - 65536 or v
end

------------------------------------------------------------------------------------------
-- Checksums.

-- Sum of the bytes [first, last] of tvb, modulo 2^32.
local function sum(tvb, first, last)
    local s = 0
    local bytes = tvb:raw(first, last - first + 1)
    for i = 1, #bytes do s = s + bytes:byte(i) end
    return s % 4294967296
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
    if not good then tree:add_proto_expert_info(e.bad_checksum) end
    return good
end

------------------------------------------------------------------------------------------
-- Control message bodies.

-- A reader over the body [at, limit) that stops at the first field that does not fit.
local function body_reader(tvb, tree, at, limit)
    local r = { at = at, short = false }
    function r.left() return limit - r.at end
    function r.u32(field)
        if r.short or r.left() < 4 then r.short = true return nil end
        local range = tvb(r.at, 4)
        tree:add_le(field, range)
        r.at = r.at + 4
        return range:le_uint()
    end
    function r.u16(field)
        if r.short or r.left() < 2 then r.short = true return nil end
        local range = tvb(r.at, 2)
        tree:add_le(field, range)
        r.at = r.at + 2
        return range:le_uint()
    end
    function r.u8(field)
        if r.short or r.left() < 1 then r.short = true return nil end
        local range = tvb(r.at, 1)
        tree:add(field, range)
        r.at = r.at + 1
        return range:uint()
    end
    -- A 32-bit length, then that many bytes: as text (string field) or bytes.
    function r.counted(field, length_field)
        if r.short or r.left() < 4 then r.short = true return nil end
        local length = tvb(r.at, 4):le_uint()
        if length > r.left() - 4 then r.short = true return nil end
        local range = tvb(r.at, 4 + length)
        local value = length > 0 and tvb(r.at + 4, length):raw() or ""
        local item
        if length > 0 then
            item = tree:add(field, tvb(r.at + 4, length))
        else
            item = tree:add(field, range, "")
        end
        if length_field then tree:add_le(length_field, tvb(r.at, 4)) end
        r.at = r.at + 4 + length
        return value, item
    end
    return r
end

local function optional_done(r) return r.left() <= 0 end

local function dissect_identity(tvb, tree, at, limit)
    local r = body_reader(tvb, tree, at, limit)
    local session = r.u32(f.identity_session)
    r.u32(f.identity_reserved)
    local name = r.counted(f.identity_name)
    if r.short then return nil end
    local summary = string.format('"%s" session %d', name, session)
    if not optional_done(r) then
        local text = r.counted(f.identity_info_text)
        if text and not optional_done(r) then
            local value = r.u16(f.identity_info_value)
            if value and text ~= "" then summary = summary .. string.format(' info "%s" %d', text, value) end
            if value and not optional_done(r) then
                local version = r.u8(f.identity_version)
                if version then summary = summary .. " v" .. version end
            end
        end
    end
    return summary
end

local function dissect_timeouts(tvb, tree, r)
    local l = r.u32(f.timeout_local)
    local rem = r.u32(f.timeout_remote)
    local lost = r.u32(f.timeout_lost)
    r.counted(f.timeout_extra, f.timeout_extra_length)
    if r.short then return nil end
    return string.format("%d/%d/%d ms", l, rem, lost)
end

-- The body of control message `code` in payload [14, size); returns a summary, or nil and
-- adds expert info when a mandatory field is missing.
local function dissect_control_body(payload, tree, code, size)
    local limit = math.min(size, payload:len())
    if code == 1 or code == 2 then
        return dissect_identity(payload, tree, 14, limit)
    elseif code == 3 then
        local r = body_reader(payload, tree, 14, limit)
        local summary = dissect_timeouts(payload, tree, r)
        if summary and not optional_done(r) then
            local v = r.u8(f.negotiate_version)
            if v then summary = summary .. " v" .. v end
        end
        return summary
    elseif code == 4 then
        local r = body_reader(payload, tree, 14, limit)
        local summary = dissect_timeouts(payload, tree, r)
        if summary and not optional_done(r) then
            local token = r.u32(f.agree_token)
            if token then summary = summary .. string.format(" token 0x%08x", token) end
        end
        return summary
    elseif code == 6 then
        local r = body_reader(payload, tree, 14, limit)
        if optional_done(r) then return "token 0" end
        local token = r.u32(f.greet_token)
        return token and string.format("token 0x%08x", token) or nil
    end
    if limit > 14 then tree:add(f.control_body, payload(14, limit - 14)) end
    return ""
end

------------------------------------------------------------------------------------------
-- Counter checks and request matching (first pass only; the verdicts are kept per PDU).

-- The frame counter of a version-3 frame, checked as the receiving link does: ahead by a
-- positive amount (a gap) is taken, behind (a repeat or an older frame) is discarded.
local function check_frame_counter(where, counter)
    local key = where.conv .. "|" .. where.src
    local expected = frame_expected[key]
    local verdict = { expected = expected }
    if expected == nil then
        frame_expected[key] = wrap16(counter + 1)
        return verdict
    end
    local diff = signed16(counter - expected)
    if diff >= 0 then frame_expected[key] = wrap16(counter + 1) end
    if diff > 0 then
        verdict.kind, verdict.count = "gap", diff
    elseif diff == -1 then
        verdict.kind = "repeat"
    elseif diff < -1 then
        verdict.kind, verdict.count = "old", -diff
    end
    return verdict
end

-- A WhoAreYou makes its receiver restart its frame counter; a Greet may (unknown token).
local function control_resets_counters(where, code)
    local back = where.conv .. "|" .. where.dst
    if code == 1 then
        frame_expected[back] = 0
    elseif code == 6 then
        frame_expected[back] = nil
    end
end

-- ORV counters per sender and receiver, as the receiving ORV layer keeps them: numbered
-- packets count 1 ... 65535 (0 is unnumbered); the expectation follows every packet.
local function check_orv_counter(where, from, to, counter)
    if counter == 0 then return nil end
    local key = where.conv .. "|" .. where.src .. "|" .. from .. "|" .. to
    local expected = orv_expected[key]
    local following = counter == 65535 and 1 or counter + 1
    orv_expected[key] = following
    local verdict = { expected = expected }
    if expected == nil or counter == expected then return verdict end
    local last = expected == 1 and 65535 or expected - 1
    if counter == last then
        verdict.kind = "repeat"
    elseif counter < expected then
        verdict.kind, verdict.count = "old", expected - counter
    else
        verdict.kind, verdict.count = "gap", counter - expected
    end
    return verdict
end

-- The key under which the library matches a response to its request.
local function request_key(address, message, handler, interface, message_type)
    local k = ((((address % 65536) * 256 + message) * 256 + handler) * 256 + interface) * 4 % 4294967296
    return k + ((message_type == 1 or message_type == 2) and 1 or 2)
end

local function match_request(pinfo, where, record, key, message_type)
    if message_type == 1 then
        local slot = where.conv .. "|" .. where.src .. "|" .. key
        local earlier = pending[slot]
        if earlier then record.key_pending = earlier.number end
        pending[slot] = { number = pinfo.number, time = pinfo.abs_ts, record = record }
        record.request = true
    elseif message_type == 2 then
        local slot = where.conv .. "|" .. where.dst .. "|" .. key
        local request = pending[slot]
        record.response = true
        if request then
            pending[slot] = nil
            record.request_in = request.number
            record.delay = pinfo.abs_ts - request.time
            request.record.response_in = pinfo.number
        end
    end
end

local function add_counter_verdict(tree, item, verdict, experts, what)
    if not verdict then return "" end
    if verdict.expected then tree:add(f[what .. "_expected"], verdict.expected):set_generated() end
    if verdict.kind == "gap" then
        item:add_proto_expert_info(experts.gap, string.format("%s gap: %d missing (expected %d)",
                                   what == "frame" and "Frame counter" or "ORV counter", verdict.count, verdict.expected))
        return " [COUNTER GAP]"
    elseif verdict.kind == "repeat" then
        item:add_proto_expert_info(experts["repeat"])
        return " [COUNTER REPEAT]"
    elseif verdict.kind == "old" then
        item:add_proto_expert_info(experts.old, string.format("%s %d behind the expected %d",
                                   what == "frame" and "Frame counter" or "ORV counter", verdict.count, verdict.expected))
        return " [COUNTER OLD]"
    end
    return ""
end

local frame_experts = { gap = e.frame_gap, ["repeat"] = e.frame_repeat, old = e.frame_old }
local orv_experts = { gap = e.orv_gap, ["repeat"] = e.orv_repeat, old = e.orv_old }

------------------------------------------------------------------------------------------
-- ORV packets.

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

local function add_matching(tree, record, fresh)
    if record.request_in then
        tree:add(f.request_in, record.request_in):set_generated()
        local secs = math.floor(record.delay)
        tree:add(f.response_time, NSTime.new(secs, math.floor((record.delay - secs) * 1e9 + 0.5))):set_generated()
    elseif record.response then
        tree:add_proto_expert_info(e.unsolicited)
    end
    if record.response_in then
        tree:add(f.response_in, record.response_in):set_generated()
    elseif record.request and not fresh then
        tree:add_proto_expert_info(e.unanswered)
    end
    if record.key_pending then
        tree:add_proto_expert_info(e.key_pending, "A request with the same key is still waiting (frame " ..
                                   record.key_pending .. ")")
    end
end

-- One ORV packet in tvb (header at offset 0); returns a summary for the info column.
local function dissect_orv(tvb, pinfo, tree, where)
    local record, fresh = pdu_record(pinfo)
    if tvb:len() < 14 then
        tree:add(orv, tvb(), "Short ORV packet")
        return "short ORV packet"
    end
    local t = tree:add(orv, tvb(), "ORV packet")
    local version = tvb(0, 1):uint()
    local to, from, counter = tvb(2, 2):le_uint(), tvb(4, 2):le_uint(), tvb(8, 2):le_uint()
    t:add(f.orv_version, tvb(0, 1))
    t:add(f.orv_method, tvb(0, 1))
    t:add(f.orv_silent, tvb(0, 1))
    t:add(f.orv_type, tvb(1, 1))
    t:add_le(f.orv_to, tvb(2, 2))
    t:add_le(f.orv_from, tvb(4, 2))
    t:add_le(f.orv_size, tvb(6, 2))
    local counter_item = t:add_le(f.orv_counter, tvb(8, 2))
    t:add_le(f.orv_checksum, tvb(10, 4))
    local good = check(tvb, t, version % 16, tvb(10, 4):le_uint())
    if fresh then record.orv = check_orv_counter(where, from, to, counter) end
    local flags = add_counter_verdict(t, counter_item, record.orv, orv_experts, "orv")
    local summary
    local where_text = string.format("%d -> %d", from, to)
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
        local interface, message, handler = tvb(14, 1):uint(), tvb(16, 1):uint(), tvb(18 + 1, 1):uint()
        local result = tvb(20, 1):uint()
        local key = request_key(kind == 1 and to or from, message, handler, interface, kind)
        h:add(f.fi_key, key):set_generated()
        if fresh then match_request(pinfo, where, record, key, kind) end
        add_matching(h, record, fresh)
        summary = string.format("%s if=%d msg=%d %s", message_types[kind] or "Unknown", interface, message,
                                where_text)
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
    return summary .. flags
end

------------------------------------------------------------------------------------------
-- Frames of the monitored link (TCP, and the radio once un-stuffed).

local function append_info(pinfo, summary)
    local info = tostring(pinfo.cols.info)
    pinfo.cols.info = (info == "" and "" or info .. "; ") .. summary
end

-- One frame: frame header, then a control message or an ORV packet.
local function dissect_frame(tvb, pinfo, tree, where, radio_link)
    where = where or route(pinfo, "tcp")
    local record, fresh = pdu_record(pinfo)
    local t = tree:add(orv, tvb(), "orvclient frame")
    local fh = t:add(orv, tvb(0, 4), "Frame header")
    local version = tvb(3, 1):uint()
    local kind = tvb(2, 1):uint() % 16
    local payload = tvb(4):tvb()
    local flags = ""
    if version >= 3 then
        local item = fh:add_le(f.frame_counter, tvb(0, 2))
        if fresh then record.frame = check_frame_counter(where, tvb(0, 2):le_uint()) end
        flags = add_counter_verdict(fh, item, record.frame, frame_experts, "frame")
    else
        fh:add(f.frame_low, tvb(0, 1))
        fh:add(f.frame_high, tvb(1, 1))
    end
    fh:add(f.frame_kind, tvb(2, 1))
    fh:add(f.frame_tag, tvb(2, 1))
    if radio_link and kind == 4 then
        fh:add(f.radio_index, tvb(2, 1), math.floor(tvb(2, 1):uint() / 16)):set_generated()
    end
    fh:add(f.frame_version, tvb(3, 1))
    local summary
    if kind == 1 and payload:len() >= 14 then
        local c = t:add(orv, payload(), "Control message")
        local code = payload(0, 1):uint()
        local size = payload(6, 2):le_uint()
        c:add(f.control_code, payload(0, 1))
        c:add_le(f.control_size, payload(6, 2))
        c:add_le(f.control_checksum, payload(10, 4))
        local good = check(payload, c, 1, payload(10, 4):le_uint())
        if fresh then control_resets_counters(where, code) end
        summary = control_names[code] or string.format("control 0x%02x", code)
        local body = dissect_control_body(payload, c, code, size)
        if body == nil then
            c:add_proto_expert_info(e.incomplete)
            summary = summary .. " [INCOMPLETE]"
        elseif body ~= "" then
            summary = summary .. " " .. body
        end
        if not good then summary = summary .. " [BAD CHECKSUM]" end
    elseif kind == 4 then
        summary = dissect_orv(payload, pinfo, t, where)
    else
        summary = string.format("frame kind %d", kind)
    end
    if radio_link and kind == 4 then summary = string.format("[%d] ", math.floor(tvb(2, 1):uint() / 16)) .. summary end
    append_info(pinfo, summary .. flags)
    return tvb:len()
end

local function frame_length(tvb, pinfo, offset)
    return 4 + tvb(offset + 10, 2):le_uint()
end

local function tcp_frame(tvb, pinfo, tree)
    return dissect_frame(tvb, pinfo, tree, nil, false)
end

function orv.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "ORV"
    pinfo.cols.info = ""
    dissect_tcp_pdus(tvb, tree, 12, frame_length, tcp_frame)
    return tvb:len()
end

function orv_udp.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "ORV"
    if tvb:len() == 0 then
        pinfo.cols.info = "end of link (empty datagram)"
        return 0
    end
    pinfo.cols.info = dissect_orv(tvb, pinfo, tree, route(pinfo, "udp"))
    return tvb:len()
end

------------------------------------------------------------------------------------------
-- Heuristics: streams and datagrams on ports that are not configured.

-- Whether the 14 bytes at `at` with `available` bytes behind them look like an ORV packet.
local function plausible_orv(tvb, at, available)
    local size = tvb(at + 6, 2):le_uint()
    if size < 14 or tvb(at + 1, 1):uint() > 1 then return false end
    if tvb(at + 1, 1):uint() == 1 and size ~= 18 then return false end
    if size <= available then
        local stored = tvb(at + 10, 4):le_uint()
        local method = tvb(at, 1):uint() % 16
        if stored ~= 0 and method <= 1 then
            local computed = (method == 1 and sum(tvb, at, at + 9) or 0)
            if size > 14 then computed = (computed + sum(tvb, at + 14, at + size - 1)) % 4294967296 end
            return computed == stored
        end
    end
    return true
end

local function plausible_frame(tvb)
    if tvb:len() < 18 then return false end
    local version, kind = tvb(3, 1):uint(), tvb(2, 1):uint()
    if version > 3 then return false end
    if version < 3 and (tvb(0, 1):uint() ~= 0x4D or tvb(1, 1):uint() ~= 0x53) then return false end
    local available = tvb:len() - 4
    if kind == 1 then
        if not control_names[tvb(4, 1):uint()] then return false end
        if tvb(5, 1):uint() ~= 0 or tvb(6, 4):uint() ~= 0 or tvb(12, 2):uint() ~= 0 then return false end
        local size = tvb(10, 2):le_uint()
        if size < 14 then return false end
        if size <= available and tvb(14, 4):le_uint() ~= 0 then
            return (sum(tvb, 4, 13) + (size > 14 and sum(tvb, 18, 4 + size - 1) or 0)) % 4294967296 == tvb(14, 4):le_uint()
        end
        return true
    elseif kind % 16 == 4 then
        return plausible_orv(tvb, 4, available)
    end
    return false
end

local function heuristic_tcp(tvb, pinfo, tree)
    if not plausible_frame(tvb) then return false end
    pinfo.conversation = orv
    orv.dissector(tvb, pinfo, tree)
    return true
end

local function heuristic_udp(tvb, pinfo, tree)
    if tvb:len() < 14 or tvb(6, 2):le_uint() ~= tvb:len() or not plausible_orv(tvb, 0, tvb:len()) then return false end
    if tvb(1, 1):uint() == 0 and tvb:len() < 22 then return false end
    orv_udp.dissector(tvb, pinfo, tree)
    return true
end

------------------------------------------------------------------------------------------
-- RFC 2217: Telnet commands, COM-PORT subnegotiations and the un-escaped serial data.

local telnet_commands = {
    [240] = "SE", [241] = "NOP", [242] = "Data Mark", [243] = "Break", [244] = "Interrupt Process",
    [245] = "Abort Output", [246] = "Are You There", [247] = "Erase Character", [248] = "Erase Line",
    [249] = "Go Ahead", [250] = "SB", [251] = "WILL", [252] = "WON'T", [253] = "DO", [254] = "DON'T", [255] = "IAC",
}
local telnet_options = { [0] = "Binary Transmission", [1] = "Echo", [3] = "Suppress Go Ahead", [44] = "COM-PORT-OPTION" }
local comport_commands = {
    [0] = "SIGNATURE", [1] = "SET-BAUDRATE", [2] = "SET-DATASIZE", [3] = "SET-PARITY", [4] = "SET-STOPSIZE",
    [5] = "SET-CONTROL", [6] = "NOTIFY-LINESTATE", [7] = "NOTIFY-MODEMSTATE", [8] = "FLOWCONTROL-SUSPEND",
    [9] = "FLOWCONTROL-RESUME", [10] = "SET-LINESTATE-MASK", [11] = "SET-MODEMSTATE-MASK", [12] = "PURGE-DATA",
}
local comport_all = {}
for code, name in pairs(comport_commands) do
    comport_all[code] = name
    comport_all[code + 100] = name .. " (server)"
end
local parities = { [0] = "request", [1] = "NONE", [2] = "ODD", [3] = "EVEN", [4] = "MARK", [5] = "SPACE" }
local stop_sizes = { [0] = "request", [1] = "1", [2] = "2", [3] = "1.5" }
local controls = {
    [0] = "request outbound flow control", [1] = "no flow control", [2] = "XON/XOFF flow control",
    [3] = "hardware flow control", [4] = "request BREAK state", [5] = "BREAK on", [6] = "BREAK off",
    [7] = "request DTR state", [8] = "DTR on", [9] = "DTR off", [10] = "request RTS state", [11] = "RTS on",
    [12] = "RTS off", [13] = "request inbound flow control", [14] = "inbound: no flow control",
    [15] = "inbound: XON/XOFF", [16] = "inbound: hardware", [17] = "DCD flow control", [18] = "DTR flow control",
    [19] = "DSR flow control",
}
local purges = { [1] = "receive buffer", [2] = "transmit buffer", [3] = "both buffers" }

local r2 = rfc2217.fields
r2.command = ProtoField.uint8("orvclient_rfc2217.telnet.command", "Telnet command", base.DEC, telnet_commands)
r2.option = ProtoField.uint8("orvclient_rfc2217.telnet.option", "Option", base.DEC, telnet_options)
r2.comport = ProtoField.uint8("orvclient_rfc2217.command", "COM-PORT command", base.DEC, comport_all)
r2.signature = ProtoField.string("orvclient_rfc2217.signature", "Signature")
r2.baud = ProtoField.uint32("orvclient_rfc2217.baudrate", "Baud rate", base.DEC)
r2.datasize = ProtoField.uint8("orvclient_rfc2217.datasize", "Data size", base.DEC)
r2.parity = ProtoField.uint8("orvclient_rfc2217.parity", "Parity", base.DEC, parities)
r2.stopsize = ProtoField.uint8("orvclient_rfc2217.stopsize", "Stop size", base.DEC, stop_sizes)
r2.control = ProtoField.uint8("orvclient_rfc2217.control", "Control", base.DEC, controls)
r2.linestate = ProtoField.uint8("orvclient_rfc2217.linestate", "Line state", base.HEX)
r2.modemstate = ProtoField.uint8("orvclient_rfc2217.modemstate", "Modem state", base.HEX)
r2.modem_cd = ProtoField.bool("orvclient_rfc2217.modemstate.cd", "Carrier detect", 8, nil, 0x80)
r2.modem_ri = ProtoField.bool("orvclient_rfc2217.modemstate.ri", "Ring indicator", 8, nil, 0x40)
r2.modem_dsr = ProtoField.bool("orvclient_rfc2217.modemstate.dsr", "DSR", 8, nil, 0x20)
r2.modem_cts = ProtoField.bool("orvclient_rfc2217.modemstate.cts", "CTS", 8, nil, 0x10)
r2.mask = ProtoField.uint8("orvclient_rfc2217.mask", "Mask", base.HEX)
r2.purge = ProtoField.uint8("orvclient_rfc2217.purge", "Purge", base.DEC, purges)
r2.value = ProtoField.bytes("orvclient_rfc2217.value", "Value")
r2.data = ProtoField.bytes("orvclient_rfc2217.data", "Serial data (un-escaped)")
local telnet_malformed = ProtoExpert.new("orvclient_rfc2217.malformed", "Malformed Telnet sequence",
                                         expert.group.MALFORMED, expert.severity.WARN)
rfc2217.experts = { telnet_malformed }

-- Radio framing fields (on the serial data).
local rf = radio.fields
rf.mode = ProtoField.string("orvclient_radio.mode", "Module mode")
rf.command = ProtoField.string("orvclient_radio.command", "Command line")
rf.setting_code = ProtoField.string("orvclient_radio.setting", "Setting")
rf.setting_value = ProtoField.uint8("orvclient_radio.value", "Value", base.DEC)
rf.query = ProtoField.string("orvclient_radio.query", "Query")
rf.text = ProtoField.string("orvclient_radio.text", "Text")
rf.reply = ProtoField.string("orvclient_radio.reply", "Module line")
rf.prompt = ProtoField.string("orvclient_radio.prompt", "Prompt")
rf.info = ProtoField.string("orvclient_radio.info_line", "Info line")
rf.flag = ProtoField.uint8("orvclient_radio.flag", "Frame start flag", base.HEX)
rf.frame_bytes = ProtoField.uint32("orvclient_radio.frame_bytes", "Frame bytes (un-stuffed) in this segment", base.DEC)
rf.skipped = ProtoField.uint32("orvclient_radio.skipped", "Bytes outside frames", base.DEC)
rf.packet_length = ProtoField.uint8("orvclient_radio.packet_length", "Packet-mode chunk length", base.DEC)
rf.reassembled = ProtoField.uint32("orvclient_radio.reassembled_length", "Reassembled frame length", base.DEC)
local radio_experts = {
    cut = ProtoExpert.new("orvclient_radio.cut_short", "Frame cut short by the next flag (the receiver discards it)",
                          expert.group.MALFORMED, expert.severity.WARN),
    garbage = ProtoExpert.new("orvclient_radio.garbage", "Bytes outside frames (skipped while hunting for a flag)",
                              expert.group.SEQUENCE, expert.severity.NOTE),
    bad_size = ProtoExpert.new("orvclient_radio.bad_size", "Frame size below 14", expert.group.MALFORMED,
                               expert.severity.ERROR),
}
radio.experts = { radio_experts.cut, radio_experts.garbage, radio_experts.bad_size }

local packet_modes = { [1] = true, [2] = true, [4] = true, [9] = true, [10] = true, [12] = true }

local function copy(t)
    local c = {}
    for k, v in pairs(t) do c[k] = type(v) == "table" and copy(v) or v end
    return c
end

-- Per TCP stream: the module's mode (DTR high = command mode), whether the host frames its
-- data in packet mode, and per direction the Telnet parser, the radio un-stuffer and the
-- command text line.
local function new_direction()
    return { telnet = "data", sb_option = 0, sb = "", sb_start = nil,
             hunting = true, escaped = false, frame = "", expected = 0,
             chunk = 0, chunk_left = 0, line = "" }
end

-- The stream's state at the start of this packet: the live one on the first pass (a copy
-- is kept), a copy of what was kept afterwards.
local function stream_state(pinfo, where)
    local s = streams[where.conv]
    if not s then
        s = { live = { command_mode = false, packet_mode = nil, dirs = {} }, at = {} }
        streams[where.conv] = s
    end
    local kept = s.at[pinfo.number]
    if kept then return copy(kept) end
    if pinfo.visited then return copy(s.live) end
    s.at[pinfo.number] = copy(s.live)
    return s.live
end

local function direction(state, where)
    local d = state.dirs[where.src]
    if not d then
        d = new_direction()
        state.dirs[where.src] = d
    end
    return d
end

local function printable(text)
    return (text:gsub("\r", "\\r"):gsub("\n", "\\n"):gsub("[%c\128-\255]", function(c)
        return string.format("\\x%02x", c:byte())
    end))
end

-- Command-mode text: the host's command lines, the module's echoes, prompts and info line.
local function command_text(data, range, tree, pinfo, state, dir, from_host)
    local t = tree:add(radio, range, "Radio module command mode")
    t:add(rf.mode, range, "command (DTR high)"):set_generated()
    t:add(rf.text, range, printable(data))
    local summaries = {}
    if from_host then
        local line = dir.line .. data
        while true do
            local cr = line:find("\r", 1, true)
            if not cr then break end
            local command = line:sub(1, cr - 1)
            line = line:sub(cr + 1)
            t:add(rf.command, range, printable(command))
            local code, hex = command:match("^(%l%l)(%x+)$")
            local query = command:match("^(%l%l%?)$")
            if code then
                local value = tonumber(hex, 16)
                t:add(rf.setting_code, range, code)
                if value <= 255 then t:add(rf.setting_value, range, value) end
                if code == "sp" then state.packet_mode = packet_modes[value] == true end
            elseif query then
                t:add(rf.query, range, query)
            end
            summaries[#summaries + 1] = '"' .. printable(command) .. '"'
        end
        dir.line = line
        if #summaries == 0 and line ~= "" then summaries[1] = '"' .. printable(line) .. '" (line goes on)' end
    else
        -- The module's lines end with CR; its prompt "> " ends nothing.
        local text = dir.line .. data
        while true do
            if text:sub(1, 2) == "> " then
                t:add(rf.prompt, range, "> ")
                text = text:sub(3)
            else
                local cr = text:find("\r", 1, true)
                if not cr then break end
                local line = text:sub(1, cr - 1)
                text = text:sub(cr + 1)
                if line ~= "" then t:add(rf.reply, range, printable(line)) end
                local info = line:match("(WIT%d+ v%d+%.%d+.*)")
                if info then t:add(rf.info, range, printable(info)) end
            end
        end
        dir.line = text:sub(-200)
        summaries[#summaries + 1] = '"' .. printable(data) .. '"'
    end
    return #summaries > 0 and ((from_host and "command " or "module ") .. table.concat(summaries, " ")) or nil
end

-- Radio data: packet-mode chunks (host side), then flags and escapes; every complete frame
-- is handed to the frame dissector in a tab of its own.
local function radio_data(data, range, tree, pinfo, where, state, dir, from_host)
    local t = tree:add(radio, range, "Radio framing")
    local skipped, delivered, flags, cut, bad = 0, 0, 0, 0, 0
    local completed = {}
    local out = {}
    local function finish_piece()
        if #out > 0 then
            dir.frame = dir.frame .. table.concat(out)
            out = {}
        end
    end
    local function deliver(byte)
        out[#out + 1] = string.char(byte)
        delivered = delivered + 1
        local length = #dir.frame + #out
        if length == 18 then
            finish_piece()
            local size = dir.frame:byte(11) + 256 * dir.frame:byte(12)
            if size < 14 then
                bad = bad + 1
                dir.frame, dir.hunting = "", true
                return
            end
            dir.expected = 4 + size
        end
        if length >= 18 and length == dir.expected then
            finish_piece()
            completed[#completed + 1] = dir.frame
            dir.frame, dir.hunting, dir.expected = "", true, 0
        end
    end
    local function stuffed(byte)
        if byte == 0x7E then
            flags = flags + 1
            finish_piece()
            if #dir.frame > 0 then cut = cut + 1 end
            dir.frame, dir.hunting, dir.escaped, dir.expected = "", false, false, 0
        elseif dir.hunting then
            skipped = skipped + 1
        elseif dir.escaped then
            dir.escaped = false
            deliver(bit32.bxor(byte, 0x20))
        elseif byte == 0x7D then
            dir.escaped = true
        else
            deliver(byte)
        end
    end
    local packet_mode = from_host and state.packet_mode
    if from_host and packet_mode == nil and #data > 0 then
        -- Not seen in the settings: a host that starts its data with 0xE9 frames it.
        packet_mode = data:byte(1) == 0xE9
        state.packet_mode = packet_mode
    end
    for i = 1, #data do
        local byte = data:byte(i)
        if packet_mode then
            -- 0xE9 0x00 LENGTH, then LENGTH bytes of the stuffed stream.
            if dir.chunk == 0 then
                if byte == 0xE9 then dir.chunk = 1 else stuffed(byte) end
            elseif dir.chunk == 1 then
                dir.chunk = byte == 0x00 and 2 or (byte == 0xE9 and 1 or 0)
            elseif dir.chunk == 2 then
                t:add(rf.packet_length, range, byte)
                dir.chunk_left = byte
                dir.chunk = byte == 0 and 0 or 3
            else
                stuffed(byte)
                dir.chunk_left = dir.chunk_left - 1
                if dir.chunk_left == 0 then dir.chunk = 0 end
            end
        else
            stuffed(byte)
        end
    end
    finish_piece()
    if flags > 0 then t:add(rf.flag, range, 0x7E):append_text(string.format(" (%d in this segment)", flags)) end
    t:add(rf.frame_bytes, range, delivered)
    if skipped > 0 then
        t:add(rf.skipped, range, skipped)
        t:add_proto_expert_info(radio_experts.garbage, string.format("%d bytes outside frames", skipped))
    end
    for _ = 1, cut do t:add_proto_expert_info(radio_experts.cut) end
    for _ = 1, bad do t:add_proto_expert_info(radio_experts.bad_size) end
    if #completed == 0 and delivered > 0 then append_info(pinfo, "radio frame fragment") end
    for _, frame in ipairs(completed) do
        local ftvb = ByteArray.new(frame, true):tvb("Radio frame")
        t:add(rf.reassembled, ftvb(), #frame):set_generated()
        dissect_frame(ftvb, pinfo, tree, where, true)
    end
end

-- Serial bytes in one direction, in the mode the module is in.
local function serial_data(data, range, tree, pinfo, where, state)
    local dir = direction(state, where)
    local from_host = not where.from_server
    if state.command_mode then
        local summary = command_text(data, range, tree, pinfo, state, dir, from_host)
        if summary then append_info(pinfo, summary) end
    else
        radio_data(data, range, tree, pinfo, where, state, dir, from_host)
    end
end

-- A COM-PORT subnegotiation: the command with its value by name.
local function comport_subnegotiation(payload, tree, pinfo, state, where)
    if payload:len() == 0 then return "COM-PORT (empty)" end
    local code = payload(0, 1):uint()
    tree:add(r2.comport, payload(0, 1))
    local base_code = code >= 100 and code - 100 or code
    local value = payload:len() > 1 and payload(1) or nil
    local text = comport_all[code] or string.format("COM-PORT %d", code)
    if value then
        if base_code == 0 then
            tree:add(r2.signature, value)
            text = text .. ' "' .. value:string() .. '"'
        elseif base_code == 1 and value:len() >= 4 then
            tree:add(r2.baud, value(0, 4))
            text = text .. " " .. value(0, 4):uint()
        elseif base_code == 2 then
            tree:add(r2.datasize, value(0, 1))
            text = text .. " " .. value(0, 1):uint()
        elseif base_code == 3 then
            tree:add(r2.parity, value(0, 1))
            text = text .. " " .. (parities[value(0, 1):uint()] or value(0, 1):uint())
        elseif base_code == 4 then
            tree:add(r2.stopsize, value(0, 1))
            text = text .. " " .. (stop_sizes[value(0, 1):uint()] or value(0, 1):uint())
        elseif base_code == 5 then
            local v = value(0, 1):uint()
            tree:add(r2.control, value(0, 1))
            text = text .. " " .. (controls[v] or v)
            -- The host raises DTR for the module's command mode and drops it for data.
            if code == 5 and (v == 8 or v == 9) then
                local command = v == 8
                if command ~= state.command_mode then
                    state.command_mode = command
                    for _, d in pairs(state.dirs) do
                        d.hunting, d.escaped, d.frame, d.expected, d.chunk, d.line = true, false, "", 0, 0, ""
                    end
                end
            end
        elseif base_code == 6 then
            tree:add(r2.linestate, value(0, 1))
            text = text .. string.format(" 0x%02x", value(0, 1):uint())
        elseif base_code == 7 then
            local m = tree:add(r2.modemstate, value(0, 1))
            m:add(r2.modem_cd, value(0, 1))
            m:add(r2.modem_ri, value(0, 1))
            m:add(r2.modem_dsr, value(0, 1))
            m:add(r2.modem_cts, value(0, 1))
            local v = value(0, 1):uint()
            text = text .. string.format(" 0x%02x%s", v, v >= 128 and " (carrier)" or "")
        elseif base_code == 10 or base_code == 11 then
            tree:add(r2.mask, value(0, 1))
            text = text .. string.format(" 0x%02x", value(0, 1):uint())
        elseif base_code == 12 then
            tree:add(r2.purge, value(0, 1))
            text = text .. " " .. (purges[value(0, 1):uint()] or value(0, 1):uint())
        else
            tree:add(r2.value, value)
        end
    end
    return text
end

function rfc2217.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then return 0 end
    pinfo.cols.protocol = "RFC2217"
    pinfo.cols.info = ""
    local where = route(pinfo, "tcp")
    local state = stream_state(pinfo, where)
    -- The host is the end that speaks first; a COM-PORT command (below 100) or a WILL
    -- COM-PORT-OPTION tells it for sure.
    if state.client == nil then state.client = where.src end
    where.from_server = where.src ~= state.client
    local dir = direction(state, where)
    local t = tree:add(rfc2217, tvb(), "RFC 2217")
    local data, data_start = {}, nil
    local escaped_any = false
    local summaries = {}
    local i, n = 0, tvb:len()
    local function flush_data(stop)
        if #data == 0 then return end
        local bytes = table.concat(data)
        local range = tvb(data_start, stop - data_start)
        local shown = range
        if escaped_any then
            shown = ByteArray.new(bytes, true):tvb("Serial data")()
        end
        t:add(r2.data, shown)
        serial_data(bytes, shown, tree, pinfo, where, state)
        data, data_start, escaped_any = {}, nil, false
    end
    local function add_data(byte, at)
        if data_start == nil then data_start = at end
        data[#data + 1] = string.char(byte)
    end
    while i < n do
        local byte = tvb(i, 1):uint()
        local mode = dir.telnet
        if mode == "data" then
            if byte == 255 then dir.telnet, dir.iac_at = "iac", i else add_data(byte, i) end
        elseif mode == "iac" then
            local at = dir.iac_at or 0
            if byte == 255 then
                add_data(255, at)
                escaped_any = true
                dir.telnet = "data"
            elseif byte >= 251 and byte <= 254 then
                dir.telnet, dir.verb = "option", byte
            elseif byte == 250 then
                flush_data(at)
                dir.telnet, dir.sb, dir.sb_start, dir.sb_plain = "sb_option", "", at, true
            else
                flush_data(at)
                local c = t:add(rfc2217, tvb(at, i - at + 1), "Telnet " .. (telnet_commands[byte] or byte))
                c:add(r2.command, tvb(i, 1))
                if byte == 240 then c:add_proto_expert_info(telnet_malformed, "SE outside a subnegotiation") end
                dir.telnet = "data"
            end
        elseif mode == "option" then
            local at = dir.iac_at or 0
            flush_data(at)
            local c = t:add(rfc2217, tvb(at, i - at + 1), string.format("%s %s", telnet_commands[dir.verb],
                            telnet_options[byte] or tostring(byte)))
            c:add(r2.command, tvb(math.max(i - 1, 0), 1), dir.verb)
            c:add(r2.option, tvb(i, 1))
            summaries[#summaries + 1] = string.format("%s %s", telnet_commands[dir.verb], telnet_options[byte] or byte)
            if byte == 44 and dir.verb == 251 and where.from_server then
                state.client, where.from_server = where.src, false
            end
            dir.telnet = "data"
        elseif mode == "sb_option" then
            dir.sb_option, dir.telnet, dir.sb = byte, "sb", ""
        elseif mode == "sb" then
            if byte == 255 then
                dir.telnet = "sb_iac"
            elseif #dir.sb >= 1024 then
                -- No SE in sight: not a subnegotiation after all.
                t:add_proto_expert_info(telnet_malformed, "Subnegotiation without an end")
                dir.telnet, dir.sb = "data", ""
            else
                dir.sb = dir.sb .. string.char(byte)
            end
        elseif mode == "sb_iac" then
            if byte == 255 then
                dir.sb, dir.telnet, dir.sb_plain = dir.sb .. string.char(255), "sb", false
            elseif byte == 240 then
                local start = math.min(dir.sb_start or 0, i)
                local c = t:add(rfc2217, tvb(start, i - start + 1), "Subnegotiation " ..
                                (telnet_options[dir.sb_option] or tostring(dir.sb_option)))
                c:add(r2.option, tvb(start, i - start + 1), dir.sb_option)
                if dir.sb_option == 44 and #dir.sb > 0 then
                    -- Shown on the segment's own bytes unless it was escaped or began earlier.
                    local payload
                    if dir.sb_plain and dir.sb_start + 3 + #dir.sb + 2 == i + 1 then
                        payload = tvb(dir.sb_start + 3, #dir.sb):tvb()
                    else
                        payload = ByteArray.new(dir.sb, true):tvb("COM-PORT")
                    end
                    local code = dir.sb:byte(1)
                    if code < 100 and where.from_server then
                        state.client, where.from_server = where.src, false
                    end
                    local text = comport_subnegotiation(payload, c, pinfo, state, where)
                    c:append_text(": " .. text)
                    summaries[#summaries + 1] = text
                end
                dir.telnet, dir.sb = "data", ""
            else
                t:add_proto_expert_info(telnet_malformed, "IAC " .. byte .. " inside a subnegotiation")
                dir.telnet, dir.sb = "data", ""
            end
        end
        i = i + 1
    end
    -- A subnegotiation that goes on in the next segment starts there at offset 0.
    if dir.telnet == "sb" or dir.telnet == "sb_iac" or dir.telnet == "sb_option" then
        dir.sb_start, dir.sb_plain = 0, false
    end
    if dir.telnet == "iac" or dir.telnet == "option" then dir.iac_at = 0 end
    flush_data(n)
    if #summaries > 0 then
        local info = tostring(pinfo.cols.info)
        pinfo.cols.info = table.concat(summaries, ", ") .. (info ~= "" and "; " .. info or "")
    end
    return n
end

-- A capture of a local serial line: each packet a chunk of the line's bytes, its direction
-- in the packet flags (pcapng: inbound = from the module). Bound to a user link type
-- (Wireshark's DLT_USER table) by the name orvclient_radio. The module's mode is not on
-- such a line, so all of it is taken as data; command text shows as bytes outside frames.
function radio.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then return 0 end
    pinfo.cols.protocol = "ORV radio"
    pinfo.cols.info = ""
    local from_module = pinfo.p2p_dir == 1
    local where = { conv = "serial", src = from_module and "module" or "host", dst = from_module and "host" or "module",
                    from_server = from_module }
    local state = stream_state(pinfo, where)
    serial_data(tvb:raw(), tvb(), tree, pinfo, where, state)
    return tvb:len()
end

-- A Telnet stream that negotiates the COM-PORT option early on.
local function heuristic_rfc2217(tvb, pinfo, tree)
    if tvb:len() < 3 or tvb(0, 1):uint() ~= 255 then return false end
    local limit = math.min(tvb:len(), 64) - 3
    for i = 0, limit do
        local a, b, c = tvb(i, 1):uint(), tvb(i + 1, 1):uint(), tvb(i + 2, 1):uint()
        if a == 255 and ((b >= 250 and b <= 254)) and c == 44 then
            pinfo.conversation = rfc2217
            rfc2217.dissector(tvb, pinfo, tree)
            return true
        end
    end
    return false
end

------------------------------------------------------------------------------------------
-- Registration.

local tcp_ports = DissectorTable.get("tcp.port")
local udp_ports = DissectorTable.get("udp.port")
local registered = { tcp = "", udp = "", rfc2217 = "" }

local function register_ports()
    local wanted = { tcp = tostring(orv.prefs.tcp_ports), udp = tostring(orv.prefs.udp_ports),
                     rfc2217 = tostring(orv.prefs.rfc2217_ports) }
    local tables = { tcp = tcp_ports, udp = udp_ports, rfc2217 = tcp_ports }
    local protos = { tcp = orv, udp = orv_udp, rfc2217 = rfc2217 }
    for name, range in pairs(wanted) do
        if registered[name] ~= range then
            if registered[name] ~= "" then tables[name]:remove(registered[name], protos[name]) end
            if range ~= "" then tables[name]:add(range, protos[name]) end
            registered[name] = range
        end
    end
end

function orv.prefs_changed()
    register_ports()
end

register_ports()
tcp_ports:add_for_decode_as(orv)
udp_ports:add_for_decode_as(orv_udp)
tcp_ports:add_for_decode_as(rfc2217)
orv:register_heuristic("tcp", heuristic_tcp)
orv_udp:register_heuristic("udp", heuristic_udp)
rfc2217:register_heuristic("tcp", heuristic_rfc2217)
