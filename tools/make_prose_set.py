#!/usr/bin/env python3
"""Writes a fourth set of texts for repair, besides the tuning split, the word
lines (tools/make_tuning_split.py) and the editor tutorials
(tools/make_validation_set.py): the paragraphs of documentation in Russian and
Ukrainian from packages that neither the model nor the benchmark's held-out
sets (bench/detect_sets.py) read. Prose with the typography of a manual
(«», —, …, apostrophes), in capitals too, where the others hold messages and
word lists:

  tools/make_prose_set.py --packages   (the Debian packages it reads)
  tools/make_prose_set.py DIR
  DETECT_PARTS=repair python3 bench/detect_accuracy.py build/release/detect_bench DIR 100"""
import gzip, html, os, re, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import make_detect_model as M  # noqa: E402
import detect_sets  # noqa: E402

PACKAGES = {
    "ru": ["developers-reference-ru", "maint-guide-ru", "aptitude-doc-ru", "kicad-doc-ru",
           "gimp-help-ru"],
    "uk": ["gimp-help-uk", "debian-edu-doc-legacy-uk", "ubuntu-packaging-guide-html-uk"],
}


def paragraphs(path):
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    text = data.decode("utf-8", "replace")
    if re.search(r"\.html?(\.gz)?$", path):
        text = re.sub(r"(?s)<(script|style|pre)\b.*?</\1>", "\n\n", text)
        text = re.sub(r"<(p|div|h\d|li|td|tr|br|dt|dd|title)\b[^>]*>", "\n\n", text)
        text = html.unescape(re.sub(r"<[^>]*>", "", text))
    for para in re.split(r"\n\s*\n", text):
        para = " ".join(para.split())
        if len(para) >= 3 and "\ufffd" not in para and M.cyrillic_share(para) >= 0.5:
            yield para


def main():
    every = [p for ps in PACKAGES.values() for p in ps]
    if sys.argv[1:] == ["--packages"]:
        print(" ".join(every))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    read = set(M.PACKAGES + M.WORD_PACKAGES + detect_sets.PACKAGES)
    assert not read & set(every), "a package of the prose set is read for training or held out"
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for lang, packages in PACKAGES.items():
        units = []
        for path in M.files_of(packages, "make_prose_set"):
            if re.search(r"\.(html?|txt)(\.gz)?$", path):
                units += paragraphs(path)
        units = list(dict.fromkeys(units))
        with open(os.path.join(out, lang + ".docs.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(units) + "\n")
        print(lang, len(units), "paragraphs", file=sys.stderr)


if __name__ == "__main__":
    main()
