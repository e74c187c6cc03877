-- wrk script: every WRK_CLOSE_EVERY-th request of a wrk thread says "Connection: close", whichever
-- of the thread's connections sends it (a connection lasts that many requests on average), so
-- that with srcaddr.so preloaded no client address goes beyond the API's 600 reads a minute;
-- both sides of the bench get the same.
local per = tonumber(os.getenv("WRK_CLOSE_EVERY") or "60")
local n = 0
local keep, last

init = function(args)
  keep = wrk.format("GET", wrk.path)
  last = wrk.format("GET", wrk.path, { ["Connection"] = "close" })
end

request = function()
  n = n + 1
  if n % per == 0 then
    return last
  end
  return keep
end
