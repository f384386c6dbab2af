#!/usr/bin/env bash
# Converts openai/whisper-tiny and openai/whisper-base (safetensors, from the Hugging Face hub) into
# CTranslate2 int8 models for the faster-whisper candidate.
#
# The hub serves no ready-made CTranslate2 conversion here, so a user of that engine would have to do
# this too; its cost (wheels and weights downloaded, seconds spent) is part of the comparison, and this
# script prints it. The converter needs transformers and torch, which the engine itself never loads,
# so they live in a throwaway venv outside the repository.
#
# Usage: bench/local_speech/convert_ct2.sh [MODEL ...]   (default: tiny base)
# Environment: WORK (default /tmp/cand-convert), OUT (default /tmp/cand-models),
#              PYTHON (default python3). HF_HUB_* variables pass through unchanged.
set -euo pipefail

WORK=${WORK:-/tmp/cand-convert}
OUT=${OUT:-/tmp/cand-models}
PYTHON=${PYTHON:-python3}
models=("$@")
[ ${#models[@]} -gt 0 ] || models=(tiny base)

HERE=$(cd "$(dirname "$0")" && pwd)
# Every package pinned; its ctranslate2 is the one faster-whisper uses, which must read what this writes.
REQUIREMENTS="$HERE/convert-requirements.txt"

mkdir -p "$WORK" "$OUT"
# A private hub cache, so the weights' download size is measured rather than read from a warm cache.
export HF_HOME="$WORK/hf-home"

start=$(date +%s.%N)

if [ ! -x "$WORK/venv/bin/python" ]; then
  "$PYTHON" -m venv "$WORK/venv"
fi
# Download first, then install offline from that folder: the folder's size is what a user downloads.
"$WORK/venv/bin/pip" download -q -d "$WORK/wheels" -r "$REQUIREMENTS"
"$WORK/venv/bin/pip" install -q --no-index --find-links "$WORK/wheels" -r "$REQUIREMENTS"
after_venv=$(date +%s.%N)

for m in "${models[@]}"; do
  dest="$OUT/ct2-whisper-$m"
  rm -rf "$dest"
  # tokenizer.json and preprocessor_config.json beside the weights keep faster-whisper from going
  # back to the hub for them at load time.
  "$WORK/venv/bin/ct2-transformers-converter" --model "openai/whisper-$m" --output_dir "$dest" \
    --quantization int8 --copy_files tokenizer.json preprocessor_config.json
done
end=$(date +%s.%N)

wheels_mb=$(du -sm "$WORK/wheels" | cut -f1)
weights_mb=$(du -sm "$HF_HOME" | cut -f1)
venv_mb=$(du -sm "$WORK/venv" | cut -f1)
echo "downloaded wheels: ${wheels_mb} MiB (venv installed: ${venv_mb} MiB)"
echo "downloaded weights: ${weights_mb} MiB (${models[*]})"
for m in "${models[@]}"; do
  echo "converted ct2-whisper-$m: $(du -sm "$OUT/ct2-whisper-$m" | cut -f1) MiB"
done
awk -v a="$start" -v b="$after_venv" -v c="$end" \
  'BEGIN { printf "time: venv %.0f s, conversion %.0f s, total %.0f s\n", b - a, c - b, c - a }'
