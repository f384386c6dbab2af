#!/usr/bin/env python3
"""A local transcription server on faster-whisper (CTranslate2), one of the engines under comparison.

    python faster_whisper_server.py --model MODEL_DIR [--threads N] [--beam-size N] [--temperatures LIST]
                                    [--no-vad] [--no-speech-threshold P]

MODEL_DIR is a CTranslate2 Whisper conversion with tokenizer.json beside it (see convert_ct2.sh).

It speaks the same small protocol as every candidate, so compare.py can drive any of them alike:
  - the first line of standard input is the secret that each request must carry as
    "Authorization: Bearer SECRET"; the server exits when standard input closes, since that means the
    parent that started it has gone and nobody else may use it;
  - it listens on 127.0.0.1 only, on a port the system picks, and prints {"event": "ready", "port": N} on
    standard output once it can answer;
  - POST /v1/audio/transcriptions takes multipart/form-data with file (a WAV), and optionally model,
    prompt, language and response_format ("json", "text" or "verbose_json"); it answers {"text": "..."}.
Logs go to standard error.
"""

from __future__ import annotations

import argparse
import email.parser
import email.policy
import hmac
import http.server
import io
import json
import logging
import os
import sys
import threading
import time
import wave

LOG = logging.getLogger("faster-whisper-server")

PATH = "/v1/audio/transcriptions"
# A minute of 16 kHz 16-bit audio is under 2 MB; this leaves room for long dictation and other formats,
# while a runaway client cannot make the server buffer gigabytes.
MAX_BODY = 64 * 1024 * 1024


SAMPLE_RATE = 16000


class BadRequest(Exception):
    pass


def read_wav(data: bytes):
    """PCM WAV bytes as float32 samples at 16 kHz, mono.

    Decoded here rather than by faster-whisper's PyAV path: the utterances are plain PCM, so this is quicker,
    and the PyAV releases that pip now resolves no longer take the arguments faster-whisper passes them."""
    import numpy as np

    try:
        with wave.open(io.BytesIO(data)) as w:
            width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
            frames = w.readframes(w.getnframes())
    except (wave.Error, EOFError) as error:
        raise BadRequest(f"the file is not a PCM WAV: {error or 'it ends too soon'}") from error
    if width == 1:
        samples = (np.frombuffer(frames, np.uint8).astype(np.float32) - 128) / 128
    elif width == 2:
        samples = np.frombuffer(frames, "<i2").astype(np.float32) / 32768
    elif width == 4:
        samples = np.frombuffer(frames, "<i4").astype(np.float32) / 2147483648
    else:
        raise BadRequest(f"{8 * width}-bit samples are not supported")
    samples = samples[: len(samples) // channels * channels].reshape(-1, channels).mean(axis=1)
    if rate != SAMPLE_RATE and len(samples):
        # Linear interpolation is plenty for recognition, which looks only below 8 kHz.
        positions = np.arange(0, len(samples) - 1, rate / SAMPLE_RATE)
        samples = np.interp(positions, np.arange(len(samples)), samples).astype(np.float32)
    return samples


def parse_form(content_type: str, body: bytes) -> dict[str, bytes]:
    """The fields of a multipart/form-data body, by name. The email parser reads MIME multipart bodies, which is
    what form-data is, and needs no package beyond the standard library."""
    if not content_type.lower().startswith("multipart/form-data"):
        raise BadRequest("expected multipart/form-data")
    head = f"Content-Type: {content_type}\r\nMIME-Version: 1.0\r\n\r\n".encode()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not message.is_multipart():
        raise BadRequest("the form has no parts")
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name:
            fields[name] = part.get_payload(decode=True) or b""
    return fields


class Engine:
    """The loaded model. One transcription at a time: they would only share the same cores and each take
    longer, and CTranslate2's own thread count is already set to the cores we may use."""

    def __init__(self, model_dir: str, threads: int, beam_size: int, temperatures: list[float],
                 no_speech_threshold: float, vad: bool):
        from faster_whisper import WhisperModel

        self._model = WhisperModel(model_dir, device="cpu", compute_type="int8", cpu_threads=threads,
                                   num_workers=1, local_files_only=True)
        self._beam_size = beam_size
        self._temperatures = temperatures
        self._vad = vad
        self._no_speech_threshold = no_speech_threshold
        self._lock = threading.Lock()

    def transcribe(self, wav: bytes, language: str | None, prompt: str | None) -> dict:
        audio = read_wav(wav)
        if len(audio) == 0:
            return {"text": "", "language": language, "duration": 0.0, "segments": []}
        with self._lock:
            segments, info = self._model.transcribe(
                audio, language=language or None, initial_prompt=prompt or None,
                beam_size=self._beam_size, temperature=self._temperatures, vad_filter=self._vad,
                # Each request is one utterance: carrying text across its 30 s windows only invites loops.
                condition_on_previous_text=False)
            segments = list(segments)  # decoding happens while the generator is read
        # Whisper's own judgement that a window holds no speech. faster-whisper skips such a window only when
        # the decoded text is also unlikely, so confident inventions over noise ("Thank you.", "you") get
        # through; they must never be typed into a document.
        kept = []
        for s in segments:
            if s.no_speech_prob > self._no_speech_threshold:
                LOG.info("skipped a segment with no-speech probability %.2f: %r", s.no_speech_prob, s.text)
            else:
                kept.append(s)
        return {
            "text": "".join(s.text for s in kept).strip(),
            "language": info.language,
            "duration": info.duration,
            "segments": [{"start": s.start, "end": s.end, "text": s.text.strip(),
                          "no_speech_prob": s.no_speech_prob, "avg_logprob": s.avg_logprob} for s in kept],
        }


def make_handler(engine: Engine, secret: str):
    expected = f"Bearer {secret}".encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):  # noqa: A002 - the base class names it so
            LOG.info("%s %s", self.address_string(), format % args)

        def _send(self, status: int, body: bytes, content_type: str = "application/json") -> None:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            if status == 401:
                self.send_header("WWW-Authenticate", "Bearer")
            self.end_headers()
            self.wfile.write(body)

        def _error(self, status: int, message: str) -> None:
            self._send(status, json.dumps({"error": {"message": message}}).encode())

        def do_GET(self):
            self._error(404 if self.path != PATH else 405, "POST audio to " + PATH)

        def do_POST(self):
            if self.path.split("?", 1)[0] != PATH:
                self._error(404, "POST audio to " + PATH)
                return
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                self.close_connection = True
                self._error(411, "Content-Length is required")
                return
            if length < 0 or length > MAX_BODY:
                self.close_connection = True
                self._error(413, f"the body may be at most {MAX_BODY} bytes")
                return
            # Read even when the request will be refused: closing on unread bytes resets the connection, and
            # the client could lose the answer that tells it why.
            body = self.rfile.read(length)
            given = self.headers.get("Authorization", "").encode()
            if not hmac.compare_digest(given, expected):
                self._error(401, "a valid bearer token is required")
                return
            try:
                fields = parse_form(self.headers.get("Content-Type", ""), body)
                if not fields.get("file"):
                    raise BadRequest("the form needs a non-empty file field")
                response_format = fields.get("response_format", b"json").decode() or "json"
                if response_format not in ("json", "text", "verbose_json"):
                    raise BadRequest(f"unsupported response_format {response_format!r}")
                language = fields.get("language", b"").decode().strip()
                prompt = fields.get("prompt", b"").decode()
            except (BadRequest, UnicodeDecodeError) as error:
                self._error(400, str(error))
                return
            started = time.monotonic()
            try:
                result = engine.transcribe(fields["file"], language, prompt)
            except BadRequest as error:
                self._error(400, str(error))
                return
            except Exception as error:  # the server must stay up for the next utterance
                LOG.exception("transcription failed")
                self._error(500, f"could not transcribe the file: {error}")
                return
            LOG.info("transcribed %.2f s of audio in %.2f s: %r", result["duration"],
                     time.monotonic() - started, result["text"])
            if response_format == "text":
                self._send(200, result["text"].encode(), "text/plain; charset=utf-8")
            elif response_format == "verbose_json":
                self._send(200, json.dumps(result).encode())
            else:
                self._send(200, json.dumps({"text": result["text"]}).encode())

    return Handler


def watch_stdin(server: http.server.HTTPServer) -> None:
    """Ends the process once standard input closes: the parent has exited or crashed."""
    while sys.stdin.buffer.read(65536):
        pass
    LOG.info("standard input closed; exiting")
    threading.Thread(target=server.shutdown, daemon=True).start()
    # A transcription under way would delay shutdown() for its whole length; nothing waits for its answer.
    time.sleep(1)
    os._exit(0)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="a CTranslate2 Whisper model folder")
    parser.add_argument("--threads", type=int, default=0,
                        help="CPU threads for inference (default: the cores this process may run on)")
    parser.add_argument("--beam-size", type=int, default=5,
                        help="1 decodes greedily, the fastest; faster-whisper's default 5 errs less (default 5)")
    # faster-whisper decodes again at higher temperatures while a result looks repetitive or unlikely. On our
    # fixtures that changed no word, yet tripled the slowest answers: noise, which is thrown away in the end
    # anyway, was decoded up to six times. One utterance is one short window, where loops are rare.
    parser.add_argument("--temperatures", default="0",
                        help="decoding temperatures to try in turn, such as 0,0.2,0.4,0.6,0.8,1 (default 0)")
    # The no-speech probability alone is not enough: with a prompt (the product sends the previous utterance)
    # Whisper rates noise as speech and invents sentences for it, 7 of the 9 noise fixtures. The detector hears
    # the audio itself, whatever the prompt, and spares decoding what it cuts.
    parser.add_argument("--vad", action=argparse.BooleanOptionalAction, default=True,
                        help="first cut away what faster-whisper's voice-activity detector (Silero) hears as no "
                             "speech (default: on)")
    parser.add_argument("--no-speech-threshold", type=float, default=0.6,
                        help="drop segments whose no-speech probability is above this (default 0.6)")
    args = parser.parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")

    secret = sys.stdin.buffer.readline().decode().strip()
    if not secret:
        LOG.error("no secret on the first line of standard input")
        return 2
    threads = args.threads or len(os.sched_getaffinity(0))
    started = time.monotonic()
    temperatures = [float(t) for t in args.temperatures.split(",")]
    engine = Engine(args.model, threads, args.beam_size, temperatures, args.no_speech_threshold, args.vad)
    LOG.info("loaded %s with %d threads in %.2f s", args.model, threads, time.monotonic() - started)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(engine, secret))
    server.daemon_threads = True
    threading.Thread(target=watch_stdin, args=(server,), daemon=True).start()
    print(json.dumps({"event": "ready", "port": server.server_address[1]}), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
