#!/usr/bin/env python3
"""Measures local speech-recognition servers side by side, on the same synthetic speech, in one run.

    python compare.py NAME=COMMAND [NAME=COMMAND ...] [--venv NAME=DIR] [--model-dir NAME=DIR]
                      [--fixtures DIR] [--results FILE] [--cores 0,1] [--idle-seconds 30] [--starts 3]
                      [--language en] [--prompt TEXT]

COMMAND starts a server that reads a secret from its first line of standard input, prints
{"event": "ready", "port": N} when it can answer, serves POST /v1/audio/transcriptions on 127.0.0.1, and exits
when standard input closes. Each runs under `taskset -c CORES`, since a user's laptop may have two cores to
spare, and all candidates hear the same fixtures (tests/speech/local/fixtures.py, made or reused in --fixtures).

For each candidate: word error rate per voice and overall, request latency by utterance length, the text of
the command phrases and of the noise clips (which should be empty), resident memory of the server's process
tree after loading and after the run, CPU while idle, start time, and, when given, the venv's and the model's
size on disk. It prints Markdown tables and writes everything, with each clip's answer, to --results as JSON.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import platform
import secrets
import selectors
import shlex
import signal
import statistics
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "speech" / "local"))
import fixtures  # noqa: E402 - lives with the tests, which use the same speech

PATH = "/v1/audio/transcriptions"
READY_TIMEOUT = 600  # a first start may still be reading a large model from a cold disk
REQUEST_TIMEOUT = 300
EXIT_TIMEOUT = 10
# Utterance length classes for latency, in seconds of audio: a command, a sentence, a long sentence.
LENGTH_CLASSES = [("under 3 s", 0, 3), ("3 to 5 s", 3, 5), ("5 s and over", 5, float("inf"))]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------------------------- /proc


def process_tree(root: int) -> list[int]:
    """root and every live process descended from it: a server may hand its work to children."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def memory_kib(root: int) -> dict[str, int]:
    """Summed VmRSS (now) and VmHWM (each process's peak) of the tree, in KiB. The peaks' sum can exceed the
    tree's true peak if its processes peaked at different times; for one process it is exact."""
    total = {"rss": 0, "peak": 0}
    for pid in process_tree(root):
        try:
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            continue
        for line in status.splitlines():
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                total["rss" if key == "VmRSS" else "peak"] += int(value.split()[0])
    return total


def cpu_ticks(root: int) -> int:
    """User and system ticks used so far by the tree's live processes (all their threads)."""
    ticks = 0
    for pid in process_tree(root):
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime: fields 14 and 15 of stat
    return ticks


def disk_mib(path: str) -> float:
    """Space used on disk, as du counts it (hard links once)."""
    out = subprocess.run(["du", "-sk", path], capture_output=True, text=True, check=True).stdout
    return round(int(out.split()[0]) / 1024, 1)


# ---------------------------------------------------------------------------------------------- the server


class Server:
    """One running candidate, started the way the product starts it: secret on stdin, ready line on stdout."""

    def __init__(self, name: str, command: str, cores: str, log_path: Path):
        self.name = name
        self.secret = secrets.token_urlsafe(24)
        argv = shlex.split(command)
        if cores:
            argv = ["taskset", "-c", cores, *argv]  # taskset execs the command, so the pid stays the server's
        self.log = open(log_path, "ab")
        self.log.write(f"\n=== {time.strftime('%Y-%m-%d %H:%M:%S')} {shlex.join(argv)}\n".encode())
        self.log.flush()
        started = time.monotonic()
        # A session of its own, so that what is left of it can be ended as a group without touching anything else.
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                        start_new_session=True)
        self.process.stdin.write(self.secret.encode() + b"\n")
        self.process.stdin.flush()
        self.port = self._await_ready()
        self.start_seconds = time.monotonic() - started
        threading.Thread(target=self._drain, daemon=True).start()

    def _await_ready(self) -> int:
        """Reads stdout until the ready line. Other lines are allowed before it and go to the log."""
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + READY_TIMEOUT
        buffered = b""
        while time.monotonic() < deadline:
            if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
                break
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"{self.name} exited ({self.process.wait()}) before it was ready")
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                try:
                    event = json.loads(line)
                except ValueError:
                    event = None
                if isinstance(event, dict) and event.get("event") == "ready" and isinstance(event.get("port"), int):
                    return event["port"]
                self.log.write(b"stdout: " + line + b"\n")
        self.kill()
        raise RuntimeError(f"{self.name} printed no ready line within {READY_TIMEOUT} s")

    def _drain(self) -> None:
        for line in self.process.stdout:
            self.log.write(b"stdout: " + line)

    def post(self, wav: bytes, fields: dict[str, str], token: str | None) -> tuple[int, bytes, float]:
        """(status, body, seconds from the first byte sent to the last byte of the answer)."""
        boundary = uuid.uuid4().hex
        parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="utterance.wav"\r\n'
                 f"Content-Type: audio/wav\r\n\r\n".encode(), wav, b"\r\n"]
        for key, value in fields.items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{key}"\r\n\r\n{value}\r\n'.encode())
        parts.append(f"--{boundary}--\r\n".encode())
        body = b"".join(parts)
        headers = {"Content-Type": f"multipart/form-data; boundary={boundary}", "Accept": "application/json"}
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        try:
            connection.connect()  # outside the timing: the product keeps its connection to a local server
            started = time.monotonic()
            connection.request("POST", PATH, body=body, headers=headers)
            response = connection.getresponse()
            answer = response.read()
            return response.status, answer, time.monotonic() - started
        finally:
            connection.close()

    def stop(self) -> float | None:
        """Closes stdin, as the product does when it exits; returns how long the server took to go, or None if
        it had to be killed."""
        started = time.monotonic()
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=EXIT_TIMEOUT)
            return time.monotonic() - started
        except subprocess.TimeoutExpired:
            return None
        finally:
            self.kill()
            self.log.close()

    def kill(self) -> None:
        """Ends whatever is left of the session this server was started in, children included, and waits
        until it is gone: politely first, then for good."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            deadline = time.monotonic() + 3
            try:
                os.killpg(self.process.pid, sig)
                while time.monotonic() < deadline:
                    try:
                        self.process.wait(timeout=0.05)
                    except subprocess.TimeoutExpired:
                        pass
                    os.killpg(self.process.pid, 0)  # raises once no process of the group is left
            except ProcessLookupError:
                return


# ---------------------------------------------------------------------------------------------- measuring


def percentile(values: list[float], fraction: float) -> float:
    """Linear interpolation between the nearest ranks, so small samples still give a value."""
    ordered = sorted(values)
    position = (len(ordered) - 1) * fraction
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def latency_summary(values: list[float]) -> dict:
    if not values:
        return {"count": 0}
    return {"count": len(values), "median_s": round(statistics.median(values), 3),
            "p95_s": round(percentile(values, 0.95), 3), "max_s": round(max(values), 3)}


def text_of(status: int, body: bytes) -> str | None:
    if status != 200:
        return None
    try:
        text = json.loads(body).get("text")
    except (ValueError, AttributeError):
        return None
    return text if isinstance(text, str) else None


def action_right(expected: str, text: str | None) -> bool:
    """Whether the words after the wake word came back right: "press enter" in "Osmi, press enter." A product
    can match a misheard wake word loosely, but a wrong action word is a wrong command."""
    action = fixtures.normalise(expected)[1:]
    return text is not None and fixtures.normalise(text)[-len(action):] == action


def summarise(clips: list[dict]) -> dict:
    """The figures of one candidate's run, from each clip's answer."""
    sentences = [c for c in clips if c["kind"] == "sentence"]
    voices = sorted({c["voice"] for c in sentences})
    wer = {}
    for voice in [*voices, "overall"]:
        chosen = [c for c in sentences if voice in ("overall", c["voice"])]
        edits = sum(c["edits"] for c in chosen)
        words = sum(c["words"] for c in chosen)
        wer[voice] = round(edits / words, 4) if words else None
    spoken = [c for c in clips if c["kind"] != "noise" and c["latency_s"] is not None]
    latency = {label: latency_summary([c["latency_s"] for c in spoken if low <= c["seconds"] < high])
               for label, low, high in LENGTH_CLASSES}
    latency["noise"] = latency_summary([c["latency_s"] for c in clips if c["kind"] == "noise"])
    latency["all speech"] = latency_summary([c["latency_s"] for c in spoken])
    audio = sum(c["seconds"] for c in spoken)
    commands = [c for c in clips if c["kind"] == "command"]
    noise = [c for c in clips if c["kind"] == "noise"]
    return {
        "wer": wer,
        "latency": latency,
        "real_time_factor": round(sum(c["latency_s"] for c in spoken) / audio, 4) if audio else None,
        "failed_requests": [c["file"] for c in clips if c["text"] is None],
        "commands": {c["file"]: c["text"] for c in commands},
        "commands_exact": sum(1 for c in commands if c["text"] is not None and c["edits"] == 0),
        "commands_action_right": sum(1 for c in commands if action_right(c["expected"], c["text"])),
        "commands_total": len(commands),
        "noise": {c["file"]: c["text"] for c in noise},
        "noise_with_text": sum(1 for c in noise if c["text"]),
        "noise_total": len(noise),
    }


def measure(name: str, command: str, clips: list[fixtures.Clip], fixtures_dir: Path, args,
            log_path: Path) -> dict:
    result: dict = {"command": command, "cores": args.cores, "prompt": args.prompt}
    starts = []
    for _ in range(args.starts - 1):
        # Earlier starts only warm the disk cache and time the start; the last one is measured throughout.
        server = Server(name, command, args.cores, log_path)
        starts.append(server.start_seconds)
        server.stop()
    server = Server(name, command, args.cores, log_path)
    starts.append(server.start_seconds)
    try:
        result["start_s"] = {"each": [round(s, 3) for s in starts], "median": round(statistics.median(starts), 3)}
        result["memory_after_load_kib"] = memory_kib(server.process.pid)
        fields = {"model": args.model_field, "response_format": "json"}
        if args.language:
            fields["language"] = args.language
        if args.prompt:
            fields["prompt"] = args.prompt
        first = (fixtures_dir / clips[0].file).read_bytes()

        # The protocol's gate: a wrong or missing secret must be refused before any work is done.
        result["refuses_without_secret"] = all(
            server.post(first, fields, token)[0] == 401 for token in (None, server.secret + "x", ""))
        status, body, seconds = server.post(first, fields, server.secret)
        result["first_request_s"] = round(seconds, 3)  # lazily initialised engines pay here
        print(f"[{name}] ready in {server.start_seconds:.2f} s; first answer {text_of(status, body)!r} "
              f"in {seconds:.2f} s", file=sys.stderr)

        answers = []
        for clip in clips:
            status, body, seconds = server.post((fixtures_dir / clip.file).read_bytes(), fields, server.secret)
            text = text_of(status, body)
            edits, words = fixtures.word_edits(clip.text, text or "")
            answers.append({"file": clip.file, "kind": clip.kind, "voice": clip.voice, "seconds": clip.seconds,
                            "expected": clip.text, "text": text, "status": status,
                            "latency_s": round(seconds, 4) if text is not None else None,
                            "edits": edits, "words": words})
        result["memory_after_run_kib"] = memory_kib(server.process.pid)

        ticks = cpu_ticks(server.process.pid)
        time.sleep(args.idle_seconds)
        idle_ticks = cpu_ticks(server.process.pid) - ticks
        result["idle_cpu_percent"] = round(100 * idle_ticks / CLOCK_TICKS / args.idle_seconds, 2)
        result["idle_seconds"] = args.idle_seconds
    finally:
        result["exit_after_stdin_close_s"] = server.stop()
    result.update(summarise(answers))
    result["clips"] = answers
    if name in args.venv:
        result["venv_mib"] = disk_mib(args.venv[name])
    if name in args.model_dir:
        result["model_mib"] = disk_mib(args.model_dir[name])
    return result


# ---------------------------------------------------------------------------------------------- reporting


def mib(kib: int) -> str:
    return f"{kib / 1024:.0f}"


def table_rows(results: dict[str, dict]) -> list[tuple[str, list[str]]]:
    def each(fn) -> list[str]:
        out = []
        for r in results.values():
            try:
                value = fn(r)
            except (KeyError, TypeError):
                value = None
            out.append("–" if value is None else str(value))
        return out

    def pct(x):
        return None if x is None else f"{100 * x:.1f} %"

    voices = sorted({v for r in results.values() for v in r["wer"] if v != "overall"})
    rows = [("WER, all sentences", each(lambda r: pct(r["wer"]["overall"])))]
    rows += [(f"WER, {v}", each(lambda r, v=v: pct(r["wer"][v]))) for v in voices]
    for label in [label for label, _, _ in LENGTH_CLASSES] + ["all speech", "noise"]:
        rows.append((f"latency {label}: median / p95 (s) [n]", each(
            lambda r, label=label: f"{r['latency'][label]['median_s']:.2f} / {r['latency'][label]['p95_s']:.2f} "
                                   f"[{r['latency'][label]['count']}]")))
    rows += [
        ("first request after start (s)", each(lambda r: f"{r['first_request_s']:.2f}")),
        ("processing time / audio time", each(lambda r: f"{r['real_time_factor']:.3f}")),
        ("commands recognised exactly", each(lambda r: f"{r['commands_exact']} / {r['commands_total']}")),
        ("commands with the right action words", each(
            lambda r: f"{r['commands_action_right']} / {r['commands_total']}")),
        ("noise clips with any text", each(lambda r: f"{r['noise_with_text']} / {r['noise_total']}")),
        ("failed requests", each(lambda r: len(r["failed_requests"]))),
        ("RSS after load (MiB)", each(lambda r: mib(r["memory_after_load_kib"]["rss"]))),
        ("RSS after run (MiB)", each(lambda r: mib(r["memory_after_run_kib"]["rss"]))),
        ("peak RSS, VmHWM (MiB)", each(lambda r: mib(r["memory_after_run_kib"]["peak"]))),
        ("idle CPU (% of one core)", each(lambda r: f"{r['idle_cpu_percent']:.2f}")),
        ("start to ready, median (s)", each(lambda r: f"{r['start_s']['median']:.2f}")),
        ("refuses a missing/wrong secret", each(lambda r: "yes" if r["refuses_without_secret"] else "NO")),
        ("exits when stdin closes (s)", each(
            lambda r: "NO" if r["exit_after_stdin_close_s"] is None else f"{r['exit_after_stdin_close_s']:.2f}")),
        ("venv on disk (MiB)", each(lambda r: r.get("venv_mib"))),
        ("model on disk (MiB)", each(lambda r: r.get("model_mib"))),
    ]
    return rows


def markdown(results: dict[str, dict], cores: str, prompt: str) -> str:
    names = list(results)
    lines = [f"Pinned to cores {cores or 'all'}; " + (f"prompt {prompt!r}." if prompt else "no prompt."), "",
             "| | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    lines += [f"| {label} | " + " | ".join(values) + " |" for label, values in table_rows(results)]

    def texts(key: str, title: str) -> list[str]:
        files = sorted({f for r in results.values() for f in r[key]})
        out = ["", f"| {title} | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
        for f in files:
            cells = []
            for r in results.values():
                text = r[key].get(f)
                cells.append("(failed)" if text is None else f"`{text}`" if text else "\"\"")
            out.append(f"| {f.removesuffix('.wav')} | " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
        return out

    return "\n".join(lines + texts("commands", "command clip") + texts("noise", "noise clip")) + "\n"


def pairs(values: list[str], flag: str) -> dict[str, str]:
    out = {}
    for value in values:
        name, sep, rest = value.partition("=")
        if not sep or not name or not rest:
            raise SystemExit(f"{flag} takes NAME=VALUE, not {value!r}")
        out[name] = rest
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("candidates", nargs="+", metavar="NAME=COMMAND")
    parser.add_argument("--venv", action="append", default=[], metavar="NAME=DIR",
                        help="a candidate's virtual environment, to report its size")
    parser.add_argument("--model-dir", action="append", default=[], metavar="NAME=DIR",
                        help="a candidate's model files, to report their size")
    parser.add_argument("--fixtures", default="/tmp/cand-fixtures", help="made there, or reused if up to date")
    parser.add_argument("--piper-voice-dir", help="passed on to the fixtures (default: the Hugging Face hub)")
    parser.add_argument("--results", default="results.json", help="the JSON file to write")
    parser.add_argument("--cores", default="0,1", help="taskset's core list for the servers; empty for none")
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--starts", type=int, default=3, help="starts timed per candidate (the last one is run)")
    parser.add_argument("--language", default="en", help="sent with each request; empty to let the engine detect")
    parser.add_argument("--prompt", default="", help="sent with each request, such as a sentence naming the wake "
                                                     "word; empty (the default) to send none")
    parser.add_argument("--model-field", default="whisper-1", help="the form's model field, as the product sends it")
    args = parser.parse_args(argv)
    candidates = pairs(args.candidates, "a candidate")
    args.venv = pairs(args.venv, "--venv")
    args.model_dir = pairs(args.model_dir, "--model-dir")
    args.starts = max(1, args.starts)

    clips = fixtures.generate(args.fixtures, args.piper_voice_dir)
    results_path = Path(args.results)
    results_path.parent.mkdir(parents=True, exist_ok=True)
    results = {}
    for name, command in candidates.items():
        log_path = results_path.with_name(f"{results_path.stem}.{name}.log")
        print(f"[{name}] measuring; server output goes to {log_path}", file=sys.stderr)
        results[name] = measure(name, command, clips, Path(args.fixtures), args, log_path)
    report = {
        "when": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "machine": {"cpu": cpu_model(), "cores_online": os.cpu_count(), "pinned_to": args.cores,
                    "kernel": platform.release(), "python": platform.python_version()},
        "fixtures": {"dir": str(Path(args.fixtures).resolve()), "digest": fixtures.definitions_digest(),
                     "clips": len(clips)},
        "candidates": results,
    }
    results_path.write_text(json.dumps(report, indent=1) + "\n")
    table = markdown(results, args.cores, args.prompt)
    results_path.with_suffix(".md").write_text(table)
    print(table)
    return 0


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


if __name__ == "__main__":
    sys.exit(main())
