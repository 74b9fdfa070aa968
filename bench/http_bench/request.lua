-- One wrk request shape, taken from the environment so that every case of http_bench.sh shares
-- this file: BENCH_METHOD (GET when unset), BENCH_BODY (a file sent as the body) and
-- BENCH_CONTENT_TYPE. At the end it prints one "result" line that http_bench.sh reads.
wrk.method = os.getenv("BENCH_METHOD") or "GET"
local body_file = os.getenv("BENCH_BODY")
if body_file ~= nil and body_file ~= "" then
  local f = assert(io.open(body_file, "rb"))
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = os.getenv("BENCH_CONTENT_TYPE")
end

function done(summary, latency, requests)
  local e = summary.errors
  -- errors.status counts answers with a status above 399.
  io.write(string.format(
    "result requests=%d duration_us=%d p50_us=%d p99_us=%d status_errors=%d " ..
    "connect=%d read=%d write=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect, e.read, e.write, e.timeout))
end
