"""Models by hub name or from a folder: fetched once, resumed after an interruption, checked before use.

A fetched model lives in MODELS_DIR/<owner>--<name>/ with a manifest beside its files, written only once every
file has arrived and matched the hub's checksum. A folder with a manifest whose files still have their recorded
sizes and checksums is used as it is, without asking the network; anything less is fetched again, file by file,
where it stopped.
"""

import hashlib
import json
import os
import re
import threading
import time

MANIFEST = "ozmi-model.json"
_HUB_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$")


class FetchError(Exception):
    """The model could not be fetched or checked; the text says why, for the user."""


def is_hub_name(name):
    return bool(_HUB_NAME.match(name)) and ".." not in name and not os.path.isabs(name)


def folder_of(models_dir, name):
    return os.path.join(models_dir, name.replace("/", "--"))


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_manifest(folder, files):
    """The manifest when every file it promises is there with its size and checksum; else None. Reading the
    files costs a fraction of a second, and a model damaged on disk would otherwise load and answer nonsense."""
    try:
        with open(os.path.join(folder, MANIFEST), encoding="utf-8") as file:
            manifest = json.load(file)
        entries = manifest["files"]
        for name in files:
            path = os.path.join(folder, name)
            if os.path.getsize(path) != entries[name]["size"] or _sha256(path) != entries[name]["sha256"]:
                return None
        return manifest
    except (OSError, ValueError, KeyError, TypeError):
        return None


class _Progress:
    """Reports the bytes on disk of the file being fetched, every half second, while the client writes them."""

    def __init__(self, folder, report, done_before, total):
        self.folder, self.report, self.done_before, self.total = folder, report, done_before, total
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _partial_bytes(self):
        # The client writes into a partial file under the target folder and renames it at the end.
        size = 0
        cache = os.path.join(self.folder, ".cache", "huggingface", "download")
        for root, _, names in os.walk(cache):
            for name in names:
                if name.endswith(".incomplete"):
                    try:
                        size = max(size, os.path.getsize(os.path.join(root, name)))
                    except OSError:
                        pass
        return size

    def _run(self):
        while not self.stop.wait(0.5):
            self.report(self.done_before + self._partial_bytes(), self.total)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def fetch(name, models_dir, files, report=lambda done, total: None, folder=None):
    """The folder of hub model {name} with {files}, fetched into {models_dir} unless already there whole; into
    {folder} instead when given, for a repository that holds many models of which only some are wanted."""
    folder = folder or folder_of(models_dir, name)
    if read_manifest(folder, files):
        return folder
    try:
        return _fetch(name, folder, files, report)
    finally:
        # The client keeps its connections to the hub open for the next request; there is none, and nothing may
        # stay connected to the network once the model is here.
        try:
            from huggingface_hub.utils import reset_sessions
            reset_sessions()
        except ImportError:
            pass


def _fetch(name, folder, files, report):
    try:
        from huggingface_hub import get_hf_file_metadata, hf_hub_download, hf_hub_url
        from huggingface_hub.errors import HfHubHTTPError
    except ImportError as error:
        raise FetchError(f"the Python package huggingface_hub is missing ({error})") from error

    os.makedirs(folder, mode=0o700, exist_ok=True)
    try:
        metadata = {file: get_hf_file_metadata(hf_hub_url(name, file)) for file in files}
    except HfHubHTTPError as error:
        status = getattr(error.response, "status_code", None)
        if status in (401, 403, 404):
            raise FetchError(f"the model hub has no model {name} that Ozmi may fetch (HTTP {status})") from error
        raise FetchError(f"the model hub could not be reached: {error}") from error
    except Exception as error:  # the client's network errors come in many classes
        raise FetchError(f"the model hub could not be reached: {type(error).__name__}") from error

    total = sum(item.size or 0 for item in metadata.values())
    done = 0
    entries = {}
    for file in files:
        target = os.path.join(folder, file)
        size = metadata[file].size or 0
        # For a large file the hub's tag is the SHA-256 of its content; a small file's is a git object id.
        expected = (metadata[file].etag or "").removeprefix("W/").strip('"')
        expected = expected if len(expected) == 64 else None
        actual = _sha256(target) if os.path.isfile(target) and os.path.getsize(target) == size else None
        if actual is None or (expected and actual != expected):
            if os.path.isfile(target):
                os.remove(target)
            try:
                with _Progress(folder, report, done, total):
                    # The revision the sizes and checksums were read from, so that one model's files all match.
                    hf_hub_download(name, file, local_dir=folder, revision=metadata[file].commit_hash)
            except Exception as error:
                raise FetchError(f"fetching {file} of {name} stopped: {type(error).__name__}: {error}") from error
            actual = _sha256(target)
            if expected and actual != expected:
                os.remove(target)
                raise FetchError(f"{file} of {name} arrived damaged (its checksum does not match)")
        entries[file] = {"size": os.path.getsize(target), "sha256": actual}
        done += size
        report(done, total)
    manifest = {"model": name, "fetched": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "files": entries}
    partial = os.path.join(folder, MANIFEST + ".partial")
    with open(partial, "w", encoding="utf-8") as file:
        json.dump(manifest, file, indent=1)
    os.replace(partial, os.path.join(folder, MANIFEST))
    return folder
