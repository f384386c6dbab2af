"""Ozmi's local speech server: speech to text (and text to speech) on this machine's CPU, for Ozmi alone.

Ozmi starts it as its child and speaks to it as it speaks to any OpenAI-compatible transcription service. It
listens on 127.0.0.1 on a port the system picks, answers only requests that carry the secret Ozmi wrote to its
standard input, and ends when that input closes, so it never outlives Ozmi.

What it tells Ozmi goes to standard output, one JSON object a line:
  {"event": "fetching", "done": BYTES, "total": BYTES}   while a model is being fetched
  {"event": "ready", "port": N, "model": NAME}            once it answers
  {"event": "error", "kind": "model"|"fetch", "message": TEXT}   then it exits (3: the model, 4: the fetch)
"""

import argparse
import email.parser
import email.policy
import hmac
import io
import json
import os
import socket
import sys
import threading
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

import model_fetch
import whisper_onnx

EXIT_MODEL = 3
EXIT_FETCH = 4
# A 30 s utterance is under 1 MB; anything far larger is no utterance of Ozmi's.
MAX_BODY = 16 << 20


def emit(event, **fields):
    sys.stdout.write(json.dumps({"event": event, **fields}) + "\n")
    sys.stdout.flush()


def fail(kind, message):
    emit("error", kind=kind, message=message)
    sys.stdout.flush()
    os._exit(EXIT_MODEL if kind == "model" else EXIT_FETCH)


def watch_parent():
    # Ozmi holds the other end of standard input; it closes when Ozmi ends, however it ends.
    def run():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)
    threading.Thread(target=run, daemon=True).start()


def read_wav(data):
    """16 kHz mono samples in [-1, 1] from a PCM WAV file's bytes."""
    with wave.open(io.BytesIO(data)) as file:
        if file.getsampwidth() != 2:
            raise ValueError("the WAV file is not 16-bit PCM")
        channels, rate = file.getnchannels(), file.getframerate()
        samples = np.frombuffer(file.readframes(file.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    if channels > 1:
        samples = samples.reshape(-1, channels).mean(axis=1)
    if rate != whisper_onnx.SAMPLE_RATE and len(samples):
        positions = np.arange(0, len(samples), rate / whisper_onnx.SAMPLE_RATE)
        samples = np.interp(positions, np.arange(len(samples)), samples).astype(np.float32)
    return samples


def form_fields(content_type, body):
    """The parts of a multipart/form-data body, by name: bytes for files, text for the rest."""
    header = f"Content-Type: {content_type}\r\nMIME-Version: 1.0\r\n\r\n".encode("latin-1")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(header + body)
    if not message.is_multipart():
        raise ValueError("the body is not multipart/form-data")
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name:
            payload = part.get_payload(decode=True) or b""
            fields[name] = payload if part.get_filename() else payload.decode("utf-8", "replace")
    return fields


class Handler(BaseHTTPRequestHandler):
    server_version = "OzmiSpeech/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        # Requests carry what the user said: nothing of them is written anywhere.
        pass

    def _answer(self, status, payload, content_type="application/json"):
        body = payload if isinstance(payload, bytes) else json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _error(self, status, message):
        self._answer(status, {"error": {"message": message}})

    def _authorised(self):
        given = self.headers.get("Authorization", "")
        expected = "Bearer " + self.server.secret
        return hmac.compare_digest(given.encode("utf-8", "replace"), expected.encode("utf-8"))

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("the request is too large")
        return self.rfile.read(length)

    def do_GET(self):
        if not self._authorised():
            return self._error(401, "missing or wrong secret")
        if self.path == "/health":
            return self._answer(200, {"status": "ok", "model": self.server.model_name})
        self._error(404, "no such path")

    def do_POST(self):
        if not self._authorised():
            # The body is read anyway, so that the connection stays in step; one too large to read ends it.
            try:
                self._body()
            except ValueError:
                self.close_connection = True
            return self._error(401, "missing or wrong secret")
        try:
            body = self._body()
        except ValueError as error:
            self.close_connection = True
            return self._error(413, str(error))
        if self.path.rstrip("/").endswith("/audio/transcriptions"):
            return self._transcribe(body)
        if self.path.rstrip("/").endswith("/audio/speech"):
            return self._speak(body)
        self._error(404, "no such path")

    def _transcribe(self, body):
        if self.server.model is None:
            return self._error(503, "this server reads aloud only: it was started without a speech model")
        try:
            fields = form_fields(self.headers.get("Content-Type", ""), body)
            samples = read_wav(fields["file"])
        except (KeyError, ValueError, EOFError, wave.Error) as error:
            return self._error(400, f"the request holds no readable WAV file: {error}")
        try:
            text, details = self.server.model.transcribe(samples, str(fields.get("prompt", "")),
                                                         str(fields.get("language", "")))
        except ValueError as error:
            return self._error(400, str(error))
        self._answer(200, {"text": text, "no_speech_prob": round(details["no_speech_prob"], 4)})


    def _speak(self, body):
        try:
            text = str(json.loads(body)["input"])
        except (ValueError, KeyError, TypeError):
            return self._error(400, "the request holds no JSON object with an input text")
        voice, error = self.server.voice.get()
        if voice is None:
            return self._error(503, error)
        self._answer(200, voice.speak(text), "audio/wav")


class Voice:
    """A voice that is fetched and loaded in the background at start-up, and waited for by the first request."""

    def __init__(self, name, models_dir, threads):
        self.ready = threading.Event()
        self.voice, self.error = None, "no voice is set up (--voice)"
        if name:
            threading.Thread(target=self._load, args=(name, models_dir, threads), daemon=True).start()
        else:
            self.ready.set()

    def _load(self, name, models_dir, threads):
        try:
            import piper_voice
            self.voice = piper_voice.PiperVoiceModel(name, models_dir, threads)
        except Exception as error:  # whatever stops the voice, reading aloud says it and dictation goes on
            self.error = f"the voice {name} cannot be used: {error}"
        self.ready.set()

    def get(self, timeout=300):
        if not self.ready.wait(timeout):
            return None, "the voice is still being fetched"
        return self.voice, self.error


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, secret, model, model_name, voice):
        super().__init__(("127.0.0.1", 0), Handler)
        self.secret, self.model, self.model_name, self.voice = secret, model, model_name, voice


def resolve_model(name, models_dir):
    """The folder to load {name} from: the folder itself, or the hub model's, fetched when not whole."""
    if os.path.isdir(name) or os.path.isabs(name) or not model_fetch.is_hub_name(name):
        if not os.path.isdir(name):
            fail("model", f"the model folder {name} does not exist")
        return name

    def progress(done, total):
        emit("fetching", model=name, done=done, total=total)

    try:
        return model_fetch.fetch(name, models_dir, whisper_onnx.MODEL_FILES, progress)
    except model_fetch.FetchError as error:
        fail("fetch", f"the model {name} could not be fetched: {error}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="", help="a hub model name, or a folder; none: reading aloud only")
    parser.add_argument("--models-dir", required=True, help="where hub models are kept")
    parser.add_argument("--voice", default="", help="a voice of the hub's piper voices, for reading aloud")
    parser.add_argument("--threads", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    args = parser.parse_args()

    secret = sys.stdin.readline().strip()
    if len(secret) < 16:
        print("the secret on standard input is missing", file=sys.stderr)
        return 2
    watch_parent()

    model = None
    if args.model:
        folder = resolve_model(args.model, args.models_dir)
        try:
            model = whisper_onnx.WhisperOnnx(folder, args.threads)
            # One short window first, so that the first utterance does not pay for the sessions' warm-up.
            model.transcribe(np.zeros(whisper_onnx.SAMPLE_RATE // 2, dtype=np.float32))
        except whisper_onnx.ModelError as error:
            fail("model", str(error))
    server = Server(secret, model, args.model, Voice(args.voice, args.models_dir, args.threads))
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    emit("ready", port=server.server_address[1], model=args.model)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
