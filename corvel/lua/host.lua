-- The host's reader of the Redis device store, installed as /data/taldero/host.lua.
-- ARGV[1] database number, ARGV[2] scan cursor, ARGV[3] key pattern ("room*", "scene*").
-- Answers {next cursor, JSON array of the records matched in this step}; "0" as the next cursor
-- ends the scan.
-- The app service keeps a record either as JSON text in a string key or as a hash of fields
-- (rooms: "room:<id>" with room_id, room_name, fake_id, listed in the sorted set "all:room",
-- which the air scene programs read the same way). A hash becomes one JSON object; its fields
-- are text, except those whose name ends in "id" and whose value is a whole number, which become
-- numbers, as the host reads room and scene ids. A string that is not JSON text, and keys of any
-- other type, are left out, so one bad record never spoils the rest of its step.
local db = tonumber(ARGV[1])
local cursor = ARGV[2]
local pattern = ARGV[3]
if db == nil or cursor == nil or pattern == nil then
  return redis.error_reply("host.lua: database, cursor and pattern expected")
end
redis.call('SELECT', db)

local function hash_record(key)
  local flat = redis.call('HGETALL', key)
  if #flat == 0 then return nil end
  local record = {}
  for i = 1, #flat, 2 do
    local name, value = flat[i], flat[i + 1]
    if string.lower(name):sub(-2) == 'id' and value:match('^%-?%d+$') and #value <= 15 then
      record[name] = tonumber(value)
    else
      record[name] = value
    end
  end
  return cjson.encode(record)
end

local step = redis.call('SCAN', cursor, 'MATCH', pattern, 'COUNT', 100)
local values = {}
for _, key in ipairs(step[2]) do
  local kind = redis.call('TYPE', key)['ok']
  local value = nil
  if kind == 'string' then
    local text = redis.call('GET', key)
    if pcall(cjson.decode, text) then value = text end
  elseif kind == 'hash' then
    value = hash_record(key)
  end
  if value ~= nil then values[#values + 1] = value end
end
return {step[1], '[' .. table.concat(values, ',') .. ']'}
