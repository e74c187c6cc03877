"""A large, realistic git history for the exchange benchmarks, made with `git fast-import`.

The same parameters always give the same repository (same object ids): the content comes from a
seeded generator and every date is fixed. A made repository is kept in a cache folder named by
its parameters, so that later runs start at once.

The history: one main branch of `commits` commits over a tree of at least `files` text files in
nested folders; each commit edits a few files (most edits fall on a small set of busy files, as
in a real project), and now and then one adds, deletes or renames a file or moves a folder; a few
larger binary files change in place from time to time; tags and release branches mark points on
the way. The result is packed as a hosting node keeps it (`git repack -a -d -f`; a bare repository
gets git's bitmap index with it).
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

# Bump when the generator changes, so that an old cached repository is not taken for a new one.
VERSION = 1

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "xe", "zu", "bra", "cle", "dro", "fen", "gil",
             "hom", "jas", "kri", "lum", "mor", "nix", "pel", "quo", "ros", "sul", "tor", "ush", "val", "wen"]
TEMPLATES = [
    "    {a} = {b}({c}, {d});",
    "    if ({a} > {n}) return {b};",
    "    for (size_t i = 0; i < {a}.size(); ++i) {b}[i] += {c};",
    "// {a} {b} {c} {d}: {e} the {f} before {g}.",
    "    {a}->{b} = {c} * {n} + {d};",
    "static int {a}_{b}(struct {c} *{d}) {{",
    "    }}",
    "}}",
    "",
    "    log({a}, \"{b} {c}: %d\", {d});",
    "    {a} += {b} ? {n} : {c};",
    "def {a}_{b}({c}, {d}={n}):",
    "        return {a}.{b}({c})",
    "#include \"{a}/{b}.h\"",
    "    assert({a} != {b});",
    "- {a} {b} {c} {d} {e} {f}.",
]
EXTENSIONS = [".c", ".h", ".py", ".md", ".txt", ".cpp", ".rs", ".js"]


class _Lines:
    """A pool of source-like lines drawn from a large made-up vocabulary."""

    def __init__(self, rng):
        self.rng = rng
        words = set()
        while len(words) < 6000:
            words.add("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4))))
        self.words = sorted(words)
        self.pool = [self._make() for _ in range(60000)]

    def _make(self):
        r = self.rng
        w = lambda: r.choice(self.words)  # noqa: E731
        return r.choice(TEMPLATES).format(a=w(), b=w(), c=w(), d=w(), e=w(), f=w(), g=w(), n=r.randint(0, 9999))

    def some(self, n):
        r = self.rng
        return [r.choice(self.pool) if r.random() < 0.7 else self._make() for _ in range(n)]


def _params(commits, files, big_files, big_mib, seed):
    return {"version": VERSION, "commits": commits, "files": files, "big_files": big_files, "big_mib": big_mib,
            "seed": seed}


def cache_root():
    base = os.environ.get("MF_BENCH_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(tempfile.gettempdir()), "marrowfen-bench")
    return Path(base)


def _write(out, data):
    out.write(b"data %d\n" % len(data))
    out.write(data)
    out.write(b"\n")


def _quote(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _stream(out, commits, files, big_files, big_mib, seed):
    rng = random.Random(seed)
    lines = _Lines(rng)
    tree = {}  # path -> list of lines (text) or bytearray (binary)
    folders = [f"{top}/{mid}" for top in ("src", "lib", "tools", "docs", "tests", "core", "net", "ui")
               for mid in ("".join(rng.choice(SYLLABLES) for _ in range(2)) + f"{i}" for i in range(24))]
    counter = [0]

    def new_path(folder=None):
        counter[0] += 1
        folder = folder or rng.choice(folders)
        name = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3)))
        return f"{folder}/{name}_{counter[0]}{rng.choice(EXTENSIONS)}"

    def text(path):
        return ("\n".join(tree[path]) + "\n").encode()

    when = 1500000000
    mark = 0

    def commit(msg, changes):
        nonlocal when, mark
        mark += 1
        when += rng.randint(60, 20000)
        who = f"dev{rng.randint(0, 40)} <dev{rng.randint(0, 40)}@example.invalid> {when} +0000"
        out.write(b"commit refs/heads/main\nmark :%d\n" % mark)
        out.write(f"author {who}\ncommitter {who}\n".encode())
        _write(out, msg.encode())
        for c in changes:
            out.write(c)
        return mark

    def put(path):
        data = text(path) if isinstance(tree[path], list) else bytes(tree[path])
        return b"M 100644 inline " + _quote(path).encode() + b"\n" + b"data %d\n" % len(data) + data + b"\n"

    # The first commit: the whole starting tree.
    for _ in range(files):
        p = new_path()
        tree[p] = lines.some(rng.randint(20, 180))
    big_paths = []
    for i in range(big_files):
        p = f"assets/blob{i}.bin"
        size = max(1, big_mib * 1024 * 1024 // max(1, big_files)) * (i + 1) * 2 // (big_files + 1)
        tree[p] = bytearray(rng.randbytes(size))
        big_paths.append(p)
    commit("Initial import", [put(p) for p in tree])

    paths = [p for p in tree if p not in big_paths]
    busy = paths[: max(50, len(paths) // 40)]  # the files most commits touch
    for i in range(1, commits):
        changes = []
        roll = rng.random()
        if roll < 0.04:  # a new file
            p = new_path()
            tree[p] = lines.some(rng.randint(10, 120))
            paths.append(p)
            changes.append(put(p))
            msg = f"Add {p.rsplit('/', 1)[1]}"
        elif roll < 0.05 and len(paths) > files:  # a file deleted (never below the starting count)
            p = paths.pop(rng.randrange(len(paths)))
            if p in busy:
                busy.remove(p)
            del tree[p]
            changes.append(b"D " + _quote(p).encode() + b"\n")
            msg = f"Remove {p.rsplit('/', 1)[1]}"
        elif roll < 0.065:  # a rename, sometimes with an edit
            j = rng.randrange(len(paths))
            old = paths[j]
            new = new_path(old.rsplit("/", 1)[0] if rng.random() < 0.5 else None)
            tree[new] = tree.pop(old)
            paths[j] = new
            if old in busy:
                busy[busy.index(old)] = new
            changes.append(b"R " + _quote(old).encode() + b" " + _quote(new).encode() + b"\n")
            if rng.random() < 0.5:
                tree[new][rng.randrange(len(tree[new]) or 1):0] = lines.some(rng.randint(1, 4))
                changes.append(put(new))
            msg = f"Rename {old.rsplit('/', 1)[1]} to {new.rsplit('/', 1)[1]}"
        elif roll < 0.067:  # a small folder moved
            src = rng.choice(folders)
            moved = [p for p in paths if p.startswith(src + "/")][:40]
            dst = src + "_" + rng.choice(SYLLABLES)
            for p in moved:
                q = dst + p[len(src):]
                tree[q] = tree.pop(p)
                paths[paths.index(p)] = q
                if p in busy:
                    busy[busy.index(p)] = q
                changes.append(b"R " + _quote(p).encode() + b" " + _quote(q).encode() + b"\n")
            folders.append(dst)
            msg = f"Move {src} to {dst}"
        else:
            touched = []
            for _ in range(rng.choice((1, 1, 1, 2, 2, 3, 4, 6))):
                p = rng.choice(busy) if rng.random() < 0.6 else rng.choice(paths)
                if p in touched:
                    continue
                touched.append(p)
                body = tree[p]
                for _ in range(rng.randint(1, 3)):
                    at = rng.randrange(len(body) + 1)
                    op = rng.random()
                    if op < 0.45 and body:  # lines changed
                        n = rng.randint(1, 6)
                        body[at:at + n] = lines.some(n)
                    elif op < 0.8:  # lines added
                        body[at:at] = lines.some(rng.randint(1, 15))
                    elif len(body) > 10:  # lines removed
                        del body[at:at + rng.randint(1, 8)]
                changes.append(put(p))
            msg = f"Change {', '.join(t.rsplit('/', 1)[1] for t in touched)}"
        if big_paths and i % max(1, commits // 12) == 0:  # a larger file changes in place
            p = rng.choice(big_paths)
            b = tree[p]
            at = rng.randrange(len(b))
            b[at:at + 64 * 1024] = rng.randbytes(min(64 * 1024, len(b) - at))
            changes.append(put(p))
        m = commit(msg + f"\n\nChange {i} of the history.\n", changes)
        if i % 1000 == 0:
            tagger = f"rel <rel@example.invalid> {when} +0000"
            out.write(f"tag v{i // 1000}.0\nfrom :{m}\ntagger {tagger}\n".encode())
            _write(out, f"Release {i // 1000}.0\n".encode())
        if i % 2500 == 0:
            out.write(f"reset refs/heads/release-{i // 2500}\nfrom :{m}\n\n".encode())
    return len(tree)


def generated_repo(commits=10000, files=5000, big_files=4, big_mib=48, seed=51, log=print):
    """The bare repository for these parameters: from the cache, or made now and cached."""
    params = _params(commits, files, big_files, big_mib, seed)
    key = hashlib.sha256(json.dumps(params, sort_keys=True).encode()).hexdigest()[:16]
    root = cache_root()
    repo = root / f"history-{commits}c-{files}f-{key}.git"
    if (repo / "marrowfen-bench.json").exists():
        return repo
    root.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix=repo.name + ".", dir=root))
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
    started = time.monotonic()
    try:
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(tmp)], check=True, env=env)
        imp = subprocess.Popen(["git", "fast-import", "--quiet"], cwd=tmp, env=env, stdin=subprocess.PIPE)
        with imp.stdin as pipe:
            out = _Buffered(pipe)
            n = _stream(out, commits, files, big_files, big_mib, seed)
            out.flush()
        if imp.wait() != 0:
            raise SystemExit("git fast-import failed")
        # fast-import's own deltas are poor (its pack is several times the size): packed afresh, as
        # a hosted repository that has seen `git gc` is.
        subprocess.run(["git", "repack", "-a", "-d", "-f", "-q"], cwd=tmp, check=True, env=env)
        (tmp / "marrowfen-bench.json").write_text(json.dumps(dict(params, files_at_head=n)) + "\n")
        try:
            tmp.rename(repo)
        except OSError:  # another run made it meanwhile
            shutil.rmtree(tmp, ignore_errors=True)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    log(f"made {repo} in {time.monotonic() - started:.0f} s")
    return repo


class _Buffered:
    """Writes to the pipe in large pieces: a write per line costs more than the import."""

    def __init__(self, pipe, size=1 << 20):
        self.pipe, self.parts, self.n, self.size = pipe, [], 0, size

    def write(self, b):
        self.parts.append(b)
        self.n += len(b)
        if self.n >= self.size:
            self.flush()

    def flush(self):
        if self.parts:
            self.pipe.write(b"".join(self.parts))
            self.parts, self.n = [], 0


if __name__ == "__main__":
    import argparse

    ap = argparse.ArgumentParser(description="Make (or find in the cache) the benchmarks' generated history.")
    ap.add_argument("--commits", type=int, default=10000)
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--big-files", type=int, default=4)
    ap.add_argument("--big-mib", type=int, default=48)
    ap.add_argument("--seed", type=int, default=51)
    a = ap.parse_args()
    print(generated_repo(a.commits, a.files, a.big_files, a.big_mib, a.seed))
