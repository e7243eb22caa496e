#!/usr/bin/env python3
"""Accuracy of charset detection and repair on held-out Cyrillic text: ours
(detect_bench) against uchardet and enca, per language and length bucket, in
ordinary case and in capitals. An answer counts when decoding the sample's
bytes with it gives the text back.
Usage: detect_accuracy.py DETECT_BENCH HELD_OUT_DIR [SAMPLES_PER_BUCKET]"""
import os, random, re, struct, subprocess, sys, tempfile

BENCH, HELD = sys.argv[1], sys.argv[2]
N = int(sys.argv[3]) if len(sys.argv) > 3 else 60
LANGS = ["ru", "uk", "bg", "sr", "be"]
BUCKETS = [(10, 30), (30, 60), (60, 120), (120, 400), (400, 1000)]
CHARSETS = {"UTF-8": "utf-8", "windows-1251": "cp1251", "koi8-r": "koi8_r", "koi8-u": "koi8_u",
            "cp866": "cp866", "ISO 8859-5": "iso8859_5", "mac-cyrillic": "mac_cyrillic"}
# The peers' names for the same charsets. enca's ECMA-113 places the letters as KOI8-R does.
PEER = {"windows-1251": "cp1251", "cp1251": "cp1251", "koi8-r": "koi8_r", "koi8-u": "koi8_u",
        "ibm866": "cp866", "cp866": "cp866", "iso-8859-5": "iso8859_5", "mac-cyrillic": "mac_cyrillic",
        "maccyrillic": "mac_cyrillic", "utf-8": "utf-8", "ascii": "ascii", "ecma-113": "koi8_r",
        "ibm855": "cp855", "cp1125": "cp1125", "koi8-uni": "koi8_u"}
ENCA_LANG = {"ru": "ru", "uk": "uk", "bg": "bg", "be": "be", "sr": "ru", "mk": "ru"}
CYR = re.compile("[а-яёєіїґўјљњћђџѓќѕ]", re.I)


def lines_of(lang):
    text = open(os.path.join(HELD, lang + ".txt"), encoding="utf-8").read()
    out = []
    for line in text.split("\n"):
        line = " ".join(line.split())
        letters = [c for c in line if c.isalpha()]
        if len(line) >= 10 and letters and len(CYR.findall(line)) >= 0.6 * len(letters):
            out.append(line)
    return out


def samples(lang, rng):
    lines = lines_of(lang)
    stream = " ".join(lines)
    for lo, hi in BUCKETS:
        got, tries = [], 0
        while len(got) < N and tries < N * 50:
            tries += 1
            want = rng.randrange(lo, hi)
            start = rng.randrange(0, max(1, len(stream) - want))
            while start > 0 and stream[start - 1] != " ":
                start -= 1
            s = stream[start:start + want].strip()
            letters = [c for c in s if c.isalpha()]
            # Cyrillic text: a cut that is mostly Latin (a command line) is no sample.
            if lo <= len(s) < hi and len(CYR.findall(s)) >= 0.6 * max(1, len(letters)):
                got.append(s)
        yield (lo, hi), got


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


def main():
    rng = random.Random(11)
    total = {}
    print("%-4s %-7s %-9s %6s %8s %8s %8s" % ("lang", "case", "length", "n", "ours", "uchardet", "enca"))
    for lang in LANGS:
        if not os.path.exists(os.path.join(HELD, lang + ".txt")):
            continue
        for (lo, hi), texts in samples(lang, rng):
            for case in ("normal", "capitals"):
                cases = []
                for t in texts:
                    t = t.upper() if case == "capitals" else t
                    for name, codec in CHARSETS.items():
                        try:
                            cases.append((enc(t, codec), t))
                        except UnicodeEncodeError:
                            pass
                if not cases:
                    continue
                ours = run_ours(cases)
                uc = run_peer("uchardet", cases, lang)
                en = run_peer("enca", cases, lang)
                ourtab = {k.lower(): v for k, v in CHARSETS.items()}
                ourtab["ascii"] = "ascii"
                score = lambda ans, tab: 100.0 * sum(correct(d, a, t, tab) for (d, t), a in zip(cases, ans)) / len(cases)
                row = (score(ours, ourtab), score(uc, PEER), score(en, PEER))
                label = "%d-%d" % (lo, hi) if hi < 1000 else "%d+" % lo
                print("%-4s %-8s %-9s %6d %7.1f%% %7.1f%% %7.1f%%" % (lang, case, label, len(cases), *row),
                      flush=True)
    repair_accuracy(rng)


def garble(text, steps):
    for e, d in steps:
        text = dec(enc(text, e), d, errors="replace")
    return text


def repair_accuracy(rng):
    # One step: UTF-8 read as each single-byte charset, and each pair of single-byte
    # charsets; two steps: UTF-8 garbled twice, and windows-1251 read as koi8-r then
    # the result garbled as UTF-8 read as windows-1251.
    singles = ["cp1251", "koi8_r", "cp866", "iso8859_5", "mac_cyrillic"]
    one = [(("utf-8", s),) for s in singles] + [((a, b),) for a in singles for b in singles if a != b]
    two = [(("utf-8", "cp1251"), ("utf-8", "cp1251")), (("cp1251", "koi8_r"), ("utf-8", "cp1251")),
           (("utf-8", "cp1251"), ("cp1251", "koi8_r")), (("koi8_r", "cp1251"), ("cp1251", "cp866")),
           (("utf-8", "koi8_r"), ("utf-8", "cp1251"))]
    texts = []
    for lang in ("ru", "uk", "bg"):
        for (lo, hi), got in samples(lang, rng):
            if lo >= 30:
                texts += got[:12]
    for label, chains in (("one step", one), ("two steps", two)):
        cases = []
        for t in texts:
            for chain in chains:
                try:
                    g = garble(t, chain)
                except (UnicodeEncodeError, UnicodeDecodeError):
                    continue
                if "\ufffd" not in g and g != t:
                    cases.append((g, t))
        blob = b"".join(struct.pack("<I", len(g.encode("utf-8", "surrogatepass"))) + g.encode("utf-8", "surrogatepass") for g, _ in cases)
        out = subprocess.run([BENCH, "repair"], input=blob, capture_output=True, check=True).stdout
        ok, pos = 0, 0
        for g, t in cases:
            n = struct.unpack("<I", out[pos:pos + 4])[0]
            ok += out[pos + 4:pos + 4 + n].decode("utf-8", "replace") == t
            pos += 4 + n
        print("repair %-9s n=%5d exact %.1f%%" % (label, len(cases), 100.0 * ok / max(1, len(cases))), flush=True)


if __name__ == "__main__":
    main()
