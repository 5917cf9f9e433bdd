-- wrk: POST with the form body in the environment variable BODY (empty when unset) and a
-- session cookie that names no stored session.
wrk.method = "POST"
wrk.body = os.getenv("BODY") or ""
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "ventrel_session=benchmarkbenchmarkbenchmark0000"
-- As the site's own pages send it: posts with a session cookie from elsewhere are refused.
wrk.headers["Sec-Fetch-Site"] = "same-origin"
