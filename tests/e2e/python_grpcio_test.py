"""python3-grpcio (gRPC C-core, an HTTP/2 stack other than nghttp2) against the test build."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import grpc


def test_msg(text: str) -> bytes:
    t = text.encode()
    return bytes([0x0A, len(t)]) + t


def text_of(payload: bytes) -> str:
    return payload[2:].decode() if payload else ""


class Service:
    def __enter__(self):
        binary = os.environ.get("DRIVER_SERVICE_TEST")
        if not binary:
            raise unittest.SkipTest("DRIVER_SERVICE_TEST is not set")
        self.proc = subprocess.Popen([binary, "0"], stdout=subprocess.PIPE, text=True)
        deadline = time.time() + 10
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            m = re.match(r"^addr :: 127\.0\.0\.1:(\d+)$", line.strip())
            if m and m.group(1) != "0":
                self.port = int(m.group(1))
                # Keep draining stdout so the service never blocks on a full pipe.
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return self
        self.proc.kill()
        raise RuntimeError("service did not print its address")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)


class GrpcioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().__enter__()
        cls.channel = grpc.insecure_channel(f"127.0.0.1:{cls.svc.port}")

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.svc.__exit__(None, None, None)

    def unary(self, method):
        return self.channel.unary_unary(f"/driver.DriverGrpc/{method}")

    def stats(self):
        text = text_of(self.unary("testStats")(b""))
        return {k: int(v) for k, v in (kv.split("=") for kv in text.split())}

    def test_unary_and_statuses(self):
        reply = self.unary("getVersion")(b"", timeout=10)
        self.assertEqual(reply, b"\x0a\x03164\x12\x0d1709543274263")
        with self.assertRaises(grpc.RpcError) as e:
            self.unary("noSuchMethod")(b"")
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        with self.assertRaises(grpc.RpcError) as e:
            self.unary("testFail")(test_msg("13 100% ümlaut"))
        self.assertEqual(e.exception.code(), grpc.StatusCode.INTERNAL)
        self.assertEqual(e.exception.details(), "100% ümlaut")
        with self.assertRaises(grpc.RpcError) as e:
            self.unary("testSlow")(test_msg("5000"), timeout=0.2)
        # The client's own timer and the server's "Timeout expired" (status 1) race; either wins.
        if e.exception.code() == grpc.StatusCode.CANCELLED:
            self.assertEqual(e.exception.details(), "Timeout expired")
        else:
            self.assertEqual(e.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)

    def test_stream_and_cancel(self):
        stream = self.channel.unary_stream("/driver.DriverGrpc/testStream")
        self.assertEqual([text_of(m) for m in stream(test_msg("3"))], ["0", "1", "2"])
        before = self.stats()
        call = stream(test_msg(""))
        next(call)
        call.cancel()
        deadline = time.time() + 5
        while self.stats()["stopped"] <= before["stopped"]:
            self.assertLess(time.time(), deadline, "the producer did not stop")
            time.sleep(0.02)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
