#!/usr/bin/env python3
"""Regenerates data/wordlist_es.txt, the Spanish passphrase list, from Debian's wspanish
dictionary (package `wspanish` 1.0.30, /usr/share/dict/spanish).

Rule: keep the dictionary's distinct words of 4 to 8 characters, sort them by their UTF-8
bytes, and take 7,776 of them spread evenly over that order (candidate i * N // 7776 for
i = 0 .. 7775). Same dictionary in, same list out, byte for byte.

Usage: scripts/make_wordlist_es.py [DICTIONARY] [OUTPUT]
"""
import hashlib
import sys
from pathlib import Path

WORD_COUNT = 7776
MIN_CHARS, MAX_CHARS = 4, 8
# wspanish 1.0.30; another version gives another list, so refuse it rather than drift.
SOURCE_SHA256 = "6b26adc955ec682e41e98d626d0ed1f778511065ee1f7f19c28e8b3cb574b9b6"


def main() -> int:
    source = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/dict/spanish")
    output = Path(sys.argv[2] if len(sys.argv) > 2 else
                  Path(__file__).resolve().parent.parent / "data" / "wordlist_es.txt")
    raw = source.read_bytes()
    digest = hashlib.sha256(raw).hexdigest()
    if digest != SOURCE_SHA256:
        print(f"{source}: sha256 {digest}, expected {SOURCE_SHA256} (wspanish 1.0.30)",
              file=sys.stderr)
        return 1

    words = {line for line in raw.decode("utf-8").split("\n")
             if MIN_CHARS <= len(line) <= MAX_CHARS and line.isalpha() and line.islower()}
    candidates = sorted(words, key=lambda w: w.encode("utf-8"))
    n = len(candidates)
    chosen = [candidates[i * n // WORD_COUNT] for i in range(WORD_COUNT)]
    assert len(set(chosen)) == WORD_COUNT

    output.write_bytes("".join(w + "\n" for w in chosen).encode("utf-8"))
    print(f"{output}: {WORD_COUNT} words from {n} candidates, {output.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
