"""A daemon announces the blobs stored in its data folder when it starts."""
from blobs_util import put_blob
from conftest import Node
from node_util import NodeDaemon


def test_start_up_announces_stored_blobs(tmp_path):
    node = Node(tmp_path / "a")
    data = node.root / "data"
    put_blob(data, b"hello")
    put_blob(data, bytes(range(256)) * 1200)  # two pieces
    put_blob(data, b"no metadata", with_meta=False)
    # Names that are no blob are not counted.
    (data / "blobs" / "stray.txt").write_text("x")
    (data / "blobs" / "ab" / "cd").mkdir(parents=True)
    (data / "blobs" / "ab" / "cd" / ("g" * 64)).write_text("x")
    d = NodeDaemon(node)
    try:
        d.wait_log("Announced 3 blobs on the network")
        assert "Failed to announce blob" not in d.log()
    finally:
        d.stop()


def test_empty_store_announces_nothing(tmp_path):
    d = NodeDaemon(Node(tmp_path / "e"))
    try:
        d.wait_log("DHT node started")
        assert "blobs on the network" not in d.log()
    finally:
        d.stop()
