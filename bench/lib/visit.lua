-- wrk script: visits as a browser makes them, GET "/" without a cookie, then that page's
-- picture with the cookie the page set. wrk gives a thread's connections one script state and
-- does not say which connection an answer came on, so each thread queues the picture of every
-- page answered and sends it next: pages and pictures stay one to one.
-- Environment: VISIT_PAGE, the page's path ("/"); VISIT_PICTURE, a fixed picture path for a
-- server of files (the page's answer is then not read).
local page = os.getenv("VISIT_PAGE") or "/"
local picture = os.getenv("VISIT_PICTURE")
local queue, first, last = {}, 1, 0

local function header(headers, name)
  for key, value in pairs(headers) do
    if key:lower() == name then return value end
  end
end

function request()
  if first <= last then
    local next = queue[first]
    queue[first] = nil
    first = first + 1
    return next
  end
  return wrk.format("GET", page)
end

function response(status, headers, body)
  local kind = header(headers, "content-type") or ""
  if status ~= 200 or not kind:find("text/html", 1, true) then return end
  local path, cookie = picture, nil
  if not path then
    local id = body:match('name="captchaId" value="(%w+)"')
    local set = header(headers, "set-cookie")
    if not id or not set then return end
    path, cookie = "/captcha/" .. id .. ".png", set:match("^([^;]+)")
  end
  last = last + 1
  queue[last] = wrk.format("GET", path, cookie and { Cookie = cookie } or nil)
end
