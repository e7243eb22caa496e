#!/usr/bin/env python3
"""Writes a third set of texts for repair, besides the tuning split
(tools/make_tuning_split.py) and the benchmark's held-out sets
(bench/detect_sets.py): the paragraphs of the editor tutorials in Russian,
Ukrainian and Bulgarian from vim-runtime, which neither the model nor the
held-out sets read. A change that the tuning split favours is checked here
before the held-out sets are run:

  tools/make_validation_set.py DIR
  DETECT_PARTS=repair python3 bench/detect_accuracy.py build/release/detect_bench DIR 100"""
import glob, os, re, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_detect_model as M  # noqa: E402


def main():
    assert "vim-runtime" not in M.PACKAGES + M.WORD_PACKAGES, "the tutorials are read for training"
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for lang in ("ru", "uk", "bg"):
        paths = sorted(glob.glob("/usr/share/vim/vim*/tutor/tutor.%s.utf-8" % lang))
        if not paths:
            sys.exit("make_validation_set: no %s tutorial; install vim-runtime" % lang)
        path = paths[-1]
        text = open(path, encoding="utf-8").read()
        paragraphs = [" ".join(p.split()) for p in re.split(r"\n\s*\n", text)]
        units = [p for p in paragraphs if p and M.cyrillic_share(p) >= 0.4]
        with open(os.path.join(out, lang + ".tutor.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(units))
        print(lang, len(units), "paragraphs", file=sys.stderr)


if __name__ == "__main__":
    main()
