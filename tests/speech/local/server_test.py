"""The local speech server as Ozmi runs it: a real process, a real model from the hub, real HTTP.

Run with the local engine's Python: python server_test.py SERVER_FOLDER MODELS_FOLDER. MODELS_FOLDER holds the
test model once fetched (the tests that fetch use folders of their own).
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid

SERVER_FOLDER = MODELS = None
MODEL = "onnx-community/whisper-tiny.en"
SECRET = "test-secret-" + uuid.uuid4().hex


def spoken(text, folder):
    raw, out = os.path.join(folder, "raw.wav"), os.path.join(folder, "spoken.wav")
    subprocess.run(["espeak-ng", "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", out], check=True)
    with open(out, "rb") as file:
        return file.read()


def multipart(wav, fields):
    boundary = "ozmi-test-" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.wav"\r\n'
                 f"Content-Type: audio/wav\r\n\r\n".encode() + wav + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


class CuttingHub:
    """The model hub seen through 127.0.0.1: every request goes on to the real hub, but the first download of one
    file stops after {after} bytes and hangs, as a connection does when the network goes. It remembers where each
    ranged request started."""

    def __init__(self, file, after):
        import http.server
        import threading
        hub = self
        self.cut, self.cutting, self.ranges, self.release = threading.Event(), True, [], threading.Event()
        upstream = os.environ.get("HF_ENDPOINT", "https://huggingface.co")

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _forward(self, method):
                headers = {name: self.headers[name] for name in ("Range", "User-Agent", "Accept-Encoding")
                           if self.headers[name]}
                if "Range" in headers:
                    hub.ranges.append((self.path, int(headers["Range"].split("=")[1].split("-")[0])))
                request = urllib.request.Request(upstream + self.path, method=method, headers=headers)
                try:
                    answer = urllib.request.urlopen(request, timeout=60)
                except urllib.error.HTTPError as error:
                    answer = error
                self.send_response(answer.status if hasattr(answer, "status") else answer.code)
                for name, value in answer.headers.items():
                    if name.lower() not in ("transfer-encoding", "connection"):
                        self.send_header(name, value)
                self.end_headers()
                if method == "HEAD":
                    return
                cut_here = hub.cutting and self.path.endswith(file) and "Range" not in headers
                sent = 0
                while block := answer.read(1 << 16):
                    if cut_here and sent >= after:
                        self.wfile.flush()
                        hub.cut.set()
                        hub.release.wait(120)
                        return
                    self.wfile.write(block)
                    sent += len(block)

            def do_GET(self):
                self._forward("GET")

            def do_HEAD(self):
                self._forward("HEAD")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class Server:
    """One server process, started as Ozmi starts it."""

    def __init__(self, model=MODEL, models=None, secret=SECRET, environment=None):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SERVER_FOLDER, "ozmi_speech_server.py"), "--model", model,
             "--models-dir", models or MODELS, "--threads", "2"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, **(environment or {})))
        self.process.stdin.write(secret + "\n")
        self.process.stdin.flush()
        self.events = []

    def wait_event(self, kinds, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                return None
            event = json.loads(line)
            self.events.append(event)
            if event["event"] in kinds:
                return event
        return None

    def post(self, wav, secret=SECRET, fields=None):
        body, content_type = multipart(wav, fields or {"model": "local"})
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/v1/audio/transcriptions", data=body,
                                         headers={"Content-Type": content_type})
        if secret is not None:
            request.add_header("Authorization", "Bearer " + secret)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def start(self):
        ready = self.wait_event({"ready", "error"})
        assert ready and ready["event"] == "ready", (ready, self.process.stderr.read() if ready is None else "")
        self.port = ready["port"]
        return self

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()


class LocalServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp()
        cls.hello = spoken("Hello world, how are you today?", cls.temp)
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.temp)

    def test_speech_is_transcribed_only_with_the_secret(self):
        status, answer = self.server.post(self.hello)
        self.assertEqual(status, 200)
        self.assertIn("how are you today", answer["text"].lower())
        for secret in (None, "", "wrong", SECRET[:-1], SECRET + "x"):
            with self.subTest(secret=secret):
                status, answer = self.server.post(self.hello, secret=secret)
                self.assertEqual(status, 401)
                self.assertNotIn("text", answer)

    def test_it_listens_on_loopback_alone(self):
        with self.assertRaises(OSError):
            import socket
            address = socket.gethostbyname(socket.gethostname())
            if address.startswith("127."):
                raise OSError("this machine has no other address to try")
            socket.create_connection((address, self.server.port), timeout=2).close()

    def test_a_request_without_the_secret_is_refused_whatever_its_size(self):
        import http.client
        for length in ("10", str(1 << 30)):
            with self.subTest(length=length):
                connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
                connection.putrequest("POST", "/v1/audio/transcriptions")
                connection.putheader("Content-Length", length)
                connection.endheaders()
                connection.send(b"0123456789")
                self.assertEqual(connection.getresponse().status, 401)
                connection.close()
        status, _ = self.server.post(self.hello)
        self.assertEqual(status, 200)

    def test_a_body_that_is_no_wav_file_is_refused(self):
        status, answer = self.server.post(b"RIFF0000not a wave file")
        self.assertEqual(status, 400)
        self.assertIn("WAV", answer["error"]["message"])


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.temp)

    def test_it_ends_when_its_input_closes(self):
        server = Server().start()
        server.process.stdin.close()
        self.assertEqual(server.process.wait(10), 0)
        server.close()

    def test_a_model_folder_that_is_missing_or_unreadable_is_named(self):
        missing = os.path.join(self.temp, "no-such-model")
        broken = os.path.join(self.temp, "broken")
        shutil.copytree(os.path.join(MODELS, MODEL.replace("/", "--")), broken)
        with open(os.path.join(broken, "onnx", "encoder_model_quantized.onnx"), "r+b") as file:
            file.truncate(1000)
        for folder, words in ((missing, "does not exist"), (broken, "cannot be read")):
            with self.subTest(folder=folder):
                server = Server(model=folder)
                event = server.wait_event({"ready", "error"})
                self.assertEqual(server.process.wait(30), 3)
                self.assertEqual(event["event"], "error")
                self.assertIn(folder, event["message"])
                self.assertIn(words, event["message"])
                server.close()

    def test_a_model_the_hub_does_not_have_is_a_fetch_error(self):
        server = Server(model="onnx-community/no-such-model-ozmi-test", models=self.temp)
        event = server.wait_event({"ready", "error"})
        self.assertEqual(server.process.wait(60), 4)
        self.assertEqual(event["kind"], "fetch")
        self.assertIn("onnx-community/no-such-model-ozmi-test", event["message"])
        server.close()

    def test_an_interrupted_fetch_leaves_no_model_and_goes_on_where_it_stopped(self):
        models = os.path.join(self.temp, "models")
        folder = os.path.join(models, MODEL.replace("/", "--"))
        # A cache of the client's own would serve the files without a download.
        through = {"HF_ENDPOINT": None, "HF_HOME": os.path.join(self.temp, "hf-home")}
        # The client writes what it gets in pieces of several MiB: cut after 20, so that some are on disk.
        with CuttingHub("decoder_model_merged_quantized.onnx", 20 << 20) as hub:
            through["HF_ENDPOINT"] = hub.url
            server = Server(models=models, environment=through)
            self.assertTrue(hub.cut.wait(120), "the fetch never reached the file to cut")
            # Killed with the file half there: the fetch ends the way a quit or a crash would end it.
            server.process.send_signal(signal.SIGKILL)
            server.process.wait()
            server.close()
            self.assertFalse(os.path.exists(os.path.join(folder, "ozmi-model.json")), "a partial model looks whole")
            self.assertFalse(os.path.exists(os.path.join(folder, "onnx", "decoder_model_merged_quantized.onnx")))

            hub.cutting = False
            server = Server(models=models, environment=through).start()
            status, answer = server.post(spoken("Hello world, how are you today?", self.temp))
            server.close()
        self.assertEqual(status, 200)
        self.assertIn("how are you today", answer["text"].lower())
        # Asked again from where it stopped (the client writes in pieces of some megabytes), not from the start.
        self.assertTrue(any(path.endswith("decoder_model_merged_quantized.onnx") and 0 < start <= (20 << 20)
                            for path, start in hub.ranges), hub.ranges)
        with open(os.path.join(folder, "ozmi-model.json"), encoding="utf-8") as file:
            manifest = json.load(file)
        for name, entry in manifest["files"].items():
            with open(os.path.join(folder, name), "rb") as file:
                self.assertEqual(hashlib.sha256(file.read()).hexdigest(), entry["sha256"], name)

    def test_a_fetched_model_is_used_without_the_network_and_mended_when_damaged(self):
        models = os.path.join(self.temp, "models")
        shutil.copytree(os.path.join(MODELS, MODEL.replace("/", "--")), os.path.join(models, MODEL.replace("/", "--")))
        # No hub to ask: a whole model starts as it is.
        server = Server(models=models, environment={"HF_ENDPOINT": "http://127.0.0.1:9", "HF_HUB_OFFLINE": "1"})
        server.start()
        self.assertFalse(any(e["event"] == "fetching" for e in server.events))
        server.close()

        # The same size, other bytes: only the checksum tells, and the damaged file is fetched again.
        encoder = os.path.join(models, MODEL.replace("/", "--"), "onnx", "encoder_model_quantized.onnx")
        size = os.path.getsize(encoder)
        with open(encoder, "r+b") as file:
            file.seek(size // 2)
            file.write(b"\0" * 4096)
        server = Server(models=models).start()
        self.assertTrue(any(e["event"] == "fetching" for e in server.events))
        status, answer = server.post(spoken("Hello world, how are you today?", self.temp))
        server.close()
        self.assertEqual(status, 200)
        self.assertIn("how are you today", answer["text"].lower())


if __name__ == "__main__":
    SERVER_FOLDER, MODELS = sys.argv[1], sys.argv[2]
    # The shared model is fetched once for every test that does not fetch by itself.
    sys.path.insert(0, SERVER_FOLDER)
    import model_fetch
    import whisper_onnx
    model_fetch.fetch(MODEL, MODELS, whisper_onnx.MODEL_FILES)
    unittest.main(argv=sys.argv[:1], verbosity=2)
