-- wrk: SubmitAnswer on /orders/kit "Place the order" (stored in the governed bucket orders),
-- every request with its own responses so that every submission gets its own chain hash.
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
  local body = "question_id=%2Forders%2Fkit&alternative=Place+the+order&responses_json=" ..
    "%7B%22note%22%3A%22bench+" .. thread_id .. "-" .. counter .. "-" .. math.random(1e9) ..
    "%22%7D"
  return wrk.format("POST", "/api/submit_answer",
    {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
