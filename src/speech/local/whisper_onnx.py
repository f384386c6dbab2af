"""Speech to text with a Whisper model exported to ONNX: the encoder and the merged decoder with its key/value cache.

The log-mel features follow the model's own feature extractor, so that a model gets the input it was trained on;
decoding is greedy, which costs one decoder step per token and suits a CPU.
"""

import json
import math
import os
import re
import threading
import zlib

import numpy as np
import onnxruntime
from tokenizers import Tokenizer

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
WINDOW_SAMPLES = 30 * SAMPLE_RATE
# The longest answer a 30 s window gets, as the model's own decoding caps it.
MAX_NEW_TOKENS = 224

# A window that holds no speech: the model's no-speech token is likely and its answer unsure. Whisper's own
# decoder takes 0.6; on noise, music and coughs the small models put it at 0.47 to 0.65 and still wrote "The end
# of the video is on the right side.", while on speech it stayed at or under 0.26 wherever the answer was as
# unsure (measured on the test fixtures). A looping, made-up answer compresses well.
NO_SPEECH_THRESHOLD = 0.4
LOGPROB_THRESHOLD = -1.0
# So unsure an answer is made up whatever the no-speech token says: on the test fixtures' speech the models stayed
# above -1.3, and wrote sentences about a game for a recording of coughs at -1.54.
MADE_UP_LOGPROB = -1.5
COMPRESSION_RATIO_THRESHOLD = 2.4

ENCODER_FILE = "onnx/encoder_model_quantized.onnx"
DECODER_FILE = "onnx/decoder_model_merged_quantized.onnx"
MODEL_FILES = ("config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json",
               ENCODER_FILE, DECODER_FILE)


class ModelError(Exception):
    """A model folder that cannot be read as a Whisper ONNX export."""


def _hertz_to_mel(freq):
    # The slaney scale: linear below 1 kHz, logarithmic above.
    freq = np.asarray(freq, dtype=np.float64)
    mels = freq / (200.0 / 3)
    log_step = 27.0 / math.log(6.4)
    above = freq >= 1000.0
    return np.where(above, 15.0 + np.log(np.maximum(freq, 1e-10) / 1000.0) * log_step, mels)


def _mel_to_hertz(mels):
    mels = np.asarray(mels, dtype=np.float64)
    freq = mels * (200.0 / 3)
    log_step = math.log(6.4) / 27.0
    above = mels >= 15.0
    return np.where(above, 1000.0 * np.exp(log_step * (mels - 15.0)), freq)


def mel_filters(n_mels):
    fft_freqs = np.linspace(0, SAMPLE_RATE // 2, 1 + N_FFT // 2)
    mel_points = np.linspace(_hertz_to_mel(0.0), _hertz_to_mel(SAMPLE_RATE / 2), n_mels + 2)
    filter_freqs = _mel_to_hertz(mel_points)
    diffs = np.diff(filter_freqs)
    slopes = filter_freqs[None, :] - fft_freqs[:, None]
    down = -slopes[:, :-2] / diffs[:-1]
    up = slopes[:, 2:] / diffs[1:]
    bank = np.maximum(0.0, np.minimum(down, up))
    bank *= 2.0 / (filter_freqs[2:n_mels + 2] - filter_freqs[:n_mels])
    return bank.T.astype(np.float32)


def log_mel(samples, filters):
    """The model's input for up to 30 s of 16 kHz audio in [-1, 1]: (1, n_mels, 3000)."""
    audio = np.zeros(WINDOW_SAMPLES, dtype=np.float32)
    audio[:min(len(samples), WINDOW_SAMPLES)] = samples[:WINDOW_SAMPLES]
    padded = np.pad(audio, (N_FFT // 2, N_FFT // 2), mode="reflect")
    count = 1 + (len(padded) - N_FFT) // HOP
    frames = np.lib.stride_tricks.as_strided(padded, shape=(count, N_FFT),
                                             strides=(padded.strides[0] * HOP, padded.strides[0]))
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float32)
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    mel = filters @ power.T.astype(np.float32)
    spectrum = np.log10(np.maximum(mel, 1e-10))[:, :-1]
    spectrum = np.maximum(spectrum, spectrum.max() - 8.0)
    return ((spectrum + 4.0) / 4.0)[None].astype(np.float32)


# What the models were trained to write for sounds in subtitles; as a whole answer it means no one spoke.
NON_SPEECH_CAPTIONS = {"music", "applause", "laughter", "laughing", "silence", "noise", "background noise",
                       "blank audio", "inaudible", "cough", "coughing", "coughs", "sigh", "static", "no speech",
                       "wind", "beep", "beeping"}


def is_caption_only(text):
    words = _words(text)
    return not words or " ".join(words) in NON_SPEECH_CAPTIONS


def _words(text):
    return re.sub(r"[^\w\s']", " ", text.lower()).split()


def is_echo(text, prompt):
    """Whether the answer only repeats the start of the prompt: the words given to prime it, such as the wake
    word, which a model writes back for a window of noise."""
    words, primed = _words(text), _words(prompt)
    return bool(words) and words == primed[:len(words)]


def compression_ratio(text):
    data = text.encode("utf-8")
    return len(data) / len(zlib.compress(data)) if data else 0.0


class WhisperOnnx:
    def __init__(self, folder, threads):
        for name in MODEL_FILES:
            if not os.path.isfile(os.path.join(folder, name)):
                raise ModelError(f"the model folder {folder} lacks {name}")
        try:
            with open(os.path.join(folder, "config.json"), encoding="utf-8") as file:
                config = json.load(file)
            with open(os.path.join(folder, "generation_config.json"), encoding="utf-8") as file:
                generation = json.load(file)
            self.tokenizer = Tokenizer.from_file(os.path.join(folder, "tokenizer.json"))
            self.encoder = onnxruntime.InferenceSession(os.path.join(folder, ENCODER_FILE),
                                                        self._options(threads, arena=False),
                                                        providers=["CPUExecutionProvider"])
            self.decoder = onnxruntime.InferenceSession(os.path.join(folder, DECODER_FILE),
                                                        self._options(threads, arena=True),
                                                        providers=["CPUExecutionProvider"])
        except (OSError, ValueError, KeyError, onnxruntime.capi.onnxruntime_pybind11_state.Fail,
                onnxruntime.capi.onnxruntime_pybind11_state.InvalidGraph,
                onnxruntime.capi.onnxruntime_pybind11_state.InvalidProtobuf, Exception) as error:
            raise ModelError(f"the model in {folder} cannot be read: {error}") from error

        self.filters = mel_filters(int(config.get("num_mel_bins", 80)))
        self.multilingual = bool(generation.get("is_multilingual", config.get("vocab_size", 0) >= 51865))
        self.eos = int(generation.get("eos_token_id", 50256))
        self.sot = self._token("<|startoftranscript|>")
        self.sot_prev = self._token("<|startofprev|>")
        self.no_timestamps = self._token("<|notimestamps|>")
        self.transcribe_token = self._token("<|transcribe|>")
        self.no_speech = self._token("<|nospeech|>", "<|nocaptions|>")
        self.suppress = np.array(sorted(set(generation.get("suppress_tokens") or [])), dtype=np.int64)
        self.begin_suppress = np.array(generation.get("begin_suppress_tokens") or [self.eos], dtype=np.int64)
        self.languages = {name[2:-2]: token for name, token in self.tokenizer.get_vocab(True).items()
                          if name.startswith("<|") and name.endswith("|>") and 2 <= len(name) - 4 <= 3
                          and name[2:-2].isalpha() and name[2:-2].islower()}
        self.past_inputs = [i for i in self.decoder.get_inputs() if i.name.startswith("past_key_values.")]
        self.lock = threading.Lock()

    @staticmethod
    def _options(threads, arena):
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        # The encoder runs once an utterance over the whole 30 s window; its memory pool would keep the peak of
        # that run (75 MB more, measured) for the life of the process, for no gain in speed. The decoder runs once
        # a token and gets much faster with its pool.
        options.enable_cpu_mem_arena = arena
        return options

    def _token(self, *names):
        for name in names:
            token = self.tokenizer.token_to_id(name)
            if token is not None:
                return token
        raise ModelError(f"the model's tokenizer has no {names[0]}")

    def _prefix(self, prompt, language):
        tokens = []
        if prompt.strip():
            prompt_tokens = self.tokenizer.encode(" " + prompt.strip(), add_special_tokens=False).ids
            tokens = [self.sot_prev] + prompt_tokens[-(MAX_NEW_TOKENS - 1):]
        tokens.append(self.sot)
        if self.multilingual:
            code = (language or "en").split("-")[0].lower()
            if code not in self.languages:
                raise ValueError(f"the model knows no language {language!r}")
            tokens += [self.languages[code], self.transcribe_token]
        tokens.append(self.no_timestamps)
        return tokens

    def _empty_past(self):
        past = {}
        for item in self.past_inputs:
            heads, size = item.shape[1], item.shape[3]
            past[item.name] = np.zeros((1, heads, 0, size), dtype=np.float32)
        return past

    def transcribe(self, samples, prompt="", language=""):
        """(text, details) for up to 30 s of audio; the text is empty when the window holds no speech."""
        prefix = self._prefix(prompt, language)
        with self.lock:
            hidden = self.encoder.run(None, {"input_features": log_mel(samples, self.filters)})[0]
            feeds = {"input_ids": np.array([prefix], dtype=np.int64), "encoder_hidden_states": hidden,
                     "use_cache_branch": np.array([False])}
            feeds.update(self._empty_past())
            names = [output.name for output in self.decoder.get_outputs()]
            tokens, logprob_sum, no_speech_prob = [], 0.0, 0.0
            encoder_past = {}
            for step in range(MAX_NEW_TOKENS):
                outputs = dict(zip(names, self.decoder.run(None, feeds)))
                logits = outputs["logits"][0].astype(np.float64)
                if step == 0:
                    at_sot = logits[prefix.index(self.sot)]
                    at_sot = np.exp(at_sot - at_sot.max())
                    no_speech_prob = float(at_sot[self.no_speech] / at_sot.sum())
                last = logits[-1]
                # Special tokens other than the end, and the symbols the model is told never to write.
                last[self.eos + 1:] = -np.inf
                last[self.suppress] = -np.inf
                if step == 0:
                    last[self.begin_suppress] = -np.inf
                shifted = last - last.max()
                logprobs = shifted - math.log(np.exp(shifted).sum())
                token = int(np.argmax(last))
                logprob_sum += float(logprobs[token])
                if token == self.eos:
                    break
                tokens.append(token)
                feeds = {"input_ids": np.array([[token]], dtype=np.int64), "encoder_hidden_states": hidden,
                         "use_cache_branch": np.array([True])}
                # The cross-attention keys and values are made once, at the first step: in the cached branch the
                # decoder hands back placeholders for them.
                if step == 0:
                    encoder_past = {item.name: outputs[item.name.replace("past_key_values", "present")]
                                    for item in self.past_inputs if ".encoder." in item.name}
                feeds.update(encoder_past)
                for item in self.past_inputs:
                    if ".decoder." in item.name:
                        feeds[item.name] = outputs[item.name.replace("past_key_values", "present")]
        text = self.tokenizer.decode(tokens, skip_special_tokens=True).strip()
        avg_logprob = logprob_sum / (len(tokens) + 1)
        details = {"no_speech_prob": no_speech_prob, "avg_logprob": avg_logprob,
                   "compression_ratio": compression_ratio(text)}
        if no_speech_prob > NO_SPEECH_THRESHOLD and avg_logprob < LOGPROB_THRESHOLD:
            return "", details
        if details["compression_ratio"] > COMPRESSION_RATIO_THRESHOLD or is_caption_only(text):
            return "", details
        if avg_logprob < MADE_UP_LOGPROB or is_echo(text, prompt):
            return "", details
        return text, details
