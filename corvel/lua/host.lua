-- The host's reader of the Redis device store, installed as /data/taldero/host.lua.
-- ARGV[1] database number, ARGV[2] scan cursor, ARGV[3] key pattern ("room*", "scene*").
-- Answers {next cursor, JSON array of the values of the keys matched in this step}; "0" as
-- the next cursor ends the scan. A value that is not JSON text (or a key of another type) is
-- left out, so one bad record never spoils the rest of its step.
local db = tonumber(ARGV[1])
local cursor = ARGV[2]
local pattern = ARGV[3]
if db == nil or cursor == nil or pattern == nil then
  return redis.error_reply("host.lua: database, cursor and pattern expected")
end
redis.call('SELECT', db)
local step = redis.call('SCAN', cursor, 'MATCH', pattern, 'COUNT', 100)
local values = {}
for _, key in ipairs(step[2]) do
  local value = redis.pcall('GET', key)
  if type(value) == 'string' and pcall(cjson.decode, value) then
    values[#values + 1] = value
  end
end
return {step[1], '[' .. table.concat(values, ',') .. ']'}
