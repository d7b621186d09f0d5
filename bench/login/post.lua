-- wrk: every request is a POST with an empty JSON object (the routes read no body).
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
