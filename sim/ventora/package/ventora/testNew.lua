-- Reads one key of the device store for the air scene programs.
-- EVAL <script> 0 <mode> <key>
--   zset: a JSON array of the set's members ("[]" when empty); nil when the key is missing
--   hash: a JSON object of the record's fields (values as stored, all strings); nil when missing
--   key:  the plain value of a string key
local mode, key = ARGV[1], ARGV[2]
if mode == 'zset' then
  if redis.call('EXISTS', key) == 0 then return false end
  local members = redis.call('ZRANGE', key, 0, -1)
  if #members == 0 then return '[]' end
  return cjson.encode(members)
elseif mode == 'hash' then
  local flat = redis.call('HGETALL', key)
  if #flat == 0 then return false end
  local record = {}
  for i = 1, #flat, 2 do record[flat[i]] = flat[i + 1] end
  return cjson.encode(record)
elseif mode == 'key' then
  return redis.call('GET', key)
end
return false
