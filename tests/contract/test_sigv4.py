"""Our SigV4 signatures against botocore's signer.

Each case is a request as our protocols build it (already-encoded URL, headers, body). The probe
signs it with our code; botocore's SigV4Auth / S3SigV4Auth signs the same request with the same
credentials at the same fixed time. The resulting headers must be identical.
"""
import datetime
import json
import os
import subprocess
import tempfile
import unittest
from unittest import mock

import botocore.auth
from botocore.auth import S3SigV4Auth, SigV4Auth, _host_from_url
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode_sequence
from urllib.parse import quote

PROBE = os.path.join(os.environ.get("QUENFOLD_PROBE_DIR", "."), "probe_sigv4")

AK = "AKIDEXAMPLE"
SK = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
TOKEN = "IQoJb3JpZ2luX2VjEXAMPLE//session+token=="
T = 1796677200  # 2026-12-08T... UTC, any fixed instant
FORM = "application/x-www-form-urlencoded; charset=utf-8"
UA = "quenfold/1.0 test"


def query_body(params):
    return percent_encode_sequence(params)


def s3_key(key):
    # The encoding botocore's rest-xml serializer gives a greedy {Key+} label.
    return quote(key, safe="/~")


def case(name, **kw):
    c = {"name": name, "method": "POST", "headers": [], "body": "", "access_key": AK, "secret_key": SK,
         "time": T, "s3": False}
    c.update(kw)
    return c


CASES = [
    case("ec2 query post", url="https://ec2.us-east-1.amazonaws.com/", service="ec2", region="us-east-1",
         headers=[["Content-Type", FORM], ["User-Agent", UA]],
         body=query_body({"Action": "DescribeInstances", "Version": "2016-11-15", "Filter.1.Name": "tag:Name",
                          "Filter.1.Value.1": "quenfold-test-ec2"})),
    case("ec2 china with token", url="https://ec2.cn-north-1.amazonaws.com.cn/", service="ec2",
         region="cn-north-1", token=TOKEN, headers=[["Content-Type", FORM]],
         body=query_body({"Action": "RunInstances", "Version": "2016-11-15", "MinCount": "1", "MaxCount": "1",
                          "UserData": "IyEvYmluL2Jhc2gKZWNobyAiaGkgdGhlcmUiCg=="})),
    case("iam global with token", url="https://iam.amazonaws.com/", service="iam", region="us-east-1",
         token=TOKEN, headers=[["Content-Type", FORM], ["User-Agent", UA]],
         body=query_body({"Action": "CreateRole", "Version": "2010-05-08", "RoleName": "quenfold-test-ec2-role",
                          "AssumeRolePolicyDocument": json.dumps({"Version": "2012-10-17", "Statement": [
                              {"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"},
                               "Action": "sts:AssumeRole"}]})})),
    case("iam govcloud", url="https://iam.us-gov.amazonaws.com/", service="iam", region="us-gov-west-1",
         headers=[["Content-Type", FORM]],
         body=query_body({"Action": "ListPolicies", "Version": "2010-05-08", "Scope": "Local"})),
    case("sts regional assume role", url="https://sts.eu-west-1.amazonaws.com/", service="sts",
         region="eu-west-1", token=TOKEN, headers=[["Content-Type", FORM]],
         body=query_body({"Action": "AssumeRole", "Version": "2011-06-15",
                          "RoleArn": "arn:aws:iam::123456789012:role/deploy", "RoleSessionName": "s 1+2"})),
    case("ssm json post", url="https://ssm.ap-southeast-2.amazonaws.com/", service="ssm",
         region="ap-southeast-2",
         headers=[["X-Amz-Target", "AmazonSSM.GetParameter"], ["Content-Type", "application/x-amz-json-1.1"],
                  ["User-Agent", UA]],
         body=json.dumps({"Name": "/quenfold/workflow/secrets/key", "WithDecryption": True})),
    case("ssm json post with token and empty body", url="https://ssm.us-west-2.amazonaws.com/",
         service="ssm", region="us-west-2", token=TOKEN,
         headers=[["X-Amz-Target", "AmazonSSM.GetParametersByPath"],
                  ["Content-Type", "application/x-amz-json-1.1"]], body=""),
    case("s3 get key with space", method="GET", s3=True, service="s3", region="us-east-1",
         url="https://results.s3.amazonaws.com/" + s3_key("result-a b.txt"), headers=[["User-Agent", UA]]),
    case("s3 get key with plus tilde slash and non-ascii", method="GET", s3=True, service="s3",
         region="eu-central-1", token=TOKEN,
         url="https://results.s3.eu-central-1.amazonaws.com/" + s3_key("logs/x+y~z/Grüße name.txt")),
    case("s3 put with body", method="PUT", s3=True, service="s3", region="us-west-2",
         url="https://my-bucket.s3.us-west-2.amazonaws.com/" + s3_key("log-tag 1.txt"),
         headers=[["Content-Type", "text/plain"], ["Content-Length", "11"]], body="hello world"),
    case("s3 put with token, content-md5 and dotted bucket path style", method="PUT", s3=True, service="s3",
         region="eu-west-1", token=TOKEN,
         url="https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/" + s3_key("keys/quenfold key+1.pem"),
         headers=[["Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="]], body="-----BEGIN RSA PRIVATE KEY-----\n"),
    case("s3 get with query string on an http loopback port", method="GET", s3=True, service="s3",
         region="us-east-1",
         url="http://127.0.0.1:5000/bucket/?" + percent_encode_sequence(
             [("list-type", "2"), ("prefix", "result a+b/~ü"), ("continuation-token", "1/2=3")])),
    case("s3 path kept as written", method="GET", s3=True, service="s3", region="us-east-1",
         url="https://bucket.s3.amazonaws.com/a//b/./c/../d%2Fe"),
    case("non-s3 path normalised and encoded twice", method="GET", service="ec2", region="us-west-2",
         url="https://ec2.us-west-2.amazonaws.com/a/./b/../c//d%20e~f/"),
    case("query keys sorted by key then value", method="GET", service="ec2", region="us-west-2",
         url="https://ec2.us-west-2.amazonaws.com/?b=2&a-b=1&a=3&a=1&c="),
    case("header values trimmed and repeated names joined", method="GET", service="ec2", region="us-east-1",
         url="https://ec2.us-east-1.amazonaws.com/",
         headers=[["X-Custom", "  a   b\t c  "], ["x-custom", "second"], ["X-Empty", "   "],
                  ["My-Header", "value  with   runs"]]),
    case("hop-by-hop and agent headers not signed", method="GET", service="ec2", region="us-east-1",
         url="https://ec2.us-east-1.amazonaws.com/",
         headers=[["Expect", "100-continue"], ["User-Agent", UA], ["X-Amzn-Trace-Id", "Root=1"],
                  ["Connection", "keep-alive"], ["Transfer-Encoding", "chunked"], ["Accept", "*/*"]]),
    case("host with a non-default port and upper case", method="GET", service="sts", region="us-east-1",
         url="https://STS.Example.com:8443/"),
    case("default port dropped from host", method="GET", service="sts", region="us-east-1",
         url="http://localhost:80/"),
    case("declared payload hash used by non-s3", service="ssm", region="us-east-1",
         url="https://ssm.us-east-1.amazonaws.com/", body="{}",
         headers=[["X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"]]),
    case("date header carries the time", method="GET", service="iam", region="us-east-1",
         url="https://iam.amazonaws.com/", headers=[["Date", "Thu, 01 Jan 1970 00:00:00 GMT"]]),
    case("re-signed ec2 request", url="https://ec2.us-east-1.amazonaws.com/", service="ec2",
         region="us-east-1", token=TOKEN, headers=[["Content-Type", FORM]], signings=2, first_time=T - 3600,
         body=query_body({"Action": "DescribeInstanceStatus", "Version": "2016-11-15"})),
    case("re-signed s3 request for another region", method="GET", s3=True, service="s3", region="ap-south-1",
         url="https://bucket.s3.amazonaws.com/x", signings=2, first_time=T - 60),
]


def botocore_headers(c):
    """Signs the case with botocore at the fixed time; returns its headers and the host it signed."""
    body = c["body"].encode("utf-8") if "upload_file" not in c else open(c["upload_file"], "rb")
    try:
        req = AWSRequest(method=c["method"], url=c["url"], data=body)
        for name, value in c["headers"]:
            req.headers[name] = value  # appends, so repeated names stay repeated
        creds = Credentials(c["access_key"], c["secret_key"], c.get("token") or None)
        signer = (S3SigV4Auth if c["s3"] else SigV4Auth)(creds, c["service"], c["region"])
        times = [c.get("first_time", c["time"])] * (c.get("signings", 1) - 1) + [c["time"]]
        for t in times:
            fixed = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).replace(tzinfo=None)
            with mock.patch.object(botocore.auth, "get_current_datetime", return_value=fixed):
                signer.add_auth(req)
        return [(k, v) for k, v in req.headers.items()], _host_from_url(c["url"])
    finally:
        if hasattr(body, "close"):
            body.close()


def run_probe(cases):
    inputs = [{k: v for k, v in c.items() if k != "name"} for c in cases]
    out = subprocess.run([PROBE], input=json.dumps(inputs), capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"probe failed: {out.stderr}")
    return json.loads(out.stdout)


def normalised(headers):
    return sorted((k.lower(), v) for k, v in headers)


class SignaturesMatchBotocore(unittest.TestCase):
    def compare(self, cases):
        ours_all = run_probe(cases)
        self.assertEqual(len(ours_all), len(cases))
        for c, ours in zip(cases, ours_all):
            with self.subTest(c["name"]):
                theirs, host = botocore_headers(c)
                ours_host = [v for k, v in ours if k.lower() == "host"]
                self.assertEqual(ours_host, [host], "host header")
                # botocore leaves Host to its HTTP layer; every other header must match exactly.
                self.assertEqual(normalised([h for h in ours if h[0].lower() != "host"]), normalised(theirs))

    def test_request_table(self):
        self.compare(CASES)

    def test_streamed_upload_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "upload.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(3 * 1024 * 1024 + 17))  # crosses the read-chunk boundary
            c = case("s3 put streamed from a file", method="PUT", s3=True, service="s3", region="us-east-1",
                     url="https://bucket.s3.amazonaws.com/" + s3_key("log-a b.txt"), upload_file=path,
                     token=TOKEN, headers=[["Content-Type", "application/octet-stream"]])
            self.compare([c])

    def test_signature_changes_with_each_input(self):
        # Guards against a probe that ignores part of its input and matches botocore by accident.
        base = CASES[0]
        variants = [dict(base, secret_key=SK + "x"), dict(base, region="us-east-2"), dict(base, time=T + 1),
                    dict(base, body=base["body"] + "&X=1"), dict(base, service="iam")]
        sigs = {dict(h)["Authorization"] for h in run_probe([base] + variants)}
        self.assertEqual(len(sigs), 1 + len(variants))

    def test_secret_never_in_output(self):
        for headers in run_probe(CASES):
            for _, v in headers:
                self.assertNotIn(SK, v)


if __name__ == "__main__":
    unittest.main()
