-- Duplink's boot protocol in Wireshark: the bytes of a recording made with
-- `duplink --record FILE.pcapng` named as the module's boot ROM and loaders
-- take them.
--
-- The recording holds RTAC serial records (link type 250), one interface per
-- port; the module's line is the interface named "COM1:". The host's bytes
-- (DATA_TX_START) and the module's (DATA_RX_START) are followed through the
-- exchange:
--
--   host                                   module
--   0x55 (cast) every 10 ms          ->
--                                    <-    0xA0 (boot ROM ready)
--   0xB8, 184 loader bytes, XOR      ->
--                                    <-    0xA5
--   0x1C 0xF6, 1000-byte blocks      ->
--                                    <-    0xAA after each full block
--   last 414 bytes, XOR of all       ->
--                                    <-    0xA5
--   0x50 (speed command)             ->
--                                    <-    0xA5
--   0x54, 0x3F 0xA0 0x00             ->
--                                    <-    0xA5 three times
--   0x26 0x93 0xF0, 4000-byte blocks ->
--                                    <-    0xAA after each full block
--   last 240 bytes, even and odd XOR ->
--                                    <-    0xA5: the verdict
--
-- and what breaks it is flagged: a checksum that does not match the bytes
-- sent, a block sent before the 0xAA of the one before it, a refused loader
-- or verdict. Each packet's Info column says what it carries.
--
-- Install: copy into ~/.local/lib/wireshark/plugins/ (the packages put it in
-- the system's plugin folder), or name it on the command line:
--   tshark -X lua_script:duplink.lua -r FILE.pcapng
-- Fields: duplink.item, duplink.block, duplink.length, duplink.checksum,
-- duplink.checksum.computed, duplink.answer, duplink.verdict.

local proto = Proto("duplink", "Duplink boot protocol")

local f_item = ProtoField.string("duplink.item", "Item")
local f_block = ProtoField.uint16("duplink.block", "Block", base.DEC)
local f_length = ProtoField.uint32("duplink.length", "Length", base.DEC)
local f_checksum = ProtoField.uint8("duplink.checksum", "Checksum", base.HEX)
local f_computed = ProtoField.uint8("duplink.checksum.computed", "Checksum of the bytes sent", base.HEX)
local f_answer = ProtoField.uint8("duplink.answer", "Answer", base.HEX)
local f_verdict = ProtoField.string("duplink.verdict", "Verdict")
proto.fields = { f_item, f_block, f_length, f_checksum, f_computed, f_answer, f_verdict }

local e_checksum = ProtoExpert.new("duplink.checksum.bad", "The checksum does not match the bytes sent",
  expert.group.CHECKSUM, expert.severity.ERROR)
local e_no_ack = ProtoExpert.new("duplink.ack.missing", "Block sent before the module's 0xAA of the block before it",
  expert.group.SEQUENCE, expert.severity.ERROR)
local e_refused = ProtoExpert.new("duplink.refused", "The module refused the stage",
  expert.group.RESPONSE_CODE, expert.severity.WARN)
local e_stray = ProtoExpert.new("duplink.stray", "A byte the exchange does not expect here",
  expert.group.PROTOCOL, expert.severity.NOTE)
proto.experts = { e_checksum, e_no_ack, e_refused, e_stray }

local rtac_event = Field.new("rtacser.eventtype")
local frame_comment = Field.new("frame.comment")
local interface_name = Field.new("frame.interface_name")

-- Lua 5.2 (Wireshark 4.0) has no ~ operator; Wireshark gives bit32 or bit.
local bxor = (bit32 and bit32.bxor) or bit.bxor

local RTAC_HEADER = 12
local TX, RX = 1, 2
local LOADER1, LOADER2, FIRMWARE = 184, 7414, 2528240
local LOADER2_BLOCK, FIRMWARE_BLOCK = 1000, 4000

-- The exchange as the first pass sees it, and what it found in each frame
-- (later passes and the GUI's redraws only read `items`).
local state
local items

local function reset()
  state = { phase = "cast" }
  items = {}
end
reset()

function proto.init()
  reset()
end

local function add(list, item)
  list[#list + 1] = item
end

-- Host bytes: `b` at offset `at` of the payload; items with a length run.
local function host_byte(list, b, at)
  local s = state
  local function run(label, extra)
    local last = list[#list]
    if last and last.label == label and last.at + last.len == at and last.block == (extra and extra.block) then
      last.len = last.len + 1
      return
    end
    local item = { label = label, at = at, len = 1 }
    if extra then for k, v in pairs(extra) do item[k] = v end end
    add(list, item)
  end
  if s.phase == "cast" or s.phase == "loader1_length" and b == 0x55 then
    run("cast 0x55")
    if b ~= 0x55 and s.phase == "cast" then list[#list].stray = true end
    return
  end
  if s.phase == "loader1_length" then
    if b == LOADER1 then
      add(list, { label = "loader 1 length", at = at, len = 1, length = b })
      s.phase, s.left, s.xor = "loader1", LOADER1, 0
    else
      add(list, { label = "stray", at = at, len = 1, stray = true })
    end
  elseif s.phase == "loader1" then
    s.xor = bxor(s.xor, b)
    s.left = s.left - 1
    run("loader 1")
    if s.left == 0 then s.phase = "loader1_sum" end
  elseif s.phase == "loader1_sum" then
    add(list, { label = "loader 1 checksum", at = at, len = 1, checksum = b, computed = s.xor })
    s.phase, s.stage = "answer", "loader 1"
  elseif s.phase == "loader2_length" then
    if s.high == nil then
      s.high = b
      add(list, { label = "loader 2 length", at = at, len = 1 })
    else
      local length = s.high * 256 + b
      s.high = nil
      local item = list[#list]
      if item and item.label == "loader 2 length" and item.at + item.len == at then
        item.len, item.length = 2, length
      else
        add(list, { label = "loader 2 length", at = at, len = 1, length = length })
      end
      s.phase, s.total, s.sent, s.xor, s.block, s.ack_due = "loader2", length, 0, 0, 1, false
      s.block_size, s.kind = LOADER2_BLOCK, "loader 2"
    end
  elseif s.phase == "loader2" or s.phase == "firmware" then
    if s.ack_due then
      add(list, { label = "missing 0xAA", at = at, len = 0, no_ack = true })
      s.ack_due = false
    end
    if s.phase == "loader2" then
      s.xor = bxor(s.xor, b)
    elseif s.sent % 2 == 0 then
      s.even = bxor(s.even, b)
    else
      s.odd = bxor(s.odd, b)
    end
    run(s.kind .. " block", { block = s.block })
    s.sent = s.sent + 1
    if s.sent % s.block_size == 0 and s.sent < s.total then
      s.ack_due, s.block = true, s.block + 1
    end
    if s.sent == s.total then s.phase = s.kind == "loader 2" and "loader2_sum" or "firmware_even" end
  elseif s.phase == "loader2_sum" then
    add(list, { label = "loader 2 checksum", at = at, len = 1, checksum = b, computed = s.xor })
    s.phase, s.stage = "answer", "loader 2"
  elseif s.phase == "speed" then
    if b == 0x50 then
      add(list, { label = "speed command 0x50", at = at, len = 1 })
      s.phase, s.stage = "answer", "speed command"
    else
      add(list, { label = "stray", at = at, len = 1, stray = true })
    end
  elseif s.phase == "download" then
    if b == 0x54 then
      add(list, { label = "download command 0x54", at = at, len = 1 })
      s.phase, s.field = "size_field", 0
    else
      add(list, { label = "stray", at = at, len = 1, stray = true })
    end
  elseif s.phase == "size_field" then
    run("file size field")
    s.field = s.field + 1
    if s.field == 3 then s.phase, s.stage, s.answers = "answer", "file size field", 3 end
  elseif s.phase == "firmware_length" then
    s.length_bytes = (s.length_bytes or 0) * 256 + b
    s.length_count = (s.length_count or 0) + 1
    run("firmware length")
    if s.length_count == 3 then
      list[#list].length = s.length_bytes
      s.phase, s.total, s.sent, s.even, s.odd, s.block, s.ack_due = "firmware", s.length_bytes, 0, 0, 0, 1, false
      s.block_size, s.kind = FIRMWARE_BLOCK, "firmware"
      s.length_bytes, s.length_count = nil, nil
    end
  elseif s.phase == "firmware_even" then
    add(list, { label = "firmware even checksum", at = at, len = 1, checksum = b, computed = s.even })
    s.phase = "firmware_odd"
  elseif s.phase == "firmware_odd" then
    add(list, { label = "firmware odd checksum", at = at, len = 1, checksum = b, computed = s.odd })
    s.phase, s.stage = "answer", "verdict"
  else
    add(list, { label = "stray", at = at, len = 1, stray = true })
  end
end

-- Module bytes.
local function module_byte(list, b, at)
  local s = state
  if s.phase == "cast" then
    if b == 0xA0 then
      add(list, { label = "boot ROM ready 0xA0", at = at, len = 1, answer = b })
      s.phase = "loader1_length"
    else
      add(list, { label = "stray", at = at, len = 1, answer = b, stray = true })
    end
  elseif (s.phase == "loader2" or s.phase == "firmware") and s.ack_due and b == 0xAA then
    add(list, { label = "0xAA", at = at, len = 1, answer = b, block = s.block - 1 })
    s.ack_due = false
  elseif s.phase == "answer" then
    local accepted = b == 0xA5
    local item = { label = s.stage .. (accepted and " accepted" or " refused"), at = at, len = 1, answer = b }
    if s.stage == "verdict" then item.verdict = accepted and "accepted" or string.format("refused (0x%02X)", b) end
    if not accepted then item.refused = true end
    add(list, item)
    if not accepted then
      s.phase = "cast"
    elseif s.stage == "loader 1" then
      s.phase = "loader2_length"
    elseif s.stage == "loader 2" then
      s.phase = "speed"
    elseif s.stage == "speed command" then
      s.phase = "download"
    elseif s.stage == "file size field" then
      s.answers = s.answers - 1
      if s.answers == 0 then s.phase = "firmware_length" end
    elseif s.stage == "verdict" then
      s.phase = "done"
    end
  else
    add(list, { label = "stray", at = at, len = 1, answer = b, stray = true })
  end
end

local function summary(list)
  local parts = {}
  for _, item in ipairs(list) do
    local text = item.label
    if item.block then
      if item.label == "0xAA" then
        text = "0xAA block " .. item.block
      else
        text = text .. " " .. item.block
      end
    end
    if item.length then text = text .. " " .. item.length end
    if item.checksum then
      text = text .. string.format(" 0x%02X", item.checksum)
      if item.checksum ~= item.computed then text = text .. string.format(" (bytes give 0x%02X)", item.computed) end
    end
    if item.len > 1 and not item.length then text = text .. " (" .. item.len .. " bytes)" end
    if parts[#parts] ~= text then parts[#parts + 1] = text end
  end
  return table.concat(parts, ", ")
end

function proto.dissector(tvb, pinfo, tree)
  local event = rtac_event()
  if event == nil then return end
  local name = interface_name()
  if name ~= nil and name.value ~= "COM1:" then return end
  local number = pinfo.number
  if not pinfo.visited and items[number] == nil then
    for _, c in ipairs({ frame_comment() }) do
      -- A new handshake attempt starts the exchange over.
      if tostring(c.value):find("^stage handshake start") then state = { phase = "cast" } end
    end
    local list = {}
    local ev = event.value
    if (ev == TX or ev == RX) and tvb:len() > RTAC_HEADER then
      for i = RTAC_HEADER, tvb:len() - 1 do
        local b = tvb(i, 1):uint()
        if ev == TX then host_byte(list, b, i) else module_byte(list, b, i) end
      end
    end
    items[number] = list
  end
  local list = items[number]
  if list == nil or #list == 0 then
    -- A landmark or a line event: its comment is the row's text.
    local comments = {}
    for _, c in ipairs({ frame_comment() }) do comments[#comments + 1] = tostring(c.value) end
    if #comments > 0 then pinfo.cols.info = table.concat(comments, "; ") end
    return
  end
  pinfo.cols.protocol = "Duplink"
  pinfo.cols.info = summary(list)
  local subtree = tree:add(proto, tvb(RTAC_HEADER), "Duplink boot protocol")
  for _, item in ipairs(list) do
    local range = item.len > 0 and tvb(item.at, item.len) or tvb(item.at, 1)
    local node = subtree:add(f_item, range, item.label)
    if item.block then node:add(f_block, range, item.block) end
    if item.length then node:add(f_length, range, item.length) end
    if item.checksum then
      node:add(f_checksum, range, item.checksum)
      node:add(f_computed, range, item.computed)
      if item.checksum ~= item.computed then node:add_proto_expert_info(e_checksum) end
    end
    if item.answer then node:add(f_answer, range, item.answer) end
    if item.verdict then node:add(f_verdict, range, item.verdict) end
    if item.no_ack then node:add_proto_expert_info(e_no_ack) end
    if item.refused then node:add_proto_expert_info(e_refused) end
    if item.stray then node:add_proto_expert_info(e_stray) end
  end
end

register_postdissector(proto)
