-- wrk: SubmitAnswer on /about "Leave feedback" (stored in a bucket with a schema), every
-- request with its own responses so that every submission gets its own chain hash.
local counter = 0
local thread_id = 0
local threads = 0

function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

function init(args)
  thread_id = id
end

function request()
  counter = counter + 1
  local body = "question_id=%2Fabout&alternative=Leave+feedback&responses_json=" ..
    "%7B%22note%22%3A%22bench+" .. thread_id .. "-" .. counter .. "%22%7D"
  return wrk.format("POST", "/api/submit_answer",
    {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end

function response(status, headers, body)
  if status ~= 200 then
    io.stderr:write("unexpected status " .. status .. ": " .. body .. "\n")
    os.exit(1)
  end
end
