-- Load mix for the soak run: cycles through the paths given after "--", each with
-- the status and body length that it must always get, and counts every answer that
-- differs. Arguments: path status length [path status length ...]
local paths, statuses, lengths = {}, {}, {}
local counter = 0
local threads = {}
-- Globals, so that done() can read each thread's counts.
good, bad = 0, 0

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    for i = 1, #args, 3 do
        table.insert(paths, args[i])
        statuses[#paths] = tonumber(args[i + 1])
        lengths[#paths] = tonumber(args[i + 2])
    end
    -- The answers come back in the order of the requests on each connection, but
    -- connections interleave; an answer must match one of the expected pairs.
    expected = {}
    for i = 1, #paths do
        expected[statuses[i] .. " " .. lengths[i]] = true
    end
end

function request()
    counter = counter + 1
    local path = paths[(counter - 1) % #paths + 1]
    return wrk.format("GET", path)
end

function response(status, headers, body)
    local declared = tonumber(headers["Content-Length"])
    if declared ~= #body or not expected[status .. " " .. #body] then
        bad = bad + 1
    else
        good = good + 1
    end
end

function done(summary, latency, requests)
    local g, b = 0, 0
    for _, t in ipairs(threads) do
        g = g + t:get("good")
        b = b + t:get("bad")
    end
    io.write(string.format("checked answers: %d right, %d wrong\n", g, b))
end
