-- wrk's requests to the relay present its key as the window's cookie. run.sh reads the key
-- from the relay's pipe and hands it to wrk in its environment (BENCH_RELAY_COOKIE,
-- "name=value"), never on a command line.
local cookie = os.getenv("BENCH_RELAY_COOKIE")
if cookie == nil or cookie == "" then
  io.stderr:write("relay_cookie.lua: BENCH_RELAY_COOKIE holds no key\n")
  os.exit(1)
end
wrk.headers["Cookie"] = cookie
