"""Checks of the comparison's own parts: the word error rate, the faster-whisper server's protocol handling,
the harness's handling of server processes, and the fixtures' repeatability.

    /tmp/cand-fw-venv/bin/python -m pytest bench/local_speech

Tests that need a converted model look for it in LOCAL_SPEECH_CT2_MODEL (default
/tmp/cand-models/ct2-whisper-tiny) and are skipped without it; the fixtures test needs piper-tts and the hub.
"""

from __future__ import annotations

import http.server
import io
import json
import os
import subprocess
import sys
import threading
import time
import wave
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import compare  # noqa: E402
import faster_whisper_server as fws  # noqa: E402
from compare import fixtures  # noqa: E402

MODEL = Path(os.environ.get("LOCAL_SPEECH_CT2_MODEL", "/tmp/cand-models/ct2-whisper-tiny"))
needs_model = pytest.mark.skipif(not (MODEL / "model.bin").exists(), reason=f"no CTranslate2 model in {MODEL}")


# ---------------------------------------------------------------------------------------------- word error rate

@pytest.mark.parametrize("ref, hyp, expected", [
    # the same words, written as recognisers write them
    ("We need twenty five chairs.", "We need 25 chairs", 0),
    ("The invoice comes to three hundred and forty dollars.", "The invoice comes to $340.", 0),
    ("The invoice comes to three hundred and forty dollars.", "The invoice comes to 300 and 40 dollars.", 0),
    ("The train leaves at seven fifteen.", "The train leaves at 7:15.", 0),
    ("Budget grew by twelve percent.", "Budget grew by 12%.", 0),
    ("Budget grew by twelve per cent.", "budget grew by 12 percent", 0),
    ("It cost one thousand two hundred.", "It cost 1,200.", 0),
    ("Two million three thousand and six", "2,003,006", 0),
    ("Nineteen hundred", "1900", 0),
    ("The fourth floor", "the 4th floor", 0),
    ("Call me at eight a.m.", "Call me at 8 am.", 0),
    ("Don't wait.", "Don\u2019t wait!", 0),
    ("Mr. Smith said OK.", "Mister Smith said okay.", 0),
    ("twenty-five", "25", 0),
    # numbers said one after another are separate numbers, on both sides
    ("three thousand two thousand", "3000 2000", 0),
    ("one hundred and two hundred", "100 and 200", 0),
    ("five five five", "5 5 5", 0),
    ("bread and two eggs", "bread and 2 eggs", 0),
    # and what must still count as an error
    ("twenty five", "20 5", 2),  # one word in the reference, two in the answer
    ("five five five", "555", 1),
    ("seven fifteen", "715", 1),
    ("four hundred and twelve", "400 12", 2),
    ("twenty first", "21st", 1),  # compound ordinals are not handled: documented
    ("Ozmi, press enter.", "Osmi, press enter.", 1 / 3),
])
def test_wer_normalises_forms_but_not_words(ref, hyp, expected):
    assert fixtures.wer(ref, hyp) == pytest.approx(expected)


@pytest.mark.parametrize("ref, hyp, edits, words", [
    ("a b c d", "a x c d", 1, 4),  # substitution
    ("a b c d", "a c d", 1, 4),  # deletion
    ("a b c d", "a b y c d", 1, 4),  # insertion
    ("a b c d", "d c b a", 4, 4),  # order matters: a bag of words would call this perfect
    ("a b", "", 2, 2),
    ("", "", 0, 0),
    ("", "thank you", 2, 0),  # words invented over silence
])
def test_word_edits_counts_levenshtein_distance(ref, hyp, edits, words):
    assert fixtures.word_edits(ref, hyp) == (edits, words)


def test_wer_of_an_empty_reference_counts_each_invented_word():
    assert fixtures.wer("", "") == 0
    assert fixtures.wer("", "thank you") == 2


def test_wer_command_line_prints_the_rate():
    out = subprocess.run([sys.executable, str(Path(fixtures.__file__)), "--wer", "a b c d", "a b c"],
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == "0.2500"


@pytest.mark.parametrize("expected, text, right", [
    ("Ozmi, press enter.", "Osmi, press Enter.", True),
    ("Ozmi, scroll up.", "Ask me scroll up", True),
    ("Ozmi, scroll up.", "Ozmi, scroll down.", False),
    ("Ozmi, read this.", "Ask me red this.", False),
    ("Ozmi, read this.", "", False),
    ("Ozmi, read this.", None, False),
])
def test_action_words_are_judged_after_the_wake_word(expected, text, right):
    assert compare.action_right(expected, text) is right


def test_corpus_wer_weighs_sentences_by_their_words():
    clips = [{"kind": "sentence", "voice": "v", "edits": 1, "words": 2, "latency_s": 0.1, "seconds": 1,
              "text": "x", "file": "a"},
             {"kind": "sentence", "voice": "v", "edits": 0, "words": 8, "latency_s": 0.1, "seconds": 1,
              "text": "x", "file": "b"}]
    # 1 error in 10 words, not the mean of 50 % and 0 %
    assert compare.summarise(clips)["wer"]["overall"] == pytest.approx(0.1)


@pytest.mark.parametrize("values, fraction, expected", [
    ([3.0], 0.95, 3.0),
    ([1.0, 2.0], 0.5, 1.5),
    (list(range(1, 21)), 0.95, 19.05),
    ([5.0, 1.0, 3.0], 1.0, 5.0),  # unsorted input
])
def test_percentile(values, fraction, expected):
    assert compare.percentile(values, fraction) == pytest.approx(expected)


# ---------------------------------------------------------------------------------------------- the server's protocol

def wav_bytes(samples: list[int], rate: int = 16000, channels: int = 1, width: int = 2) -> bytes:
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        if width == 1:
            w.writeframes(bytes(samples))
        else:
            w.writeframes(b"".join(s.to_bytes(width, "little", signed=True) for s in samples))
    return out.getvalue()


class StubEngine:
    """Stands in for the model: records what reached it and answers what the test asks."""

    def __init__(self):
        self.calls = []
        self.fail: Exception | None = None

    def transcribe(self, wav, language, prompt):
        self.calls.append((wav, language, prompt))
        if self.fail:
            error, self.fail = self.fail, None
            raise error
        return {"text": "hello there", "language": language, "duration": 1.0, "segments": []}


@pytest.fixture
def stub_server():
    engine = StubEngine()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), fws.make_handler(engine, "s3cret"))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    fake = compare.Server.__new__(compare.Server)  # only its post(), pointed at the in-process server
    fake.port = server.server_address[1]
    yield engine, fake
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("token", [None, "", "s3cre", "s3cretx", "S3CRET", "s3cret "])
def test_server_refuses_any_other_secret_and_does_no_work(stub_server, token):
    engine, client = stub_server
    status, body, _ = client.post(wav_bytes([0] * 160), {}, token)
    assert status == 401
    assert engine.calls == []


def test_server_passes_the_form_through_byte_for_byte(stub_server):
    engine, client = stub_server
    # Audio bytes that look like form syntax must arrive unchanged.
    audio = wav_bytes([0] * 10) + b"\r\n--boundary\r\n\r\n\x00\xff"
    status, body, _ = client.post(audio, {"language": "en", "prompt": "Grüße, Ozmi", "model": "x"}, "s3cret")
    assert (status, json.loads(body)) == (200, {"text": "hello there"})
    assert engine.calls == [(audio, "en", "Grüße, Ozmi")]


@pytest.mark.parametrize("response_format, content_type, check", [
    ("json", "application/json", lambda b: json.loads(b) == {"text": "hello there"}),
    ("text", "text/plain", lambda b: b == b"hello there"),
    ("verbose_json", "application/json", lambda b: json.loads(b)["text"] == "hello there"),
])
def test_server_answers_in_the_format_asked(stub_server, response_format, content_type, check):
    _, client = stub_server
    status, body, _ = client.post(wav_bytes([0] * 10), {"response_format": response_format}, "s3cret")
    assert status == 200 and check(body)


def raw_post(port, path, body, headers):
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", path, body=body, headers={"Authorization": "Bearer s3cret", **headers})
    response = connection.getresponse()
    return response.status, response.read()


@pytest.mark.parametrize("path, body, content_type, status", [
    ("/v1/other", b"", "multipart/form-data; boundary=x", 404),
    ("/v1/audio/transcriptions", b"file=abc", "application/x-www-form-urlencoded", 400),
    ("/v1/audio/transcriptions", b"--x\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n--x--\r\n",
     "multipart/form-data; boundary=x", 400),  # no file
    ("/v1/audio/transcriptions", b"--x\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n\r\n--x--\r\n",
     "multipart/form-data; boundary=x", 400),  # an empty file
    ("/v1/audio/transcriptions", b"--x\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nRIFF\r\n"
     b"--x\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nsrt\r\n--x--\r\n",
     "multipart/form-data; boundary=x", 400),
])
def test_server_rejects_malformed_requests(stub_server, path, body, content_type, status):
    engine, client = stub_server
    assert raw_post(client.port, path, body, {"Content-Type": content_type})[0] == status
    assert engine.calls == []


def test_server_survives_a_failing_transcription(stub_server):
    engine, client = stub_server
    engine.fail = RuntimeError("boom")
    assert client.post(wav_bytes([0] * 10), {}, "s3cret")[0] == 500
    engine.fail = fws.BadRequest("not audio")
    assert client.post(wav_bytes([0] * 10), {}, "s3cret")[0] == 400
    assert client.post(wav_bytes([0] * 10), {}, "s3cret")[0] == 200


def test_read_wav_mixes_down_and_resamples_to_16_khz():
    # 8 kHz stereo: left full scale positive, right silent -> mono at half scale, twice the samples.
    stereo = [16384, 0] * 800
    samples = fws.read_wav(wav_bytes(stereo, rate=8000, channels=2))
    assert len(samples) == pytest.approx(1600, abs=2)
    assert samples.max() == pytest.approx(0.25) and samples.min() == pytest.approx(0.25)


@pytest.mark.parametrize("data, width", [
    (wav_bytes([128 + 64] * 100, width=1), 1),  # 8-bit WAV is unsigned around 128
    (wav_bytes([16384] * 100), 2),
    (wav_bytes([1 << 30] * 100, width=4), 4),
])
def test_read_wav_scales_each_sample_width_alike(data, width):
    assert fws.read_wav(data).mean() == pytest.approx(0.5)


@pytest.mark.parametrize("data", [b"", b"RIFF", b"not a wav at all", wav_bytes([0] * 100)[:30]])
def test_read_wav_rejects_what_is_not_a_wav(data):
    with pytest.raises(fws.BadRequest):
        fws.read_wav(data)


# ---------------------------------------------------------------------------------------------- server processes

FAKE_SERVER = r'''
import http.server, json, subprocess, sys, threading, os
mode = sys.argv[1]
secret = sys.stdin.readline().strip()
if mode == "dies":
    sys.exit(3)
child = subprocess.Popen(["sleep", "300"]) if mode == "child" else None
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = json.dumps({"text": ""}).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("loading the model...", flush=True)
print(json.dumps({"event": "ready", "port": server.server_address[1]}), flush=True)
def watch():
    sys.stdin.read()
    if mode != "stubborn":
        os._exit(0)
threading.Thread(target=watch, daemon=True).start()
server.serve_forever()
'''


@pytest.fixture
def fake_server(tmp_path):
    script = tmp_path / "fake_server.py"
    script.write_text(FAKE_SERVER)
    return lambda mode: compare.Server("fake", f"{sys.executable} {script} {mode}", "", tmp_path / "fake.log")


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def test_harness_finds_the_ready_line_among_other_output_and_sees_a_clean_exit(fake_server):
    server = fake_server("plain")
    assert server.post(wav_bytes([0] * 10), {}, server.secret)[0] == 200
    assert server.stop() is not None


def test_harness_counts_and_ends_the_whole_process_tree(fake_server):
    server = fake_server("child")
    deadline = time.monotonic() + 5
    while len(compare.process_tree(server.process.pid)) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    tree = compare.process_tree(server.process.pid)
    assert len(tree) == 2
    one = compare.memory_kib(tree[1])["rss"]
    assert compare.memory_kib(server.process.pid)["rss"] > one > 0
    server.stop()
    assert not any(alive(pid) for pid in tree)


def test_harness_reports_and_kills_a_server_that_ignores_stdin_closing(fake_server):
    server = fake_server("stubborn")
    pid = server.process.pid
    assert server.stop() is None
    assert not alive(pid)


def test_harness_reports_a_server_that_dies_before_ready(fake_server):
    with pytest.raises(RuntimeError, match="exited"):
        fake_server("dies")


@needs_model
def test_real_server_refuses_to_start_without_a_secret():
    result = subprocess.run([sys.executable, str(HERE / "faster_whisper_server.py"), "--model", str(MODEL)],
                            input=b"\n", capture_output=True, timeout=60)
    assert result.returncode == 2 and b"ready" not in result.stdout


@needs_model
def test_real_server_answers_nothing_for_noise_and_leaves_when_stdin_closes(tmp_path):
    noise = tmp_path / "noise.wav"
    subprocess.run(["sox", "-R", "-D", "-n", "-r", "16000", "-b", "16", "-c", "1", str(noise),
                    "synth", "3", "pinknoise", "vol", "0.3"], check=True)
    server = compare.Server("b", f"{sys.executable} {HERE / 'faster_whisper_server.py'} --model {MODEL}",
                            "", tmp_path / "server.log")
    try:
        # A prompt, as the product sends the previous utterance, makes Whisper take noise for speech.
        for fields in ({"language": "en"}, {"language": "en", "prompt": "Ozmi, take a note."}):
            status, body, _ = server.post(noise.read_bytes(), fields, server.secret)
            assert (status, json.loads(body)) == (200, {"text": ""}), fields
    finally:
        assert server.stop() is not None


# ---------------------------------------------------------------------------------------------- fixtures

def test_fixtures_are_repeatable_and_in_the_promised_format(tmp_path):
    pytest.importorskip("piper")
    first = fixtures.generate(tmp_path / "a")
    fixtures.generate(tmp_path / "b")
    transcripts = json.loads((tmp_path / "a" / "transcripts.json").read_text())
    wavs = sorted(p.name for p in (tmp_path / "a").glob("*.wav"))
    assert sorted(transcripts) == wavs == sorted(c.file for c in first)
    for name in wavs:
        data = (tmp_path / "a" / name).read_bytes()
        assert data == (tmp_path / "b" / name).read_bytes(), f"{name} differs between two runs"
        with wave.open(io.BytesIO(data)) as w:
            assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2), name
            assert w.getnframes() > 0, name
    noise = [c for c in first if c.kind == "noise"]
    assert sum(c.seconds for c in noise) == pytest.approx(60, abs=0.1)
    assert all(transcripts[c.file] == "" for c in noise)
    for c in first:
        if c.kind == "sentence":
            assert 4 <= len(c.text.split()) <= 20, c.text

    # An up-to-date folder is reused as it is; one from other definitions is made again.
    stamp = (tmp_path / "a" / first[0].file).stat().st_mtime_ns
    fixtures.generate(tmp_path / "a")
    assert (tmp_path / "a" / first[0].file).stat().st_mtime_ns == stamp
    manifest = tmp_path / "a" / "manifest.json"
    manifest.write_text(manifest.read_text().replace(fixtures.definitions_digest(), "older"))
    fixtures.generate(tmp_path / "a")
    assert (tmp_path / "a" / first[0].file).stat().st_mtime_ns != stamp
