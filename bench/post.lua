-- wrk: POST with an empty form body and a session cookie that names no stored session.
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "ventrel_session=benchmarkbenchmarkbenchmark0000"
