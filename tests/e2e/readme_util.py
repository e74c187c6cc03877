"""The README's runnable blocks: found by their marker, given free ports in place of the ones they name."""
import re
from pathlib import Path

from ports import free_port, free_port_pair

ROOT = Path(__file__).resolve().parents[2]


def readme_block(marker):
    """The sh block that follows `<!-- marker -->` in the README."""
    text = (ROOT / "README.md").read_text()
    m = re.search(rf"<!-- {re.escape(marker)} -->\n```sh\n(.*?)\n```", text, re.S)
    assert m, f"README has no {marker} block"
    return m.group(1)


def with_free_ports(text, ports):
    """`text` with each port of `ports` ({port: "p2p" | "api"}) replaced by a free one; a p2p port's
    next one (the git port) is free too, and no two replacements meet."""
    taken = set()
    for port, kind in ports.items():
        while True:
            new = free_port_pair() if kind == "p2p" else free_port()
            if not {new, new + 1} & taken:
                break
        taken |= {new, new + 1}
        text = re.sub(rf"\b{port}\b", str(new), text)
    return text
