"""Writes TEXT as the hub's piper voice says it, 16 kHz mono 16-bit, to OUT: python say.py SERVER_FOLDER
MODELS_FOLDER OUT TEXT. The voice is the one fetch_test_models.py fetched; the tests speak with it into the
microphone."""

import subprocess
import sys
import tempfile

sys.path.insert(0, sys.argv[1])
import piper_voice  # noqa: E402

voice = piper_voice.PiperVoiceModel("en_US-ljspeech-medium", sys.argv[2], 2)
with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
    raw.write(voice.speak(sys.argv[4]))
    raw.flush()
    subprocess.run(["sox", "-R", raw.name, "-r", "16000", "-c", "1", "-b", "16", sys.argv[3]], check=True)
