#!/usr/bin/env python3
"""Writes the tuning split of repair: the texts of the training packages that
tools/make_detect_model.py keeps out of training (its held_out(): crc32 of the
file name % 5 == 0), never a file of the benchmark's held-out packages
(bench/detect_sets.py). Weights and thresholds of repair are chosen on this
split, so that the benchmark's figures stay a fair measure.

Cyrillic texts go to LANG.tune.txt, one line of mostly Cyrillic text a line;
the Latin catalogues that the model keeps out (and their English originals) to
LANG.catalogue.txt. The directory takes the place of the benchmark's sets:

  tools/make_tuning_split.py DIR
  DETECT_PARTS=repair,correct python3 bench/detect_accuracy.py \\
      build/release/detect_bench DIR 100

With --word-lines, LANG.tune.txt holds instead the split's own words, shuffled,
forty to a line, as the benchmark's held-out word lists are laid out: a genre
of rare words and names without the sentences around them, where repair does
worst, to tune on without reading the held-out lists:

  tools/make_tuning_split.py --word-lines DIR"""
import os, random, re, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import make_detect_model as M  # noqa: E402
from detect_sets import word_lines  # noqa: E402


def split_words(lines):
    """The distinct words of the lines in the model's letters alone, of two
    letters and more, small letters after the first (a dictionary's forms and
    names); a word with an apostrophe inside is one word («пам’ятати»), as a
    dictionary writes it, not two pieces."""
    words = set()
    for line in lines:
        for w in re.findall(r"[^\W\d_]+(?:['\u2019\u02bc][^\W\d_]+)*", line):
            letters = re.sub("['\u2019\u02bc]", "", w)
            if len(letters) > 1 and all(c.lower() in M.INDEX for c in letters) and \
                    w[1:] == w[1:].lower():
                words.add(w)
    return sorted(words)


def main():
    args = sys.argv[1:]
    words = args[:1] == ["--word-lines"]
    if len(args) != 1 + words:
        sys.exit(__doc__)
    out = args[-1]
    os.makedirs(out, exist_ok=True)
    files = M.package_files()
    for lang in M.LANGS:
        held = [text for name, text, _ in M.sources(lang, files) if M.held_out(name)]
        lines = [line for text in held for line in text.split("\n")
                 if line.split() and M.cyrillic_share(line) >= 0.5]
        if words:
            lines = word_lines(split_words(lines), random.Random(11))
        with open(os.path.join(out, lang + ".tune.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        print(lang, len(lines), "lines", file=sys.stderr)
    latin = {}
    for name, text in M.latin_sources(files):
        path = name.split(":")[0]
        if not M.held_out(name if name.endswith(":msgid") else path):
            continue
        m = re.fullmatch(r"/usr/share/locale/([^/]*)/LC_MESSAGES/[^/]*\.mo", path)
        lang = "en" if name.endswith(":msgid") else m.group(1)[:2]
        latin.setdefault(lang, []).append(text)
    for lang, texts in sorted(latin.items()):
        with open(os.path.join(out, lang + ".catalogue.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(texts))
        print(lang, sum(map(len, texts)), "characters", file=sys.stderr)


if __name__ == "__main__":
    main()
