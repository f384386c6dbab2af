"""Reading aloud with a voice of the hub's piper voices, fetched by name like the speech model."""

import io
import os
import re
import threading
import wave

import model_fetch

VOICES_REPOSITORY = "rhasspy/piper-voices"
# en_US-ljspeech-medium: language_REGION-speaker-quality, which is also where the repository keeps it.
_VOICE_NAME = re.compile(r"^([a-z]{2,3})_([A-Z]{2})-([A-Za-z0-9_]+)-(x_low|low|medium|high)$")


def voice_files(name):
    match = _VOICE_NAME.match(name)
    if not match:
        raise ValueError(f"{name!r} is not a voice name such as en_US-ljspeech-medium")
    language, region, speaker, quality = match.groups()
    base = f"{language}/{language}_{region}/{speaker}/{quality}/{name}"
    return [base + ".onnx", base + ".onnx.json"]


class PiperVoiceModel:
    def __init__(self, name, models_dir, threads):
        from piper import PiperVoice

        if os.path.isdir(name):
            onnx = [f for f in os.listdir(name) if f.endswith(".onnx")]
            if len(onnx) != 1:
                raise ValueError(f"the voice folder {name} must hold one .onnx voice and its .onnx.json")
            path = os.path.join(name, onnx[0])
        else:
            files = voice_files(name)
            folder = model_fetch.fetch(VOICES_REPOSITORY, models_dir, files,
                                       folder=os.path.join(models_dir, "voices", name))
            path = os.path.join(folder, files[0])
        self.voice = PiperVoice.load(path)
        self.lock = threading.Lock()

    def speak(self, text):
        """The WAV file of {text} read aloud."""
        out = io.BytesIO()
        with self.lock, wave.open(out, "wb") as file:
            self.voice.synthesize_wav(text, file)
        return out.getvalue()
