"""docs/architecture.md names only what exists: every file and folder it writes in backticks is in
the tree, and every `name()` is found in the source, in one of the files named on the same line
when the line names any."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "architecture.md"

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".py", ".cmake", ".sh", ".md", ".txt", ".mjs", ".js"}
CODE_SUFFIXES = {".cpp", ".hpp", ".h"}
SKIP_DIRS = {"build", "node_modules", ".git", "docs"}

SPAN = re.compile(r"`([^`\n]+)`")
FUNCTION = re.compile(r"^(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\(\)$")
TYPE = re.compile(r"^([A-Z][a-z]\w*)(?:<\w+>)?$")  # `AppState`, `Part<T>`


def search_roots(root):
    """Where a path written in the document may start: the tree, the daemon's sources, and every
    library's include folder."""
    return [root, root / "mw-daemon" / "src", *sorted(p for p in root.glob("*/include") if p.is_dir())]


def resolve(root, text):
    """The file or folder a backticked path names, or None. `{a,b}` lists folders."""
    if m := re.fullmatch(r"(.*)\{([^}]*)\}(.*)", text):
        found = [resolve(root, m.group(1) + part + m.group(3)) for part in m.group(2).split(",")]
        return found[0] if all(found) else None
    for base in search_roots(root):
        candidate = base / text.rstrip("/")
        if candidate.exists() and (not text.endswith("/") or candidate.is_dir()):
            return candidate
    return None


def is_path(text):
    """A backticked text that names a file or folder of the tree (not a route, URL or data file)."""
    if " " in text or text.startswith(("/", "http:", "https:")) or "://" in text:
        return False
    if text.endswith("/"):
        return True
    suffix = Path(text).suffix
    return suffix in CODE_SUFFIXES or (suffix in SOURCE_SUFFIXES and "/" in text)


def code_files(root):
    """The sources a function may be defined in: C++ and the CMake files (`mw_module()`)."""
    for p in root.rglob("*"):
        if SKIP_DIRS.intersection(p.relative_to(root).parts) or not p.is_file():
            continue
        if p.suffix in CODE_SUFFIXES or p.suffix == ".cmake" or p.name == "CMakeLists.txt":
            yield p


def problems(text, root):
    """What the document names that is not in the tree under `root`, one line each."""
    corpus = None
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        spans = SPAN.findall(line)
        files = []
        for s in spans:
            if is_path(s):
                found = resolve(root, s)
                if found is None:
                    out.append(f"line {number}: no file or folder {s}")
                elif found.is_file():
                    files.append(found)
        for s in spans:
            if m := TYPE.match(s):
                if corpus is None:
                    corpus = [f.read_text(errors="replace") for f in code_files(root)]
                word = re.compile(r"\b(?:class|struct|enum class|enum|using)\s+" + re.escape(m.group(1)) + r"\b")
                if not any(word.search(c) for c in corpus):
                    out.append(f"line {number}: no type {s}")
                continue
            m = FUNCTION.match(s)
            if not m:
                continue
            name = m.group(1)
            # In a named file the name may stand as a call, a definition or a handler in a table.
            word = re.compile(r"\b" + re.escape(name) + r"\s*[(<,]")
            call = re.compile(r"\b" + re.escape(name) + r"\s*[(<]")
            here = [f for f in files if f.suffix in CODE_SUFFIXES]
            # A file's header or source counts as the file.
            here += [f.with_suffix(x) for f in list(here) for x in (".hpp", ".cpp") if f.with_suffix(x).exists()]
            if here:
                if not any(word.search(f.read_text(errors="replace")) for f in here):
                    out.append(f"line {number}: {s} is not in {', '.join(str(f.relative_to(root)) for f in files)}")
                continue
            if corpus is None:
                corpus = [f.read_text(errors="replace") for f in code_files(root)]
            if not any(call.search(c) for c in corpus):
                out.append(f"line {number}: {s} is nowhere in the source")
    return out


def test_document_names_only_what_exists():
    assert DOC.is_file(), f"{DOC} is missing"
    found = problems(DOC.read_text(), ROOT)
    assert not found, "\n".join(found)


def test_readme_layout_links_the_document():
    readme = (ROOT / "README.md").read_text()
    layout = readme.split("## Layout", 1)[1].split("\n## ", 1)[0]
    assert "docs/architecture.md" in layout


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "mw-daemon" / "src" / "routes").mkdir(parents=True)
    (tmp_path / "mw-daemon" / "src" / "routes" / "push.cpp").write_text("Task<Response> forward_push(Request& r) {}\n")
    (tmp_path / "mw-jobs" / "include" / "mw_jobs").mkdir(parents=True)
    (tmp_path / "mw-jobs" / "include" / "mw_jobs" / "decide.hpp").write_text(
        "struct Facts {};\nOutcome decide_result(const Facts& f);\n")
    return tmp_path


@pytest.mark.parametrize(
    "line, wrong",
    [
        ("`routes/push.cpp`: `forward_push()`", 0),
        ("`mw-daemon/src/routes/push.cpp` and `routes/`", 0),
        ("`mw_jobs/decide.hpp`: `decide_result()`, `forward_push()`", 1),
        ("`Router::forward_push()` somewhere", 0),
        ("`routes/pull.cpp`", 1),
        ("`fetch/`", 1),
        ("`routes/push.cpp`: `apply_push()`", 1),
        ("`routes/push.cpp`: `decide_result()` is in another file", 1),
        ("`no_such_function()`", 1),
        ("`mw_jobs/decide.hpp`, `routes/push.cpp`: `decide_result()`, `forward_push()`", 0),
        ("`Facts` and `Facts<T>`", 0),
        ("`Outcome` is used, never declared", 1),
    ],
)
def test_checker_finds_what_is_missing(tree, line, wrong):
    assert len(problems(line, tree)) == wrong, problems(line, tree)
