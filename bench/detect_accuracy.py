#!/usr/bin/env python3
"""Accuracy of charset detection and repair on held-out text (bench/detect_sets.py):
detection, ours (detect_bench) against uchardet and enca, per language and length,
in ordinary case and in capitals; repair of each common garbling, with a byte that
the misreading charset leaves undefined arriving as its C1 control, as "?", as
U+FFFD or dropped; and how many correct texts repair changes.
Usage: detect_accuracy.py DETECT_BENCH SETS_DIR [SAMPLES_PER_BUCKET]"""
import codecs, glob, os, random, re, struct, subprocess, sys, tempfile

BENCH, SETS = sys.argv[1], sys.argv[2]
N = int(sys.argv[3]) if len(sys.argv) > 3 else 100
LANGS = ["ru", "uk", "be", "bg", "sr", "mk"]
BUCKETS = [(3, 10), (10, 30), (30, 60), (60, 120), (120, 400), (400, 1001)]
CHARSETS = {"UTF-8": "utf-8", "windows-1251": "cp1251", "koi8-r": "koi8_r", "koi8-u": "koi8_u",
            "cp866": "cp866", "ISO 8859-5": "iso8859_5", "mac-cyrillic": "mac_cyrillic"}
# The peers' names for the same charsets. enca's ECMA-113 places the letters as KOI8-R does.
PEER = {"windows-1251": "cp1251", "cp1251": "cp1251", "koi8-r": "koi8_r", "koi8-u": "koi8_u",
        "ibm866": "cp866", "cp866": "cp866", "iso-8859-5": "iso8859_5", "mac-cyrillic": "mac_cyrillic",
        "maccyrillic": "mac_cyrillic", "utf-8": "utf-8", "ascii": "ascii", "ecma-113": "koi8_r",
        "ibm855": "cp855", "cp1125": "cp1125", "koi8-uni": "koi8_u"}
ENCA_LANG = {"ru": "ru", "uk": "uk", "bg": "bg", "be": "be", "sr": "ru", "mk": "ru"}
# DETECT_FAILURES=FILE writes each text that repair gave back wrong, a line each
# (garbling, arrival, case, garbled, original, answer), to read where it fails.
FAILURES = open(os.environ["DETECT_FAILURES"], "w", encoding="utf-8") \
    if os.environ.get("DETECT_FAILURES") else None
CYR = re.compile("[а-яёєіїґўјљњћђџѓќѕ]", re.I)


def units(lang):
    """The held-out texts of a language, by genre."""
    out = {}
    for path in sorted(glob.glob(os.path.join(SETS, lang + ".*.txt"))):
        genre = os.path.basename(path).split(".")[1]
        out[genre] = [" ".join(u.split()) for u in open(path, encoding="utf-8").read().split("\n")]
        out[genre] = " ".join(u for u in out[genre] if u)
    return out


def window(stream, lo, hi, rng, keep):
    for _ in range(200):
        want = rng.randrange(lo, hi)
        start = rng.randrange(0, max(1, len(stream) - want))
        while start > 0 and stream[start - 1] != " ":
            start -= 1
        s = stream[start:start + want].strip()
        if lo <= len(s) < hi and keep(s):
            return s
    return None


def is_cyrillic(s):
    letters = [c for c in s if c.isalpha()]
    return bool(letters) and len(CYR.findall(s)) >= 0.6 * len(letters)


def samples(lang, rng, n):
    """n texts per length bucket, each from a genre picked at random."""
    streams = units(lang)
    for lo, hi in BUCKETS:
        got = []
        for _ in range(n):
            s = window(streams[rng.choice(sorted(streams))], lo, hi, rng, is_cyrillic)
            if s:
                got.append(s)
        yield (lo, hi), got


def label(lo, hi):
    return "%d-%d" % (lo, hi) if hi < 1001 else "%d+" % lo


# ---------------------------------------------------------------------------
# Charsets as a browser reads them: a byte that the charset leaves undefined
# becomes the C1 control of the same code (latin-1 reads every byte that way).

def _c1(err):
    return "".join(chr(b) for b in err.object[err.start:err.end]), err.end


codecs.register_error("c1", _c1)
UNDEFINED = {"cp1251": {0x98}, "cp1252": {0x81, 0x8D, 0x8F, 0x90, 0x9D},
             "latin-1": set(range(0x80, 0xA0))}
ARRIVAL = {"C1": None, "?": "?", "U+FFFD": "\ufffd", "dropped": ""}


# Python's mac_cyrillic writes the euro sign at 0xFF; glibc's, which the program
# follows, the currency sign. Both sides of the benchmark use glibc's.
def enc(text, codec):
    if codec == "mac_cyrillic":
        if "€" in text:
            raise UnicodeEncodeError(codec, text, 0, 1, "euro sign")
        text = text.replace("¤", "€")
    return text.encode(codec)


def dec(data, codec, errors="strict"):
    text = data.decode(codec, errors)
    return text.replace("€", "¤") if codec == "mac_cyrillic" else text


def misread(data, codec, arrival):
    """Bytes read with the wrong charset, the undefined ones arriving as `arrival`."""
    undefined = UNDEFINED.get(codec, set())
    out = []
    for b in data:
        if b in undefined:
            sub = ARRIVAL[arrival]
            out.append(chr(b) if sub is None else sub)
        else:
            out.append(dec(bytes([b]), codec, "c1"))
    return "".join(out)


def garble(text, chain, arrival):
    for true, wrong in chain:
        text = misread(enc(text, true), wrong, arrival)
    return text


KINDS = [
    ("UTF-8 read as windows-1251", [("utf-8", "cp1251")]),
    ("UTF-8 read as windows-1252", [("utf-8", "cp1252")]),
    ("UTF-8 read as latin-1", [("utf-8", "latin-1")]),
    ("windows-1251 read as windows-1252", [("cp1251", "cp1252")]),
    ("windows-1251 read as latin-1", [("cp1251", "latin-1")]),
    ("windows-1251 read as koi8-r", [("cp1251", "koi8_r")]),
    ("koi8-r read as windows-1251", [("koi8_r", "cp1251")]),
    ("cp866 read as windows-1251", [("cp866", "cp1251")]),
    ("UTF-8 read as cp866", [("utf-8", "cp866")]),
    ("UTF-8 read as windows-1251, twice", [("utf-8", "cp1251"), ("utf-8", "cp1251")]),
]
SINGLES = ["cp1251", "koi8_r", "cp866", "iso8859_5", "mac_cyrillic"]
OTHER_KINDS = [("UTF-8 read as " + s, [("utf-8", s)]) for s in ("koi8_r", "iso8859_5", "mac_cyrillic")] + \
    [("%s read as %s" % (a, b), [(a, b)]) for a in SINGLES for b in SINGLES
     if a != b and (a, b) not in (("cp1251", "koi8_r"), ("koi8_r", "cp1251"), ("cp866", "cp1251"))] + \
    [("windows-1251 read as koi8-r, then UTF-8 read as windows-1251", [("cp1251", "koi8_r"), ("utf-8", "cp1251")]),
     ("UTF-8 read as windows-1251, then windows-1251 read as koi8-r", [("utf-8", "cp1251"), ("cp1251", "koi8_r")]),
     ("UTF-8 read as koi8-r, then UTF-8 read as windows-1251", [("utf-8", "koi8_r"), ("utf-8", "cp1251")]),
     ("UTF-8 read as windows-1252, twice", [("utf-8", "cp1252"), ("utf-8", "cp1252")])]


def records(texts):
    return b"".join(struct.pack("<I", len(b)) + b for b in (t.encode("utf-8", "surrogatepass") for t in texts))


def run_repair(texts):
    out = subprocess.run([BENCH, "repair"], input=records(texts), capture_output=True, check=True).stdout
    got, pos = [], 0
    for _ in texts:
        n = struct.unpack("<I", out[pos:pos + 4])[0]
        got.append(out[pos + 4:pos + 4 + n].decode("utf-8", "surrogatepass"))
        pos += 4 + n
    return got


# ---------------------------------------------------------------------------
# Detection

def correct(data, answer, text, table):
    codec = table.get(answer.strip().lower())
    if not codec:
        return False
    try:
        return dec(data, codec) == text
    except (UnicodeDecodeError, LookupError):
        return False


def run_ours(cases):
    blob = b"".join(struct.pack("<I", len(d)) + d for d, _ in cases)
    out = subprocess.run([BENCH, "detect"], input=blob, capture_output=True, check=True).stdout
    return out.decode().split("\n")[:len(cases)]


def run_peer(cmd, cases, lang):
    answers = []
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, (d, _) in enumerate(cases):
            p = os.path.join(tmp, "%d.txt" % i)
            open(p, "wb").write(d)
            paths.append(p)
        for i in range(0, len(paths), 400):
            chunk = paths[i:i + 400]
            argv = ["uchardet"] + chunk if cmd == "uchardet" else ["enca", "-L", ENCA_LANG[lang], "-i"] + chunk
            res = subprocess.run(argv, capture_output=True, text=True).stdout.split("\n")
            got = {}
            for line in res:
                if ": " in line:
                    path, name = line.rsplit(": ", 1)
                    got[path] = name
            answers += [got.get(p, "?") for p in chunk]
    return answers


def detection(texts_by_lang):
    print("Detection: share of samples whose bytes each detector reads back exactly")
    print("%-4s %-8s %-7s %6s %8s %8s %8s" % ("lang", "case", "length", "n", "ours", "uchardet", "enca"))
    ourtab = {k.lower(): v for k, v in CHARSETS.items()}
    ourtab["ascii"] = "ascii"
    totals = [0, 0, 0, 0]
    for lang, buckets in texts_by_lang.items():
        for (lo, hi), texts in buckets:
            for case in ("normal", "capitals"):
                cases = []
                for t in texts:
                    t = t.upper() if case == "capitals" else t
                    for codec in CHARSETS.values():
                        try:
                            cases.append((enc(t, codec), t))
                        except UnicodeEncodeError:
                            pass
                if not cases:
                    continue
                ours, uc, en = run_ours(cases), run_peer("uchardet", cases, lang), run_peer("enca", cases, lang)
                hits = [sum(correct(d, a, t, tab) for (d, t), a in zip(cases, ans))
                        for ans, tab in ((ours, ourtab), (uc, PEER), (en, PEER))]
                totals = [totals[0] + len(cases)] + [x + h for x, h in zip(totals[1:], hits)]
                print("%-4s %-8s %-7s %6d %7.1f%% %7.1f%% %7.1f%%" %
                      (lang, case, label(lo, hi), len(cases), *(100.0 * h / len(cases) for h in hits)),
                      flush=True)
    print("%-21s %6d %7.2f%% %7.2f%% %7.2f%%" % ("all", totals[0], *(100.0 * h / totals[0] for h in totals[1:])))


# ---------------------------------------------------------------------------
# Repair

def repair_kinds(texts, kinds, arrivals_for, title):
    print(title)
    print("%-58s %-8s %-8s %6s %7s  %s" % ("garbling", "arrives", "case", "n", "exact", "worst length"))
    for name, chain in kinds:
        wrong = {w for _, w in chain}
        arrivals = ["C1"] + (arrivals_for if wrong & set(UNDEFINED) else [])
        for arrival in arrivals:
            for case in ("normal", "capitals"):
                cases = []
                for bucket, t in texts:
                    t = t.upper() if case == "capitals" else t
                    try:
                        g = garble(t, chain, arrival)
                    except UnicodeEncodeError:
                        continue
                    if g != t:
                        cases.append((bucket, g, t))
                if not cases:
                    continue
                got = run_repair([g for _, g, _ in cases])
                per = {}
                for (bucket, g, t), r in zip(cases, got):
                    n, ok = per.get(bucket, (0, 0))
                    per[bucket] = (n + 1, ok + (r == t))
                    if FAILURES and r != t:
                        FAILURES.write("%s\t%s\t%s\t%r\t%r\t%r\n" % (name, arrival, case, g, t, r))
                ok = sum(o for _, o in per.values())
                worst = min(per, key=lambda b: per[b][1] / per[b][0])
                print("%-58s %-8s %-8s %6d %6.1f%%  %s %.1f%%" %
                      (name, arrival, case, len(cases), 100.0 * ok / len(cases), label(*worst),
                       100.0 * per[worst][1] / per[worst][0]), flush=True)


# ---------------------------------------------------------------------------
# Correct texts: held-out Cyrillic as it is, Latin text of five languages,
# typography and numbers alone or mixed with both, and abbreviations.

def typography(rng):
    n = lambda a, b: str(rng.randrange(a, b))
    frac = lambda: n(0, 100) + "," + n(0, 10)
    pieces = [
        lambda: "№ %s, § %s, п. %s.%s" % (n(1, 99999), n(1, 40), n(1, 9), n(1, 9)),
        lambda: "±%s $" % frac(), lambda: "%s×%s °C" % (n(1, 99), n(1, 99)),
        lambda: "• " + rng.choice(["пункт", "item", "Punkt", "élément", "elemento"]),
        lambda: "«%s»" % rng.choice(["Война и мир", "Кобзар", "Faust", "Les Misérables"]),
        lambda: "%s — %s" % (n(1900, 2030), n(1900, 2030)), lambda: "и т. д.…", lambda: "%s %%" % frac(),
        lambda: "%s °" % n(0, 360), lambda: "§§ %s–%s" % (n(1, 20), n(20, 40)), lambda: "№%s" % n(1, 999),
        lambda: "%s × %s мм" % (n(10, 999), n(10, 999)), lambda: "t = %s ± %s °C" % (frac(), frac()),
        lambda: "тел. +7 (%s) %s-%s-%s" % (n(100, 999), n(100, 999), n(10, 99), n(10, 99)),
        lambda: "%s.%s.%s" % (n(1, 29), n(1, 13), n(1990, 2030)), lambda: "€ %s" % frac(),
        lambda: "„%s“" % rng.choice(["Haus", "ja", "так"]), lambda: "…",
    ]
    return rng.choice(pieces)()


def correct_texts(texts_by_lang, rng, n):
    cyr = [t for buckets in texts_by_lang.values() for _, ts in buckets for t in ts]
    latin = {lang: units(lang) for lang in ("en", "de", "fr", "es", "pt")}
    out = []
    for t in cyr:
        out += [("cyrillic", t), ("cyrillic", t.upper())]
    for lang, streams in latin.items():
        if not streams:
            continue
        for lo, hi in BUCKETS:
            for _ in range(n):
                s = window(streams["catalogue"], lo, hi, rng, lambda s: any(c.isalpha() for c in s))
                if s:
                    out.append(("latin " + lang, s))
    for _ in range(len(cyr)):
        base = rng.choice(cyr)
        words = base.split(" ")
        kind = rng.randrange(4)
        if kind == 0:
            out.append(("typography", typography(rng)))
            continue
        extra = typography(rng) if kind == 1 else \
            window(latin[rng.choice(sorted(latin))]["catalogue"], 3, 60, rng, lambda s: True) or "Weiß"
        at = rng.randrange(len(words) + 1)
        out.append(("mixed", " ".join(words[:at] + [extra] + words[at:])))
    return out + abbreviations(texts_by_lang, rng)


ABBREVIATION = re.compile(r"^[А-ЯЁЄІЇҐЎЈЉЊЋЂЏЃЌЅ]{2,4}$")


def abbreviations(texts_by_lang, rng):
    """Words of two to four capitals that stand among words in small letters
    (abbreviations, and words in capitals that a manual sets off), alone, in twos
    and joined by «и»: correct text that a short word misread between two
    Cyrillic charsets looks like."""
    found = set()
    for lang in texts_by_lang:
        for stream in units(lang).values():
            words = stream.split(" ")
            for i, w in enumerate(words):
                w = w.strip(".,:;()«»\"'")
                if ABBREVIATION.match(w) and any(
                        0 <= j < len(words) and any(c.islower() for c in words[j]) for j in (i - 1, i + 1)):
                    found.add(w)
    found = sorted(found)
    out = [("abbreviation", w) for w in found]
    for w in found:
        out.append(("abbreviation", w + " " + rng.choice(found)))
        out.append(("abbreviation", w + " и " + rng.choice(found)))
    return out


def correct_set(texts):
    got = run_repair([t for _, t in texts])
    changed = [(kind, t, r) for (kind, t), r in zip(texts, got) if r != t]
    kinds = {}
    for kind, _ in texts:
        kinds[kind] = kinds.get(kind, 0) + 1
    bad = {}
    for kind, _, _ in changed:
        bad[kind] = bad.get(kind, 0) + 1
    print("Correct texts changed by repair: %d of %d (%.2f per 1,000)" %
          (len(changed), len(texts), 1000.0 * len(changed) / len(texts)))
    for kind in sorted(kinds):
        print("  %-10s %5d changed of %6d" % (kind, bad.get(kind, 0), kinds[kind]))
    for kind, t, r in changed[:12]:
        print("  %s: %r -> %r" % (kind, t[:80], r[:80]))


def main():
    rng = random.Random(11)
    by_lang = {lang: list(samples(lang, rng, N)) for lang in LANGS if units(lang)}
    what = os.environ.get("DETECT_PARTS", "detect,repair,correct").split(",")
    if "detect" in what:
        detection(by_lang)
    flat = [(b, t) for buckets in by_lang.values() for b, ts in buckets for t in ts[:max(1, N // 5)]]
    if "repair" in what:
        repair_kinds(flat, KINDS, ["?", "U+FFFD", "dropped"],
                     "Repair: share of garbled held-out texts given back exactly")
    if "other" in what:
        repair_kinds(flat, OTHER_KINDS, [], "Repair of other garblings")
    if "correct" in what:
        correct_set(correct_texts(by_lang, rng, N // 2))


if __name__ == "__main__":
    main()
