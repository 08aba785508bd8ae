-- wrk requests that upload 16 KiB. Set by the environment:
--   BENCH_MODE   "multipart" (a form POST to /upload) or "put" (the raw bytes, PUT)
--   BENCH_NAMES  "one" (every request to one target name) or "new" (a new name each)
--   BENCH_BYTES  the file's size (default 16384)
local mode = os.getenv("BENCH_MODE") or "multipart"
local names = os.getenv("BENCH_NAMES") or "one"
local size = tonumber(os.getenv("BENCH_BYTES") or "16384")
local boundary = "----BenchBoundaryq8v2LkT0zXw7"

-- Printable bytes with line breaks, the same every run.
local function content(n)
  local parts, seed = {}, 12345
  for i = 1, n do
    seed = (seed * 1103515245 + 12345) % 2147483648
    parts[i] = (i % 64 == 0) and "\n" or string.char(33 + seed % 94)
  end
  return table.concat(parts)
end
local bytes = content(size)

local function field(name, value)
  return "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"" .. name ..
      "\"\r\n\r\n" .. value .. "\r\n"
end

local function multipartBody(filename)
  return field("relativePath", names == "one" and "small" or "new") .. field("filename", filename) ..
      "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"uploadfile\"; " ..
      "filename=\"small.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" ..
      bytes .. "\r\n--" .. boundary .. "--\r\n"
end

local threadCount = 0
function setup(thread)
  thread:set("tid", threadCount)
  threadCount = threadCount + 1
end

local counter = 0
local multipartHeaders = { ["Content-Type"] = "multipart/form-data; boundary=" .. boundary }
local putHeaders = { ["Content-Type"] = "application/octet-stream" }
local fixed = nil

function init(args)
  if names == "one" then
    if mode == "put" then
      fixed = wrk.format("PUT", "/test/small/one.bin", putHeaders, bytes)
    else
      fixed = wrk.format("POST", "/upload", multipartHeaders, multipartBody("one.bin"))
    end
  end
end

function request()
  if fixed then return fixed end
  counter = counter + 1
  local name = tostring(tid) .. "-" .. tostring(counter) .. ".bin"
  if mode == "put" then
    return wrk.format("PUT", "/test/new/" .. name, putHeaders, bytes)
  end
  return wrk.format("POST", "/upload", multipartHeaders, multipartBody(name))
end
