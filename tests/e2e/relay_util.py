"""A loopback TCP relay that counts what the far side sends back."""
import socket
import threading


class CountingRelay:
    """Passes TCP connections on to `port`, counting the bytes that come back."""

    def __init__(self, port, host="127.0.0.1"):
        self.upstream = port
        self.received = 0
        self.lock = threading.Lock()
        self.sock = socket.create_server((host, 0))
        self.port = self.sock.getsockname()[1]
        self.live = []
        self.url = f"http://{host}:{self.port}"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(("127.0.0.1", self.upstream))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.live += [client, up]
            threading.Thread(target=self.pump, args=(client, up, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(up, client, True), daemon=True).start()

    def pump(self, src, dst, count):
        try:
            while data := src.recv(65536):
                if count:
                    with self.lock:
                        self.received += len(data)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def take(self):
        with self.lock:
            n, self.received = self.received, 0
        return n

    def close(self):
        """Stops listening and cuts the connections under way: nothing answers here any more."""
        self.sock.close()
        with self.lock:
            live, self.live = self.live, []
        for s in live:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
