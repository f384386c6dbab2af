"""Fetches the models the local engine's tests use into MODELS_FOLDER, once: python fetch_test_models.py
SERVER_FOLDER MODELS_FOLDER. Later runs find them whole and ask nothing of the network."""

import os
import sys

sys.path.insert(0, sys.argv[1])
import model_fetch  # noqa: E402
import piper_voice  # noqa: E402
import whisper_onnx  # noqa: E402

MODELS = sys.argv[2]
for name in ("onnx-community/whisper-tiny.en",):
    print(name, model_fetch.fetch(name, MODELS, whisper_onnx.MODEL_FILES))
voice = "en_US-ljspeech-medium"
print(voice, model_fetch.fetch(piper_voice.VOICES_REPOSITORY, MODELS, piper_voice.voice_files(voice),
                               folder=os.path.join(MODELS, "voices", voice)))
