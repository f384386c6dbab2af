"""What the smallest model hears, through the local speech server as Ozmi runs it: dictation made at test time by
two synthesisers, scored by word error rate, and noise that must give no words at all.

    python quality_test.py SERVER_FOLDER MODELS_FOLDER FIXTURES_FOLDER
"""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
import server_test  # noqa: E402

# Word error rates of onnx-community/whisper-tiny.en measured on these fixtures (see the README's table), with
# room for a different CPU's rounding, not for a worse model: a fault in the features or the decoding costs far
# more than that.
MAX_WER = {"piper-ljspeech": 0.10, "all": 0.25}


class Quality(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(FIXTURES, "manifest.json"), encoding="utf-8") as file:
            cls.clips = json.load(file)["clips"]
        cls.server = server_test.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def heard(self, clip):
        with open(os.path.join(FIXTURES, clip["file"]), "rb") as file:
            status, answer = self.server.post(file.read(), fields={"model": "local", "prompt": "Ozmi."})
        self.assertEqual(status, 200, answer)
        return answer["text"]

    def test_dictation_is_heard_within_the_measured_error_rate(self):
        edits, words = {}, {}
        for clip in (c for c in self.clips if c["kind"] == "sentence"):
            wrong, total = fixtures.word_edits(clip["text"], self.heard(clip))
            for voice in (clip["voice"], "all"):
                edits[voice] = edits.get(voice, 0) + wrong
                words[voice] = words.get(voice, 0) + total
        rates = {voice: edits[voice] / words[voice] for voice in words}
        print("word error rates:", json.dumps({voice: round(rate, 4) for voice, rate in rates.items()}))
        for voice, limit in MAX_WER.items():
            self.assertLess(rates[voice], limit, voice)

    def test_noise_music_and_coughs_give_no_words(self):
        for clip in (c for c in self.clips if c["kind"] == "noise"):
            with self.subTest(clip=clip["file"]):
                self.assertEqual(self.heard(clip), "")


if __name__ == "__main__":
    server_test.SERVER_FOLDER, server_test.MODELS, FIXTURES = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
