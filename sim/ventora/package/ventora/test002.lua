-- Conditional scan of the device store for the air scene programs.
-- EVAL <script> 0 <pattern> <field> <value> [<field> <value> ...]
-- Every hash whose key matches the pattern and whose fields hold one of the given values for
-- each field named (values of one field are alternatives, different fields must all match, a
-- missing field never matches), as an array of JSON object texts.
local conds = {}
for i = 2, #ARGV - 1, 2 do
  conds[ARGV[i]] = conds[ARGV[i]] or {}
  conds[ARGV[i]][ARGV[i + 1]] = true
end
local out, cursor = {}, '0'
repeat
  local r = redis.call('SCAN', cursor, 'MATCH', ARGV[1], 'COUNT', 1000)
  cursor = r[1]
  for _, k in ipairs(r[2]) do
    if redis.call('TYPE', k).ok == 'hash' then
      local ok = true
      for f, vals in pairs(conds) do
        local v = redis.call('HGET', k, f)
        if not v or not vals[v] then ok = false; break end
      end
      if ok then
        local flat = redis.call('HGETALL', k)
        local record = {}
        for i = 1, #flat, 2 do record[flat[i]] = flat[i + 1] end
        out[#out + 1] = cjson.encode(record)
      end
    end
  end
until cursor == '0'
return out
