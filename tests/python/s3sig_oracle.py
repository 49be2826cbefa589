#!/usr/bin/env python3
"""Independent AWS Signature Version 4 values for S3 requests, from botocore.

Reads a JSON list of requests on standard input, each with method, url, headers (a
list of name and value pairs), key, secret, token, region and time (20130524T000000Z),
and prints the JSON list of the Authorization headers botocore signs for them, over an
empty payload."""
import datetime
import json
import sys
import types

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

out = []
for c in json.load(sys.stdin):
    when = datetime.datetime.strptime(c["time"], "%Y%m%dT%H%M%SZ")

    class Fixed(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return when

    # Older botocore reads datetime.datetime.utcnow(), newer get_current_datetime().
    botocore.auth.datetime = types.SimpleNamespace(datetime=Fixed)
    botocore.auth.get_current_datetime = lambda *args, **kwargs: when
    req = AWSRequest(method=c["method"], url=c["url"], headers=dict(c["headers"]))
    req.context["client_config"] = types.SimpleNamespace(s3={"payload_signing_enabled": True})
    creds = Credentials(c["key"], c["secret"], c["token"] or None)
    S3SigV4Auth(creds, "s3", c["region"]).add_auth(req)
    out.append(req.headers["Authorization"])
print(json.dumps(out))
