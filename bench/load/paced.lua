-- wrk: each connection waits THINK_MS (environment, default 500) between its requests, like a
-- crowd of people rather than a flood; METHOD=POST sends an empty JSON object (/ping reads none).
local think = tonumber(os.getenv("THINK_MS") or "500")
if os.getenv("METHOD") == "POST" then
  wrk.method = "POST"
  wrk.body = "{}"
  wrk.headers["Content-Type"] = "application/json"
end
function delay()
  return think
end
