#!/usr/bin/env python3
"""Builds the held-out sets of the detection and repair benchmark from Debian
packages that tools/make_detect_model.py never reads, so that no text the
model was trained on is measured, and of other genres than its training:
translation catalogues of other programs, a manual, sayings and word lists.
Also writes Latin text of five languages (from the same catalogues) for the
set of correct texts that repair must leave alone.

Writes DIR/LANG.GENRE.txt, one unit (a message, a paragraph, a saying, a line
of words) a line.

Usage: bench/detect_sets.py DIR
       bench/detect_sets.py --packages   (the Debian packages it reads)"""
import gzip, html, os, random, re, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import make_detect_model as model  # noqa: E402

# Catalogues of programs the model does not read, a manual, sayings, word lists.
CATALOGUES = ["man-db", "xdg-user-dirs", "libpam-runtime", "libgdk-pixbuf2.0-common",
              "at-spi2-common", "shared-mime-info", "psmisc", "libgstreamer1.0-0",
              "gsettings-desktop-schemas", "xz-utils", "login", "adduser", "dpkg", "procps",
              "gnupg-l10n", "libdpkg-perl", "python-apt-common"]
OTHERS = ["debian-faq-ru", "doublecmd-help-uk", "fortunes-ru", "fortunes-bg", "hunspell-ru",
          "hunspell-uk", "hunspell-sr", "mythes-bg"]
PACKAGES = CATALOGUES + OTHERS
CYRILLIC = ["ru", "uk", "be", "bg", "sr", "mk"]
LATIN = {"en": None, "de": "de", "fr": "fr", "es": "es", "pt": "pt"}  # en: the catalogues' msgids


def files_of(packages):
    return model.files_of(packages, "detect_sets")


def mo_messages(path, want_ids=False):
    """The translations (or the original English texts) of a catalogue."""
    import struct
    data = open(path, "rb").read()
    if len(data) < 28:
        return []
    e = "<" if struct.unpack("<I", data[:4])[0] == 0x950412DE else ">"
    n, ooff, toff = struct.unpack(e + "III", data[8:20])
    table = ooff if want_ids else toff
    out = []
    for i in range(n):
        ln, off = struct.unpack(e + "II", data[table + 8 * i:table + 8 * i + 8])
        s = data[off:off + ln].decode("utf-8", "replace")
        if not s or "Content-Type" in s:
            continue
        for piece in s.split("\0"):
            piece = re.sub(r"%[-#0-9.]*[a-zA-Z]|&|_(?=\w)|\\n", " ", piece)
            out.append(" ".join(piece.split()))
    return [m for m in out if m]


def word_lines(words, rng, per_line=40):
    words = [w for w in words if w]
    rng.shuffle(words)
    words = words[:30000]
    return [" ".join(words[i:i + per_line]) for i in range(0, len(words), per_line)]


def cyrillic(text):
    letters = [c for c in text if c.isalpha()]
    return bool(letters) and sum(c.lower() in model.INDEX for c in letters) >= 0.6 * len(letters)


def paragraphs(text):
    return [" ".join(p.split()) for p in re.split(r"\n\s*\n", text) if p.strip()]


def main():
    if sys.argv[1:] == ["--packages"]:
        print(" ".join(PACKAGES))
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    training = set(model.PACKAGES + model.WORD_PACKAGES)
    assert not training & set(PACKAGES), "a held-out package is also read for training"
    rng = random.Random(5)
    sets = {}

    def add(lang, genre, units):
        sets.setdefault((lang, genre), []).extend(u for u in units if u)

    for f in files_of(CATALOGUES):
        m = re.fullmatch(r"/usr/share/locale/([^/]+)/LC_MESSAGES/[^/]*\.mo", f)
        if not m:
            continue
        lang = m.group(1).split("_")[0].split("@")[0]
        if lang in CYRILLIC and "@" not in m.group(1):
            add(lang, "catalogue", [t for t in mo_messages(f) if cyrillic(t)])
        elif lang in LATIN and lang != "en":
            add(lang, "catalogue", mo_messages(f))
            add("en", "catalogue", mo_messages(f, want_ids=True))
    for f in files_of(OTHERS):
        if f.endswith("debian-faq.ru.txt.gz"):
            add("ru", "manual", paragraphs(gzip.open(f).read().decode("utf-8", "replace")))
        elif re.fullmatch(r"/usr/share/doublecmd/doc/uk/[^/]*\.html", f):
            text = open(f, encoding="utf-8", errors="replace").read()
            text = re.sub(r"(?s)<(script|style)\b.*?</\1>", " ", text)
            text = html.unescape(re.sub(r"<[^>]*>", "\n\n", text))
            add("uk", "manual", [p for p in paragraphs(text) if cyrillic(p)])
        elif re.fullmatch(r"/usr/share/games/fortunes/ru/[^/.]*(\.[0-9]+)?", f) or \
                re.fullmatch(r"/usr/share/games/fortunes/bg/[^/.]*\.u8", f):
            lang = "ru" if "/ru/" in f else "bg"
            text = open(f, encoding="utf-8", errors="replace").read()
            add(lang, "sayings", [" ".join(s.split()) for s in text.split("\n%\n") if cyrillic(s)])
        elif f in ("/usr/share/hunspell/ru_RU.dic", "/usr/share/hunspell/uk_UA.dic",
                   "/usr/share/hunspell/sr_RS.dic"):
            lang = os.path.basename(f)[:2]
            words = [w.split("/")[0].strip() for w in
                     open(f, encoding="utf-8", errors="replace").read().split("\n")[1:]]
            add(lang, "words", word_lines([w for w in words if cyrillic(w)], rng))
        elif f.endswith("th_bg_BG_v2.dat"):
            words = set()
            for line in open(f, encoding="utf-8", errors="replace").read().split("\n")[1:]:
                for w in line.split("|"):
                    if cyrillic(w) and not w.startswith("(") and not w.isdigit():
                        words.add(w.strip())
            add("bg", "words", word_lines(sorted(words), rng))
    for (lang, genre), units in sorted(sets.items()):
        # One copy of each unit: catalogues repeat their messages.
        units = list(dict.fromkeys(units))
        with open(os.path.join(out, "%s.%s.txt" % (lang, genre)), "w", encoding="utf-8") as f:
            f.write("\n".join(units) + "\n")
        print("%s %-9s %6d units %8d characters" % (lang, genre, len(units), sum(map(len, units))),
              file=sys.stderr)


if __name__ == "__main__":
    main()
