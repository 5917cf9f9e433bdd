-- wrk: POST /api/get_resource for the feature named by the environment variable FEATURE.
wrk.method = "POST"
wrk.body = "question_id=/bench&alternative=Show&feature_name=" .. os.getenv("FEATURE")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
