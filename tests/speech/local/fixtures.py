#!/usr/bin/env python3
"""Synthetic speech for measuring local speech-recognition engines, and the word error rate that scores them.

    python fixtures.py OUTDIR [--piper-voice-dir DIR] [--force]
    python fixtures.py --wer REF HYP

OUTDIR receives 16 kHz mono 16-bit WAVs, transcripts.json ({file: expected text}, "" for the clips that hold
no speech) and manifest.json (each clip's kind, voice, text and length, for the comparison harness).

Speech comes from two kinds of synthesiser, so that a model's score does not hinge on one voice's quirks:
espeak-ng (robotic, three voice/speed settings) and one neural Piper voice, which sounds much closer to a
person. The noise clips hold no speech at all: an engine should answer "" for them, since every word it
invents there would be typed into the user's document.

Output is byte-for-byte repeatable: espeak-ng is deterministic, sox runs with -R (fixed seeds) and -D (no
dither), and Piper runs with its two noise scales at zero, which removes the randomness it otherwise samples
on every call. That lets two runs, or two engines, be compared on identical audio.

Word error rate, after normalising both sides the same way (see normalise()):
  - case is folded and punctuation becomes a word break, keeping apostrophes inside words ("don't");
    dotted abbreviations close up first ("a.m." -> "am"), and thousands separators go ("1,200" -> "1200");
  - spelled cardinal numbers become digits ("twenty five" -> "25", "three hundred and forty" -> "340", as
    "300 and 40" also gives);
    numbers said one after another stay apart ("seven fifteen" -> "7 15", as "7:15" also gives);
  - ordinal words become digit ordinals ("fourth" -> "4th") up to "twentieth", compounds excepted;
  - "$40" -> "40 dollars", "12%" -> "12 percent", "per cent" -> "percent"; "ok" -> "okay", "mr" -> "mister",
    "mrs" -> "missus", "dr" -> "doctor".
Not handled on purpose: years and phone numbers said in pairs or digit by digit, decimals, spelling variants.
The sentences avoid those forms, so a mismatch in them is a real recognition error.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

SAMPLE_RATE = 16000

# Everyday dictation: names, questions, numbers spelled out the way a person says them. 4 to 20 words each.
SENTENCES = [
    "Please send the quarterly report to Maria before Friday.",
    "Can you remind me to call the dentist tomorrow morning?",
    "We need twenty five chairs for the meeting on Tuesday.",
    "The train leaves at seven fifteen from platform three.",
    "Add milk, eggs and two loaves of bread to the shopping list.",
    "What time does the library close on Sunday?",
    "John and Emily will join the call after lunch.",
    "Set a timer for fifteen minutes.",
    "The invoice total comes to three hundred and forty dollars.",
    "Thank you for your message, I will reply next week.",
    "Did David finish the slides for the conference in Berlin?",
    "Turn the heating down to nineteen degrees tonight.",
    "My flight number is four hundred and twelve.",
    "Schedule a short review with the design team on Thursday afternoon.",
    "Where did I put the notes from yesterday's interview?",
    "Our office moved to the fourth floor last month.",
    "Write that the budget grew by twelve percent this year.",
    "Ask Priya whether the package arrived this morning.",
    "I would like to book a table for six people at eight o'clock tonight.",
    "Could you read back the last paragraph once more, slowly please?",
    "When the meeting ends, please collect everyone's feedback and send a summary to the whole team by Monday.",
    "Open the calendar, please.",
]

# The wake word followed by each of the product's voice commands.
COMMANDS = [
    "Ozmi, press enter.",
    "Ozmi, scroll up.",
    "Ozmi, scroll down.",
    "Ozmi, read this.",
]

# name -> (espeak-ng voice, words per minute). A second accent and a fast speaker widen what the
# engine has to cope with; espeak's default rate is 175.
ESPEAK_VOICES = {
    "espeak-en-us": ("en-us", 165),
    "espeak-en-gb": ("en-gb", 150),
    "espeak-en-us-fast": ("en-us+f3", 200),
}
COMMAND_ESPEAK_VOICE = "espeak-en-us"

PIPER_REPO = "rhasspy/piper-voices"
PIPER_VOICE_FILE = "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx"
PIPER_VOICE = "piper-ljspeech"

# Silence around each utterance, as a voice-activity detector leaves it.
PAD_SECONDS = 0.3

# Clips without speech: 60 s in all. (name, seconds, sox synth arguments); the arguments are the generator and
# its level, from a faint room hiss to loud rumble.
STEADY_NOISES = [
    ("noise-white-quiet", 5, ["whitenoise", "vol", "0.01"]),
    ("noise-white-loud", 5, ["whitenoise", "vol", "0.25"]),
    ("noise-pink-quiet", 5, ["pinknoise", "vol", "0.02"]),
    ("noise-pink-loud", 5, ["pinknoise", "vol", "0.35"]),
    ("noise-brown-quiet", 5, ["brownnoise", "vol", "0.05"]),
    ("noise-brown-loud", 5, ["brownnoise", "vol", "0.6"]),
]
MUSIC_SECONDS = 15
COUGH_SECONDS = 10
COUGHS_IN_NOISE_SECONDS = 5

# Bumped whenever the audio would change in a way the definitions above do not show.
GENERATOR_VERSION = "1"


@dataclasses.dataclass
class Clip:
    file: str
    kind: str  # "sentence", "command" or "noise"
    voice: str  # the synthesiser setting, or "noise"
    text: str  # what was said; "" for noise
    seconds: float = 0.0


def planned_clips() -> list[Clip]:
    clips = []
    for voice in [*ESPEAK_VOICES, PIPER_VOICE]:
        for i, text in enumerate(SENTENCES, 1):
            clips.append(Clip(f"sentence-{i:02d}-{voice}.wav", "sentence", voice, text))
    for voice in [COMMAND_ESPEAK_VOICE, PIPER_VOICE]:
        for i, text in enumerate(COMMANDS, 1):
            clips.append(Clip(f"command-{i:02d}-{voice}.wav", "command", voice, text))
    noises = [name for name, _, _ in STEADY_NOISES] + ["noise-music", "noise-coughs", "noise-pink-coughs"]
    clips += [Clip(f"{name}.wav", "noise", "noise", "") for name in noises]
    return clips


def definitions_digest() -> str:
    """Identifies the fixture set, so a folder made from other definitions is never reused by mistake."""
    state = [GENERATOR_VERSION, SENTENCES, COMMANDS, ESPEAK_VOICES, PIPER_VOICE_FILE, PAD_SECONDS,
             STEADY_NOISES, MUSIC_SECONDS, COUGH_SECONDS, COUGHS_IN_NOISE_SECONDS]
    return hashlib.sha256(json.dumps(state).encode()).hexdigest()[:16]


# ---------------------------------------------------------------------------------------------- synthesis

# -R fixes sox's random seeds (its noise generators and dither) and -D turns dither off, so the same input
# always gives the same bytes.
SOX = ["sox", "-R", "-D"]
OUT_FORMAT = ["-r", str(SAMPLE_RATE), "-b", "16", "-c", "1", "-e", "signed-integer"]
# Every utterance peaks at the same level and carries the same silence, whichever synthesiser made it.
SPEECH_EFFECTS = ["norm", "-3", "pad", str(PAD_SECONDS), str(PAD_SECONDS)]


def _run(command: list[str], stdin: bytes | None = None) -> None:
    result = subprocess.run(command, input=stdin, capture_output=True)
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")


def _espeak(text: str, voice: str, out: Path, scratch: Path) -> None:
    espeak_voice, rate = ESPEAK_VOICES[voice]
    raw = scratch / (out.stem + ".espeak.wav")
    _run(["espeak-ng", "-v", espeak_voice, "-s", str(rate), "-w", str(raw), text])
    _run([*SOX, str(raw), *OUT_FORMAT, str(out), *SPEECH_EFFECTS])


def _piper_voice_path(piper_voice_dir: str | None) -> Path:
    name = Path(PIPER_VOICE_FILE).name
    if piper_voice_dir:
        path = Path(piper_voice_dir) / name
        if not path.exists() or not Path(f"{path}.json").exists():
            raise FileNotFoundError(f"{path} and {path}.json are needed in --piper-voice-dir")
        return path
    from huggingface_hub import hf_hub_download

    config = hf_hub_download(PIPER_REPO, PIPER_VOICE_FILE + ".json")
    model = hf_hub_download(PIPER_REPO, PIPER_VOICE_FILE)
    # Piper looks for the config beside the model; the hub cache keeps both in the same snapshot folder.
    assert Path(config).parent == Path(model).parent
    return Path(model)


class _Piper:
    def __init__(self, piper_voice_dir: str | None):
        try:
            from piper import PiperVoice, SynthesisConfig
        except ImportError as error:
            raise SystemExit("the Piper voice needs the piper-tts package "
                             "(see bench/local_speech/requirements.txt)") from error
        import numpy as np

        self._np = np
        self._voice = PiperVoice.load(_piper_voice_path(piper_voice_dir))
        # Zero noise makes the voice repeatable: otherwise each call samples a new rendition.
        self._config = SynthesisConfig(noise_scale=0.0, noise_w_scale=0.0)

    def speak(self, text: str, out: Path) -> None:
        np = self._np
        chunks = list(self._voice.synthesize(text, syn_config=self._config))
        samples = np.concatenate([c.audio_int16_array for c in chunks])
        rate = chunks[0].sample_rate
        _run([*SOX, "-t", "raw", "-r", str(rate), "-b", "16", "-c", "1", "-e", "signed-integer", "-",
              *OUT_FORMAT, str(out), *SPEECH_EFFECTS], stdin=samples.astype("<i2").tobytes())


def _synth(out: Path, seconds: float, *generator: str, effects: tuple[str, ...] = ()) -> None:
    _run([*SOX, "-n", *OUT_FORMAT, str(out), "synth", str(seconds), *generator, *effects])


def _music(out: Path, scratch: Path) -> None:
    """Plucked chords over a bass note, struck on the beat: harmonic, rhythmic sound with no words."""
    chords = [("C3", "C4", "E4", "G4"), ("A2", "A3", "C4", "E4"), ("F2", "F3", "A3", "C4"), ("G2", "G3", "B3", "D4")]
    beat = 0.5
    parts = []
    for i in range(int(MUSIC_SECONDS / beat)):
        bass, *notes = chords[(i // 4) % len(chords)]
        # A strong beat plays the whole chord, the others only its upper notes, so the bar has a pulse.
        voices = [bass, *notes] if i % 2 == 0 else notes
        part = scratch / f"beat-{i:03d}.wav"
        generators = [g for note in voices for g in ("pluck", note)]
        # One channel a note, mixed down; sox plucks strings only at 44.1 kHz and above.
        _run([*SOX, "-r", "48000", "-c", str(len(voices)), "-n", *OUT_FORMAT, str(part),
              "synth", str(beat), *generators, "remix", "-", "vol", "0.5", "rate", str(SAMPLE_RATE)])
        parts.append(str(part))
    _run([*SOX, *parts, *OUT_FORMAT, str(out), "norm", "-6", "trim", "0", str(MUSIC_SECONDS)])


def _coughs(out: Path, seconds: float, scratch: Path, tag: str) -> None:
    """Short band-limited noise bursts, some doubled, with uneven gaps: the shape of coughs and throat clearing."""
    # (burst seconds, centre Hz, gap seconds after it): fixed, so the clip is repeatable.
    pattern = [(0.22, 900, 0.15), (0.18, 1100, 1.1), (0.3, 700, 0.9), (0.2, 1300, 0.12), (0.16, 1000, 1.4),
               (0.26, 800, 0.7), (0.24, 1200, 1.3)]
    parts, total, i = [], 0.0, 0
    while total < seconds:
        length, centre, gap = pattern[i % len(pattern)]
        part = scratch / f"{tag}-{i:03d}.wav"
        _synth(part, length, "whitenoise", effects=(
            "band", str(centre), "600", "fade", "q", "0.01", str(length), str(length * 0.7),
            "vol", "0.8", "pad", "0", str(gap)))
        parts.append(str(part))
        total += length + gap
        i += 1
    _run([*SOX, *parts, *OUT_FORMAT, str(out), "norm", "-3", "trim", "0", str(seconds)])


def _noise(clip: Clip, out: Path, scratch: Path) -> None:
    name = clip.file.removesuffix(".wav")
    steady = {n: (s, g) for n, s, g in STEADY_NOISES}
    if name in steady:
        seconds, generator = steady[name]
        _synth(out, seconds, *generator)
    elif name == "noise-music":
        _music(out, scratch)
    elif name == "noise-coughs":
        _coughs(out, COUGH_SECONDS, scratch, "cough")
    elif name == "noise-pink-coughs":
        coughs, hiss = scratch / "pink-coughs.wav", scratch / "pink-bed.wav"
        _coughs(coughs, COUGHS_IN_NOISE_SECONDS, scratch, "pink-cough")
        _synth(hiss, COUGHS_IN_NOISE_SECONDS, "pinknoise", "vol", "0.1")
        _run([*SOX, "-m", str(coughs), str(hiss), *OUT_FORMAT, str(out)])
    else:
        raise ValueError(f"no recipe for {clip.file}")


def _seconds(path: Path) -> float:
    with wave.open(str(path)) as w:
        return round(w.getnframes() / w.getframerate(), 3)


def load(outdir: str | os.PathLike) -> list[Clip]:
    manifest = json.loads((Path(outdir) / "manifest.json").read_text())
    return [Clip(**c) for c in manifest["clips"]]


def _reusable(outdir: Path) -> bool:
    try:
        manifest = json.loads((outdir / "manifest.json").read_text())
    except (OSError, ValueError):
        return False
    return manifest.get("digest") == definitions_digest() and all(
        (outdir / c["file"]).exists() for c in manifest.get("clips", []))


def generate(outdir: str | os.PathLike, piper_voice_dir: str | None = None, force: bool = False) -> list[Clip]:
    """Writes the fixtures into outdir (or keeps those already there, if made from these same definitions)."""
    out = Path(outdir)
    if not force and _reusable(out):
        return load(out)
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: apt-get install -y espeak-ng sox")
    out.mkdir(parents=True, exist_ok=True)
    (out / "manifest.json").unlink(missing_ok=True)  # a half-written folder must not look complete
    clips = planned_clips()
    piper = _Piper(piper_voice_dir)
    with tempfile.TemporaryDirectory(prefix="fixtures-") as tmp:
        scratch = Path(tmp)

        def make(clip: Clip) -> None:
            path = out / clip.file
            if clip.kind == "noise":
                own = scratch / clip.file.removesuffix(".wav")  # each recipe's parts apart from the others'
                own.mkdir()
                _noise(clip, path, own)
            elif clip.voice in ESPEAK_VOICES:
                _espeak(clip.text, clip.voice, path, scratch)

        # espeak-ng and sox are separate processes, so they run side by side; Piper uses its own threads.
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            jobs = [pool.submit(make, c) for c in clips if c.voice != PIPER_VOICE]
            for clip in clips:
                if clip.voice == PIPER_VOICE:
                    piper.speak(clip.text, out / clip.file)
            for job in jobs:
                job.result()
    for clip in clips:
        clip.seconds = _seconds(out / clip.file)
    (out / "transcripts.json").write_text(json.dumps({c.file: c.text for c in clips}, indent=1) + "\n")
    manifest = {"digest": definitions_digest(), "sample_rate": SAMPLE_RATE,
                "clips": [dataclasses.asdict(c) for c in clips]}
    (out / "manifest.json").write_text(json.dumps(manifest, indent=1) + "\n")
    return clips


# ---------------------------------------------------------------------------------------------- word error rate

_ONES = {w: i for i, w in enumerate("one two three four five six seven eight nine".split(), 1)}
_TEENS = {w: i for i, w in enumerate(
    "ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split(), 10)}
_TENS = {w: i * 10 for i, w in enumerate("twenty thirty forty fifty sixty seventy eighty ninety".split(), 2)}
_SCALES = {"thousand": 1000, "million": 1000000}
_WORDS = {"ok": "okay", "mr": "mister", "mrs": "missus", "dr": "doctor"}


def _digit_ordinal(n: int) -> str:
    suffix = "th" if 11 <= n % 100 <= 13 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


_ORDINALS = {w: _digit_ordinal(i) for i, w in enumerate(
    "first second third fourth fifth sixth seventh eighth ninth tenth eleventh twelfth thirteenth fourteenth "
    "fifteenth sixteenth seventeenth eighteenth nineteenth twentieth".split(), 1)}


def _read_number(words: list[str], start: int) -> tuple[int, int]:
    """Reads one spelled cardinal from words[start:]; returns (value, index after it), or (0, start) if none.

    Each word must be able to follow the one before it inside a single number, so "twenty five" is one number
    but "five five" and "seven fifteen" are two."""
    if words[start] == "zero":
        return 0, start + 1
    total, current, last = 0, 0, None
    end, value = start, 0  # the longest prefix read so far that forms a whole number
    boundary = None  # (end, value) just before the last "and" or after the last scale word
    for i in range(start, len(words)):
        w = words[i]
        if w in _ONES and last in (None, "tens", "hundred", "scale", "and"):
            current, last = current + _ONES[w], "ones"
        elif w in _TEENS and last in (None, "hundred", "scale", "and"):
            current, last = current + _TEENS[w], "teens"
        elif w in _TENS and last in (None, "hundred", "scale", "and"):
            current, last = current + _TENS[w], "tens"
        elif w == "hundred" and last in ("ones", "teens") and current < 100:
            current, last = current * 100, "hundred"
        elif w in _SCALES and last in ("ones", "teens", "tens", "hundred") and total % (_SCALES[w] * 1000) == 0:
            # only a smaller scale may follow a larger one: "two million three thousand", not "two thousand
            # three thousand"
            total, current, last = total + current * _SCALES[w], 0, "scale"
            boundary = (i + 1, total)
        elif w == "and" and last in ("hundred", "scale"):
            last, boundary = "and", (end, value)  # only part of the number if a number word follows
            continue
        else:
            if (w in _SCALES or w == "hundred") and boundary:
                # "three thousand two thousand", "one hundred and two hundred": the "two" starts the next
                # number rather than ending this one
                return boundary[1], boundary[0]
            break
        end, value = i + 1, total + current
    return value, end


def normalise(text: str) -> list[str]:
    """The words of text in the comparable form described at the top of this file."""
    t = text.lower().replace("\u2019", "'")
    t = re.sub(r"(?<=\d),(?=\d{3}\b)", "", t)
    t = re.sub(r"\$(\d+)", r"\1 dollars", t)
    t = re.sub(r"(\d)\s*%", r"\1 percent", t)
    t = re.sub(r"\bper cent\b", "percent", t)
    t = re.sub(r"\b((?:[a-z]\.){2,})", lambda m: m.group(1).replace(".", ""), t)
    t = re.sub(r"[^a-z0-9']+", " ", t)
    words = [_WORDS.get(w, w) for w in (w.strip("'") for w in t.split()) if w]
    out, i = [], 0
    while i < len(words):
        value, end = _read_number(words, i)
        if end > i:
            out.append(str(value))
            i = end
        else:
            out.append(_ORDINALS.get(words[i], words[i]))
            i += 1
    # "300 and 40" is how a recogniser may write "three hundred and forty": the same number.
    merged: list[str] = []
    i = 0
    while i < len(out):
        a, conj, b = (out[i:i + 3] + ["", "", ""])[:3]
        if conj == "and" and a.isdigit() and b.isdigit() and int(a) % 100 == 0 < int(a) and int(b) < 100:
            merged.append(str(int(a) + int(b)))
            i += 3
        else:
            merged.append(a)
            i += 1
    return merged


def word_edits(ref: str, hyp: str) -> tuple[int, int]:
    """(substitutions + deletions + insertions, words in the reference), both normalised: summing these over
    many utterances gives a corpus error rate, where long sentences weigh more than short ones."""
    r, h = normalise(ref), normalise(hyp)
    previous = list(range(len(h) + 1))
    for i, rw in enumerate(r, 1):
        row = [i]
        for j, hw in enumerate(h, 1):
            row.append(min(previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (rw != hw)))
        previous = row
    return previous[-1], len(r)


def wer(ref: str, hyp: str) -> float:
    """Word error rate of hyp against ref. An empty reference counts each invented word as one error."""
    edits, words = word_edits(ref, hyp)
    return edits / max(words, 1)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir", nargs="?", help="where to write the WAVs and transcripts.json")
    parser.add_argument("--piper-voice-dir", help="a folder holding en_US-ljspeech-medium.onnx and its .json, "
                                                  "instead of fetching them from the Hugging Face hub")
    parser.add_argument("--force", action="store_true", help="write again even if outdir is up to date")
    parser.add_argument("--wer", nargs=2, metavar=("REF", "HYP"), help="print the word error rate of HYP")
    args = parser.parse_args(argv)
    if args.wer:
        print(f"{wer(*args.wer):.4f}")
        return 0
    if not args.outdir:
        parser.error("give OUTDIR, or --wer REF HYP")
    clips = generate(args.outdir, args.piper_voice_dir, args.force)
    speech = sum(c.seconds for c in clips if c.kind != "noise")
    noise = sum(c.seconds for c in clips if c.kind == "noise")
    print(f"{len(clips)} clips in {args.outdir}: {speech:.0f} s of speech, {noise:.0f} s of noise")
    return 0


if __name__ == "__main__":
    sys.exit(main())
