"""linux_texts_check.py STAGE DIST ALLOWED: fails when a Linux stage's programs or its built page hold
a user-visible text (one with Chinese in it) that names Windows, PowerShell, Wintun, a .lnk or .exe
file, Program Files, an administrator identity or an installer, unless the text is on the reviewed
list ALLOWED. A text a Linux build can show names what Linux has; one only Windows shows belongs in
the Windows build alone, and on the page it is chosen by the platform the page is told.

The programs' texts are read as `strings -e S` reads them. The compiler may build a short text with
immediate stores, so a text can reach the scan cut up, with bytes of code between its pieces: a
named word is taken as the allowed text's when the few characters on one side of it read as that
text does.
"""
import pathlib
import re
import sys

NAMED = re.compile(r"Windows|PowerShell|Wintun|\.lnk|\.exe|Program Files|管理员身份|管理员权限|安装包")
CHINESE = re.compile(r"[\u4e00-\u9fff]")
RUN = re.compile(rb"[\t\x20-\x7e\x80-\xff]{6,}")
PAGE_TEXT = re.compile(r"[^\"`'<>]*[\u4e00-\u9fff][^\"`'<>]*")
CONTEXT = 4  # characters beside the named word that must read as an allowed text
LEAST = 2  # fewer only where a piece of text ends


def allowed_texts(path):
    """The reviewed texts by where they may stand: {"program": [...], "page": [...]}."""
    allowed = {"program": [], "page": []}
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        where, _, text = line.partition(": ")
        if where not in allowed or not text:
            raise SystemExit(f"{path}: not 'program: TEXT' or 'page: TEXT': {line}")
        allowed[where].append(text)
    return allowed


def pieces_of_program(path):
    data = path.read_bytes()
    for run in RUN.finditer(data):
        text = run.group().decode("utf-8", errors="replace")
        if CHINESE.search(text) and NAMED.search(text):
            # Undecodable bytes are code between the pieces of a cut-up text.
            for piece in text.split("\ufffd"):
                yield text, piece


def pieces_of_page(dist):
    for script in sorted(dist.rglob("*.js")):
        for match in PAGE_TEXT.finditer(script.read_text(encoding="utf-8", errors="replace")):
            if NAMED.search(match.group()):
                yield match.group(), match.group()


def is_allowed(piece, start, end, allowed):
    word = piece[start:end]
    before = piece[max(0, start - CONTEXT):start]
    after = piece[end:end + CONTEXT]
    # A side reads as an allowed text when it holds a few characters, or all there are before the
    # piece ends.
    sides = [word + after if len(after) >= LEAST or (after and end + len(after) == len(piece)) else None,
             before + word if len(before) >= LEAST or (before and start == len(before)) else None]
    return any(side is not None and any(side in text for text in allowed) for side in sides)


def faults_in(source, pieces, allowed):
    found = []
    for whole, piece in pieces:
        for match in NAMED.finditer(piece):
            if not is_allowed(piece, match.start(), match.end(), allowed):
                found.append(f"{source}: {whole.strip()}")
                break
    return found


def main():
    stage, dist, allowed_path = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    allowed = allowed_texts(allowed_path)
    programs = [stage / "Tarvel", stage / "TarvelTunService", stage / "TarvelServiceSetup"]
    programs += sorted(p for p in (stage / "bin").glob("*") if p.is_file())
    missing = [str(p) for p in programs if not p.is_file()]
    if missing or not dist.is_dir():
        print("build the tree first; missing: " + ", ".join(missing + ([] if dist.is_dir() else [str(dist)])))
        return 2
    faults = []
    for program in programs:
        faults += faults_in(program.name, pieces_of_program(program), allowed["program"])
    faults += faults_in("page", pieces_of_page(dist), allowed["page"])
    for fault in sorted(set(faults)):
        print(fault)
    if faults:
        print(f"{len(set(faults))} texts name what Linux does not have (reviewed exceptions: {allowed_path})")
        return 1
    print(f"{len(programs)} programs and the page name nothing Linux lacks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
