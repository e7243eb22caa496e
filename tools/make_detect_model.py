#!/usr/bin/env python3
"""Builds the letter-bigram model of charset detection (and the letter trigrams
that repair weighs besides, and the words and letter 4-grams of each language
that it puts lost letters back by) from text that Debian
packages ship: translated man pages, message catalogues and spelling
dictionaries of the Cyrillic languages (and for repair's words the word lists
of an OCR engine's language data), and, for the Latin words that such text
holds and that repair must tell from garbling, the catalogues of five Latin
languages. Writes the C++ table; with --held-out also writes the texts it kept
out of training, for the accuracy benchmark.

Usage: tools/make_detect_model.py OUT.inc [--held-out DIR]
       tools/make_detect_model.py --packages   (the Debian packages it reads)"""
import gzip, html, math, os, re, struct, subprocess, sys, tempfile, unicodedata, zipfile, zlib

LANGS = ["ru", "uk", "be", "bg", "sr", "mk"]
# Folded Cyrillic letters; the order is the model's letter numbering.
LETTERS = "абвгдеёжзийклмнопрстуфхцчшщъыьэюяєіїґўјљњћђџѓќѕ"
SPACE, LATIN, ODD, PUNCT, SIGN = range(len(LETTERS), len(LETTERS) + 5)
CLASSES = SIGN + 1
ODD_COST = 200  # tenths of a nat
INDEX = {c: i for i, c in enumerate(LETTERS)}
# Typography that running text uses besides ASCII: a class of its own, since a
# wrong charset turns letters into it (a dash or quotes glued to a word).
TYPOGRAPHY = set("«»„“”‘’‚‹›–—…№¡¿\u00a0")
SPACES = set("\u2009\u202f")
# Signs that stand beside numbers and spaces (§ 15, ±5, 36×31 °C, • item) and
# seldom in the corpus: their costs are set below, not counted. Among them the
# currencies of ISO 8859-1 (£5, ¥100, 50¢) and the ordinals of Spanish and
# Portuguese (1º, 2ª, nº): as odd characters they made correct Latin text read
# worse than a misreading of it («Price £5» as «Price г5»). The spacing accents
# and rarer signs of ISO 8859-1 (´ ¸ ¨ ¯ ¬ ¤ ¦) stay odd: misreadings make them
# of common letters (UTF-8 read as windows-1252 «т.д.» as «Ñ‚.Ð´.», cp866 read
# as windows-1251 «д ж м» as «¤ ¦ ¬»), and text seldom holds them.
SIGNS = set("§±×÷°•·‰€™©®¹²³½¼¾′″†‡¶µ¢£¥ªº")
# Latin letters that German, French, Spanish and Portuguese write, folded; every
# other Latin letter is one rare letter. Their pairs inside a word are counted
# from Latin text, so that a real word («Weiß», «ação») reads well and a Cyrillic
# text read with a Latin charset («Ïðèâåò») does not.
LATIN_LETTERS = "abcdefghijklmnopqrstuvwxyzàâäæçèéêëîïôœùûüÿßáíóúñãõ"
LATIN_INDEX = {c: i for i, c in enumerate(LATIN_LETTERS)}
LATIN_RARE = len(LATIN_LETTERS)


def is_latin_letter(ch):
    return ch.isalpha() and unicodedata.name(ch, "").startswith("LATIN ")


def klass(ch):
    low = ch.lower()
    if low in INDEX:
        return INDEX[low]
    o = ord(ch)
    if o < 0x250 and is_latin_letter(ch):
        return LATIN
    if o < 0x80 and (ch.isspace() or 0x20 <= o < 0x7F):
        return SPACE
    if ch in SPACES:
        return SPACE
    if ch in TYPOGRAPHY:
        return PUNCT
    if ch in SIGNS:
        return SIGN
    return ODD


def latin_symbol(ch):
    return LATIN_INDEX.get(ch.lower(), LATIN_RARE)


ROFF_ESC = re.compile(r"\\f[BIRPC]|\\f\(..|\\f\[[^]]*\]|\\\(..|\\\[[^]]*\]|\\[&|^%e-]|\\s[-+]?\d|\\\*.")


def man_text(path):
    try:
        raw = gzip.open(path).read().decode("utf-8", "replace")
    except OSError:
        return ""
    out = []
    for line in raw.split("\n"):
        if line.startswith(".") or line.startswith("'"):
            # Heading and font macros carry text after the macro name.
            m = re.match(r"[.'](SH|SS|B|I|BI|BR|IR|RB|RI|IB|TP|IP)\s+(.*)", line)
            if not m:
                continue
            line = m.group(2).replace('"', "")
        out.append(ROFF_ESC.sub("", line).replace("\\", ""))
    return "\n".join(out)


def mo_text(path, want_ids=False):
    data = open(path, "rb").read()
    if len(data) < 28:
        return ""
    magic = struct.unpack("<I", data[:4])[0]
    e = "<" if magic == 0x950412DE else ">"
    n, ooff, toff = struct.unpack(e + "III", data[8:20])
    table = ooff if want_ids else toff
    parts = []
    for i in range(n):
        ln, off = struct.unpack(e + "II", data[table + 8 * i:table + 8 * i + 8])
        s = data[off:off + ln].decode("utf-8", "replace")
        if i == 0 and "Content-Type" in s:
            continue  # the header entry
        for piece in s.split("\0"):
            parts.append(re.sub(r"%[-#0-9.]*[a-zA-Z]|&|_(?=\w)", "", piece))
    return "\n".join(parts)


def dic_text(path):
    words = []
    for line in open(path, encoding="utf-8", errors="replace").read().split("\n")[1:]:
        w = line.split("/")[0].strip()
        if w:
            words.append(w)
    return " ".join(words)


# Only the files of these packages count, so that the table does not depend on
# what else a machine has installed. Translated man pages, the message catalogues
# of common programs, and the two dictionaries that fill in Bulgarian and
# Belarusian word forms.
PACKAGES = ["manpages-ru", "manpages-uk", "manpages-sr", "manpages-mk", "hunspell-bg",
            "hunspell-be", "libc-l10n", "coreutils", "findutils", "grep", "sed", "tar",
            "diffutils", "bash", "apt", "libapt-pkg6.0", "gettext", "gettext-base",
            "libglib2.0-data", "libgtk2.0-common", "iso-codes", "binutils-common", "make",
            "systemd", "wget", "git", "xkb-data"]


def files_of(packages, who="make_detect_model"):
    """The regular files that the packages installed, sorted."""
    files = []
    for package in packages:
        listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
        if listing.returncode != 0:
            sys.exit("%s: package %s is not installed" % (who, package))
        files += [f for f in listing.stdout.split("\n") if os.path.isfile(f)]
    return sorted(set(files))


# The OCR engine's language data, and its tools that read their word lists.
OCR_LANGS = {"ru": "rus", "uk": "ukr", "be": "bel", "bg": "bul", "sr": "srp", "mk": "mkd"}
OCR_PACKAGES = ["tesseract-ocr"] + ["tesseract-ocr-" + code for code in OCR_LANGS.values()]
# Read for the words and letter 4-grams of repair alone, not for the letter pairs
# of detection: the message catalogues of other programs (an office suite's among
# them, whose many messages are the largest text in Belarusian and Macedonian
# that a Debian system holds), the manual pages of the system calls, and the
# Russian and Ukrainian thesauri and a web browser's messages, for the words of
# everyday speech that technical text lacks; and the OCR engine's word lists.
WORD_PACKAGES = ["libreoffice-l10n-ru", "libreoffice-l10n-uk", "libreoffice-l10n-be",
                 "libreoffice-l10n-bg", "libreoffice-l10n-sr", "libreoffice-l10n-mk", "mc-data",
                 "util-linux-locales", "aptitude-common", "manpages-ru-dev", "manpages-uk-dev",
                 "libreoffice-help-ru", "mythes-ru", "mythes-uk"] + \
    ["firefox-esr-l10n-" + lang for lang in LANGS] + OCR_PACKAGES


def package_files():
    return files_of(PACKAGES)


def man_sources(lang, files):
    for p in files:
        if re.fullmatch(r"/usr/share/man/%s/man[^/]*/[^/]*\.gz" % lang, p):
            yield p, man_text(p), 1


def thesaurus_text(path):
    """A thesaurus's words and their synonyms, a line each; the notes in
    brackets are left out."""
    lines = open(path, encoding="utf-8-sig", errors="replace").read().split("\n")[1:]
    text = "\n".join(lines)
    return re.sub(r"\([^)]*\)", " ", text).replace("|", "\n")


def langpack_text(path):
    """The messages of a browser's language pack: the values of its Fluent and
    properties files, a line each, their placeables left out."""
    pack = zipfile.ZipFile(path)
    lines = []
    for name in sorted(pack.namelist()):
        if not name.endswith((".ftl", ".properties")):
            continue
        for line in pack.read(name).decode("utf-8", "replace").split("\n"):
            if line.lstrip().startswith("#"):
                continue
            lines.append(re.sub(r"\{[^}]*\}", " ", line.split("=", 1)[-1]))
    return "\n".join(lines)


def html_text(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    text = re.sub(r"(?s)<(script|style)[^>]*>.*?</\1>", " ", text)
    return html.unescape(re.sub(r"<[^>]+>", "\n", text))


# The other sources read for words alone: where each lies (%s stands for the
# language), and how it is read.
WORD_SOURCES = [
    # The office suite marks a menu's key with a tilde inside the word.
    (r"/usr/(share/locale|lib/libreoffice/program/resource)/%s/LC_MESSAGES/[^/]*\.mo",
     lambda p: mo_text(p).replace("~", "")),
    (r"/usr/share/libreoffice/help/%s/.*\.html", html_text),
    (r"/usr/share/mythes/th_%s_[A-Z]+_v2\.dat", thesaurus_text),
    (r"/usr/lib/firefox-esr/browser/extensions/langpack-%s@.*\.xpi", langpack_text),
]


def word_sources(lang, files):
    """(name, text, weight) of the sources read for words alone."""
    yield from man_sources(lang, files)
    for pattern, read in WORD_SOURCES:
        for p in files:
            if re.fullmatch(pattern % lang, p):
                yield p, read(p), 1


def vocabulary(lang, files):
    """The forms of a language's OCR word list, or none: the forms that general
    text on the web writes, everyday words and names among them, which the
    technical text above lacks. They come without counts: a form of the
    vocabulary alone is known below every word of the sources (tier 0)."""
    code = OCR_LANGS[lang]
    data = [p for p in files if p.endswith("/tessdata/%s.traineddata" % code)]
    if not data:
        return []
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, code + ".")
        subprocess.run(["combine_tessdata", "-u", data[0], prefix], check=True, capture_output=True)
        out = prefix + "words"
        subprocess.run(["dawg2wordlist", prefix + "lstm-unicharset", prefix + "lstm-word-dawg", out],
                       check=True, capture_output=True)
        return open(out, encoding="utf-8").read().split("\n")


def sources(lang, files):
    """(name, text, weight) of every source of a language."""
    yield from man_sources(lang, files)
    for p in files:
        if re.fullmatch(r"/usr/share/locale/%s/LC_MESSAGES/[^/]*\.mo" % lang, p):
            yield p, mo_text(p), 1
    dic = {"be": "be_BY", "bg": "bg_BG"}.get(lang)
    if dic and "/usr/share/hunspell/%s.dic" % dic in files:
        # Word lists: one of each form, so they only fill in what the running text lacks.
        yield f"/usr/share/hunspell/{dic}.dic", dic_text(f"/usr/share/hunspell/{dic}.dic"), 0.2


LATIN_LANGS = ["de", "fr", "es", "pt", "pt_BR"]


def latin_sources(files):
    """Catalogues of the Latin languages, and the English originals of all."""
    for p in files:
        m = re.fullmatch(r"/usr/share/locale/([^/]*)/LC_MESSAGES/[^/]*\.mo", p)
        if m and m.group(1) in LATIN_LANGS:
            yield p, mo_text(p)
        if m and m.group(1) == "ru":
            yield p + ":msgid", mo_text(p, want_ids=True)


def held_out(name):
    return zlib.crc32(name.encode()) % 5 == 0 and not name.endswith(".dic")


def cyrillic_share(text):
    letters = [c for c in text if c.isalpha()]
    return sum(1 for c in letters if c.lower() in INDEX) / max(1, len(letters))


def sign_cost(a, b):
    """A sign is cheap beside spaces, digits and punctuation, dearer beside a Latin
    letter (°C, n°) and dear glued to a Cyrillic one, which is how a letter
    misread as two characters looks («Р°» for «а»)."""
    near = {SPACE: 40, ODD: 40, PUNCT: 60, LATIN: 60, SIGN: 70}
    if b == SIGN:
        return near.get(a, 100)
    return {SPACE: 15, PUNCT: 40, LATIN: 50, SIGN: 70}.get(b, 90)


def latin_table(files):
    """Costs of one Latin letter after another inside a word (tenths of a nat):
    the pair's share of what follows the first letter, backed off to how common
    the second letter is, so that pairs of letters the five languages never write
    together cost much."""
    symbols = LATIN_RARE + 1
    pairs = [[0.0] * symbols for _ in range(symbols)]
    after = [0.0] * symbols
    unigram = [0.0] * symbols
    for name, text in latin_sources(files):
        if held_out(name):
            continue
        prev = None
        for ch in text + "\n":
            cur = latin_symbol(ch) if is_latin_letter(ch) else None
            if cur is not None:
                unigram[cur] += 1
            if prev is not None:
                after[prev] += 1
                if cur is not None:
                    pairs[prev][cur] += 1
            prev = cur
    total = sum(unigram)
    table = []
    for a in range(symbols):
        for b in range(symbols):
            p_b = max(unigram[b] / total, 2e-5)
            p = (pairs[a][b] + p_b) / (after[a] + 1)
            table.append(min(255, round(-math.log(p) * 10)))
    print("latin letters", int(total), file=sys.stderr)
    return table


# Letter trigrams, all languages together: the cost of a class after two others,
# less its cost after the second alone, in tenths of a nat. Repair weighs short
# texts by it, where the pairs of two Cyrillic readings of the same bytes (koi8-r
# and windows-1251 trade letters) may look alike while their triples do not.
# Only letters, spaces and typography take part; the rest keeps its pair cost.
TRIGRAM_PRIOR = 8  # how many trigrams of a context it takes to outweigh the pair's guess
TRIGRAM_CAP = 100


def trigram_table(tri, bi):
    """Deltas (tenths of a nat) of a class after a pair of classes against its pair
    cost: the trigram share backed off to the bigram one by a Dirichlet prior."""
    kept = set(range(SPACE + 1)) | {PUNCT}
    ctx = [[sum(tri[a][b]) for b in range(CLASSES)] for a in range(CLASSES)]
    after = [sum(bi[b]) for b in range(CLASSES)]
    table = []
    for a in range(CLASSES):
        for b in range(CLASSES):
            for c in range(CLASSES):
                # Two spaces in a row only start a source: the start of a text
                # says nothing beyond its first pair.
                if not {a, b, c} <= kept or after[b] == 0 or a == b == SPACE:
                    table.append(0)
                    continue
                p_bi = (bi[b][c] + 0.3) / (after[b] + 0.3 * CLASSES)
                p_tri = (tri[a][b][c] + TRIGRAM_PRIOR * p_bi) / (ctx[a][b] + TRIGRAM_PRIOR)
                d = round(-math.log(p_tri / p_bi) * 10)
                table.append(max(-TRIGRAM_CAP, min(TRIGRAM_CAP, d)))
    return table


# Words of each language, for repair alone: a letter lost in garbling («ОВ?А») is
# put back as the language writes the word, where the letters around it cannot
# tell. A word is kept as a 32-bit hash of its folded letters (FNV-1a over their
# model numbers, each plus one) and a tier of how common it is. Repair looks up
# a thousand readings of one word at most, in six languages: with 32 bits a false
# match stays rare (28 bits made one in a few such words).
WORD = re.compile("[%s]+" % LETTERS, re.I)
WORD_TIER_STEP = 1.0  # tiers per doubling of a word's count
WORD_LONGEST = 32
WORD_SEEN = 2  # how often the sources read for words alone must hold a word


def fnv(numbers):
    """FNV-1a over small numbers, as repair hashes them (detect.cpp)."""
    h = 2166136261
    for n in numbers:
        h = ((h ^ n) * 16777619) & 0xFFFFFFFF
    return h


def word_hash(word):
    return fnv(INDEX[ch] + 1 for ch in word)


# The bit of a word's tier that marks a name: a word the language writes
# capitalised inside a sentence too («Љубљана», «Џорџија»), whose first letter,
# where it was lost, is put back as a capital.
NAME = 0x80
NAME_SEEN = 3  # how often the sources must hold a word inside a sentence to tell
NAME_SHARE = 0.8  # and how much of that capitalised


# The bit of a word's tier that marks a piece after an apostrophe: a word that
# text splits at its apostrophe leaves two pieces among the words («пам», «ятати»
# of «пам'ятати»), of which the second, written as a word of its own half the
# time or less, is no word where no apostrophe stands before it.
PIECE = 0x40
APOSTROPHES = "'\u2019\u02bc"


def after_apostrophe(line, m):
    """Whether the word of match `m` follows an apostrophe after a letter."""
    at = m.start()
    return at >= 2 and line[at - 1] in APOSTROPHES and bool(WORD.match(line, at - 2))


def pieces_of(line, into, weight):
    """Adds to `into` each word of `line` (in small letters) that follows an
    apostrophe after a letter."""
    for m in WORD.finditer(line):
        if after_apostrophe(line, m):
            into[m.group()] = into.get(m.group(), 0) + weight


def word_table(counts, vocabulary, names, pieces=frozenset()):
    """Sorted (hash, tier) of one language; of two words with one hash the
    commoner speaks. Tier 0 is a word of the vocabulary alone; the words of the
    sources count from 1. A word of `names` has the NAME bit too, one of
    `pieces` the PIECE bit."""
    keys = {}
    for word in vocabulary:
        if len(word) <= WORD_LONGEST:
            h = word_hash(word)
            # Of two forms with one hash, the same one wins whatever the set's order.
            keys[h] = max(keys.get(h, (0, word)), (0, word))
    for word, n in counts.items():
        if len(word) > WORD_LONGEST:
            continue
        tier = 1 + max(0, min(15, int(math.log2(n * 5) * WORD_TIER_STEP)))
        h = word_hash(word)
        keys[h] = max(keys.get(h, (0, word)), (tier, word))
    return sorted((h, tier | (NAME if word in names else 0) | (PIECE if word in pieces else 0))
                  for h, (tier, word) in keys.items())


def sentence_words(line):
    """The words of a line that stand inside a sentence, as written: not the
    first of the line or after a sentence's end."""
    for m in WORD.finditer(line):
        before = line[:m.start()].rstrip()
        if before and before[-1] not in ".!?…:;«„\"(—–-":
            yield m.group()


def titled(word):
    return word[:1].isupper() and word[1:].islower()


def written_as(line, titled_counts, small_counts, weight):
    """Counts each word of a line written capitalised, and in small letters
    alone."""
    for m in WORD.finditer(line):
        w = m.group()
        if titled(w):
            titled_counts[w.lower()] = titled_counts.get(w.lower(), 0) + weight
        elif w.islower():
            small_counts[w] = small_counts.get(w, 0) + weight


# Letter 4-grams of each language's words, for repair alone: a word none of the
# languages writes gets the reading whose letters read best in their own word, by
# the three letters before each (three blanks stand before a word, so that its
# first letter is rated too, and one after it).
# Keys as the words' (over blank 0 and each letter's number plus one), the low
# four bits holding the letter's cost after the three in half nats.
GRAM = 4


def gram_hash(gram):
    return fnv(0 if ch == " " else INDEX[ch] + 1 for ch in gram) & ~0xF


def word_grams(word):
    """The 4-grams of a word: three blanks stand before it, one after."""
    padded = " " * (GRAM - 1) + word + " "
    return (padded[i:i + GRAM] for i in range(len(padded) - GRAM + 1))


def gram_table(counts):
    grams, contexts = {}, {}
    for word, n in counts.items():
        for g in word_grams(word):
            grams[g] = grams.get(g, 0) + n
            contexts[g[:-1]] = contexts.get(g[:-1], 0) + n
    keys = {}
    for g, n in grams.items():
        cost = max(0, min(15, round(-math.log(n / contexts[g[:-1]]) * 2)))
        h = gram_hash(g)
        keys[h] = min(keys.get(h, 15), cost)
    return sorted(h | c for h, c in keys.items())


def vocabulary_grams(vocabulary, table):
    """The 4-gram keys of the vocabulary's forms that the words of the sources
    lack (`table` holds theirs, cost bits and all), sorted. Not priced: the
    search for a word among a hole's readings needs to know only that some
    word of the language holds the 4-gram, or a form of the vocabulary alone
    («будешь», whose «ешь» the technical sources never write) is never found."""
    seen = {k & ~0xF for k in table}
    keys = set()
    for word in vocabulary:
        if len(word) > WORD_LONGEST:
            continue
        keys.update(h for h in map(gram_hash, word_grams(word)) if h not in seen)
    return sorted(keys)


def write_keys(f, name, tables):
    starts = [0]
    for table in tables:
        starts.append(starts[-1] + len(table))
    f.write("constexpr int %s_start[%d] = {%s};\n" % (name, len(starts), ", ".join(map(str, starts))))
    f.write("constexpr uint32_t %s[%d] = {" % (name, starts[-1]))
    flat = [k for table in tables for k in table]
    for i in range(0, len(flat), 8):
        f.write("\n    " + ",".join("0x%08x" % v for v in flat[i:i + 8]) + ",")
    f.write("\n};\n")


def main():
    if sys.argv[1:] == ["--packages"]:
        print(" ".join(PACKAGES + WORD_PACKAGES))
        return
    out = sys.argv[1]
    files = package_files()
    word_files = files_of(WORD_PACKAGES)
    held_dir = sys.argv[sys.argv.index("--held-out") + 1] if "--held-out" in sys.argv else None
    tables = []
    tri = [[[0.0] * CLASSES for _ in range(CLASSES)] for _ in range(CLASSES)]
    pooled = [[0.0] * CLASSES for _ in range(CLASSES)]
    words, alphabets, grams, vocabulary_gram_keys = [], [], [], []
    for lang in LANGS:
        counts = [[0.0] * CLASSES for _ in range(CLASSES)]
        word_counts = {}
        inside, capitalised = {}, {}  # a word's count inside sentences, and capitalised
        titled_anywhere, small_anywhere = {}, {}  # a word's count capitalised, in small letters
        pieces_after, more_after = {}, {}  # a word's count as a piece after an apostrophe
        held = []
        for name, text, weight in sources(lang, files):
            if held_out(name):
                held.append(text)
                continue
            prev2 = prev = SPACE
            for line in text.split("\n"):
                if cyrillic_share(line) < 0.5:
                    continue  # a line of commands or English carries no evidence
                for m in WORD.finditer(line.lower()):
                    word_counts[m.group()] = word_counts.get(m.group(), 0) + weight
                pieces_of(line.lower(), pieces_after, weight)
                written_as(line, titled_anywhere, small_anywhere, weight)
                for word in sentence_words(line):
                    low = word.lower()
                    inside[low] = inside.get(low, 0) + weight
                    if titled(word):
                        capitalised[low] = capitalised.get(low, 0) + weight
                for ch in line + "\n":
                    k = klass(ch)
                    if k == SPACE and prev == SPACE:
                        continue
                    counts[prev][k] += weight
                    pooled[prev][k] += weight
                    tri[prev2][prev][k] += weight
                    prev2, prev = prev, k
        # A word these sources hold once is as often a piece (of a cut word, of a
        # name, of a menu's key) as a word, where the running text lacks it.
        more = {}
        for name, text, weight in word_sources(lang, word_files):
            for line in text.split("\n"):
                if cyrillic_share(line) >= 0.5:
                    for m in WORD.finditer(line.lower()):
                        more[m.group()] = more.get(m.group(), 0) + weight
                    pieces_of(line.lower(), more_after, weight)
                    written_as(line, titled_anywhere, small_anywhere, weight)
        for word, n in more.items():
            if n >= WORD_SEEN or word in word_counts:
                word_counts[word] = word_counts.get(word, 0) + n
                pieces_after[word] = pieces_after.get(word, 0) + more_after.get(word, 0)
        # Names: what the vocabulary writes capitalised alone, what the sources
        # write capitalised inside sentences nearly always, and what they never
        # write in small letters (a catalogue of places holds each once, where
        # its line begins: «Џендуба»).
        known, titled_forms, small_forms = set(), set(), set()
        whole_forms, piece_forms = set(), set()
        for form in vocabulary(lang, word_files):
            if cyrillic_share(form) >= 0.5:
                for m in WORD.finditer(form):
                    word = m.group()
                    known.add(word.lower())
                    (piece_forms if after_apostrophe(form, m) else whole_forms).add(word.lower())
                    if titled(word):
                        titled_forms.add(word.lower())
                    elif word.islower():
                        small_forms.add(word)
        names = (titled_forms - small_forms) | {
            w for w, n in inside.items()
            if n >= NAME_SEEN and capitalised.get(w, 0) >= NAME_SHARE * n} | (
            titled_anywhere.keys() - small_anywhere.keys())
        if held_dir:
            os.makedirs(held_dir, exist_ok=True)
            with open(os.path.join(held_dir, lang + ".txt"), "w", encoding="utf-8") as f:
                f.write("\n".join(held))
        # Cost of each transition in tenths of a nat, capped to a byte. What the
        # corpus holds of odd characters is mostly markup left over, so their cost is
        # fixed: high to reach one, and leaving one costs what leaving a space does.
        table = []
        for a in range(CLASSES):
            src = SPACE if a == ODD else a
            total = sum(counts[src])
            for b in range(CLASSES):
                if b == ODD:
                    table.append(ODD_COST)
                elif a == SIGN or b == SIGN:
                    table.append(sign_cost(a, b))
                else:
                    p = (counts[src][b] + 0.3) / (total + 0.3 * CLASSES)
                    table.append(min(255, round(-math.log(p) * 10)))
        tables.append(table)
        # Pieces: half their count or more after an apostrophe, or a form of
        # the vocabulary that only follows one there; not a word of one or two
        # letters, which stands on its own as often («я» of «ім'я», «ю» of «б'ю»).
        pieces = {w for w, n in pieces_after.items()
                  if len(w) > 2 and 2 * n >= word_counts.get(w, 0)} | {
            w for w in piece_forms - whole_forms - set(word_counts) if len(w) > 2}
        words.append(word_table(word_counts, known, names, pieces))
        grams.append(gram_table(word_counts))
        vocabulary_gram_keys.append(vocabulary_grams(known, grams[-1]))
        letters_total = sum(sum(counts[a][:len(LETTERS)]) for a in range(CLASSES))
        alphabets.append(sum(1 << k for k in range(len(LETTERS))
                             if sum(counts[a][k] for a in range(CLASSES)) >= 1e-4 * letters_total))
        print(lang, "transitions", int(sum(map(sum, counts))), "words", len(words[-1]),
              "grams", len(grams[-1]), file=sys.stderr)
    latin = latin_table(files)
    trigram = trigram_table(tri, pooled)
    with open(out, "w", encoding="utf-8") as f:
        f.write("// Generated by tools/make_detect_model.py; do not edit.\n")
        f.write("// Letter-bigram costs (tenths of a nat) of the Cyrillic languages.\n\n")
        f.write("constexpr char32_t model_letters[] = U\"%s\";\n" % LETTERS)
        f.write("constexpr int model_classes = %d;\n" % CLASSES)
        f.write("constexpr int model_space = %d, model_latin = %d, model_odd = %d, model_punct = %d, "
                "model_sign = %d;\n" % (SPACE, LATIN, ODD, PUNCT, SIGN))
        f.write("constexpr char32_t model_signs[] = U\"%s\";\n" % "".join(sorted(SIGNS)))
        f.write("constexpr char32_t model_typography[] = U\"%s\";\n" %
                "".join(sorted(TYPOGRAPHY - {"\u00a0"})))
        f.write("constexpr const char* model_languages[] = {%s};\n" %
                ", ".join('"%s"' % l for l in LANGS))
        f.write("constexpr int model_language_count = %d;\n" % len(LANGS))
        f.write("constexpr unsigned char model_cost[%d][%d] = {\n" % (len(LANGS), CLASSES * CLASSES))
        for lang, table in zip(LANGS, tables):
            f.write("    // %s\n    {" % lang)
            for i in range(0, len(table), 24):
                f.write(("" if i == 0 else "\n     ") + ",".join(str(v) for v in table[i:i + 24]) + ",")
            f.write("},\n")
        f.write("};\n\n")
        f.write("// Latin letters inside a word: cost of the second after the first; the\n")
        f.write("// last index is every other Latin letter.\n")
        f.write("constexpr char32_t model_latin_letters[] = U\"%s\";\n" % LATIN_LETTERS)
        f.write("constexpr int model_latin_symbols = %d;\n" % (LATIN_RARE + 1))
        f.write("constexpr unsigned char model_latin_cost[%d] = {\n    " % len(latin))
        for i in range(0, len(latin), 24):
            f.write(("" if i == 0 else "\n    ") + ",".join(str(v) for v in latin[i:i + 24]) + ",")
        f.write("\n};\n\n")
        f.write("// A class after two others: its cost less its cost after the second alone,\n")
        f.write("// all languages together; zero where other than letters, spaces and typography.\n")
        f.write("constexpr signed char model_trigram_delta[%d] = {\n    " % len(trigram))
        for i in range(0, len(trigram), 32):
            f.write(("" if i == 0 else "\n    ") + ",".join(str(v) for v in trigram[i:i + 32]) + ",")
        f.write("\n};\n\n")
        f.write("// The letters each language writes (bit k: letter k), at least one in 10,000.\n")
        f.write("constexpr uint64_t model_alphabet[%d] = {%s};\n\n" %
                (len(alphabets), ", ".join("0x%x" % a for a in alphabets)))
        f.write("// Words of each language for repair: FNV-1a of the folded letters' numbers\n")
        f.write("// (each plus one), sorted; then how common each is (0: in the vocabulary\n")
        f.write("// alone, 1: once in a word list), plus %d for a name, which the language\n" % NAME)
        f.write("// writes capitalised inside a sentence too, plus %d for a piece that text\n" % PIECE)
        f.write("// holds after an apostrophe half the times or more.\n")
        f.write("constexpr int model_word_longest = %d;\n" % WORD_LONGEST)
        write_keys(f, "model_words", [[h for h, _ in t] for t in words])
        tiers = [tier for t in words for _, tier in t]
        f.write("constexpr unsigned char model_word_tiers[%d] = {" % len(tiers))
        for i in range(0, len(tiers), 32):
            f.write("\n    " + ",".join(map(str, tiers[i:i + 32])) + ",")
        f.write("\n};\n")
        f.write("\n// Letter 4-grams of each language's words: keys as the words' (a blank is 0),\n")
        f.write("// the low four bits holding the last letter's cost after the others in half nats.\n")
        write_keys(f, "model_grams", grams)
        f.write("\n// Letter 4-grams of the forms of each language's vocabulary alone, keys as\n")
        f.write("// above without a cost: what the search for words among readings may pass.\n")
        write_keys(f, "model_vocabulary_grams", vocabulary_gram_keys)


if __name__ == "__main__":
    main()
