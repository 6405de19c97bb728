"""A small client of the Debug Adapter Protocol, enough to drive a debugger through a
session from a benchmark: messages framed by their Content-Length header over a TCP
connection, requests numbered in order, every response matched to its request by
`request_seq`, the events that arrive meanwhile kept in order for whoever waits for
them.  Every wait is bounded; a wait that runs out raises DapTimeout."""
import json
import socket
import time


class DapError(Exception):
    """The peer closed the connection, sent what is not a message, or refused a request."""


class DapTimeout(DapError):
    """A bounded wait ran out."""


class DapClient:
    def __init__(self, host, port, timeout=30.0):
        """Connects, retrying while the peer is not listening yet, for up to `timeout`
        seconds."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=1.0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise DapTimeout("no debug adapter listening on %s:%d" % (host, port))
                time.sleep(0.05)
        self.buffer = b""
        self.seq = 0
        self.responses = {}
        self.events = []

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the wire -------------------------------------------------------------------

    def send(self, command, arguments=None):
        """Sends a request; returns its sequence number."""
        self.seq += 1
        message = {"seq": self.seq, "type": "request", "command": command}
        if arguments is not None:
            message["arguments"] = arguments
        body = json.dumps(message).encode("utf-8")
        self.sock.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return self.seq

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise DapTimeout("no message in time")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise DapTimeout("no message in time") from None
        if not chunk:
            raise DapError("the debug adapter closed the connection")
        self.buffer += chunk

    def _read(self, deadline):
        """The next message, as a dict."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill(deadline)
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        length = None
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    length = None
        if length is None or length < 0:
            raise DapError("a message without a valid Content-Length: %r" % head[:200])
        self.buffer = rest
        while len(self.buffer) < length:
            self._fill(deadline)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        try:
            message = json.loads(body.decode("utf-8"))
        except ValueError as e:
            raise DapError("a message that is not JSON: %s" % e) from None
        if not isinstance(message, dict):
            raise DapError("a message that is not an object")
        return message

    def _pump(self, deadline):
        """Reads one message and files it: a response under its request's number, an
        event at the end of the kept events (a reverse request is kept as an event)."""
        message = self._read(deadline)
        if message.get("type") == "response":
            self.responses[message.get("request_seq")] = message
        else:
            self.events.append(message)

    # -- waiting --------------------------------------------------------------------

    def response(self, seq, timeout=30.0):
        """The response to request `seq`; DapError when it reports a failure."""
        deadline = time.monotonic() + timeout
        while seq not in self.responses:
            self._pump(deadline)
        message = self.responses.pop(seq)
        if not message.get("success", False):
            raise DapError("%s failed: %s" % (message.get("command"), message.get("message")))
        return message

    def request(self, command, arguments=None, timeout=30.0):
        return self.response(self.send(command, arguments), timeout)

    def event(self, names, timeout=30.0):
        """The first kept or arriving event whose name is in `names` (the events before
        it stay kept)."""
        if isinstance(names, str):
            names = (names,)
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for i in range(seen, len(self.events)):
                if self.events[i].get("type") == "event" and self.events[i].get("event") in names:
                    return self.events.pop(i)
            seen = len(self.events)
            self._pump(deadline)


def free_port():
    """A loopback port nobody listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def debugpy_session(python, program, args, breaks, step, env=None, cwd=None, timeout=600.0):
    """Runs `program` under `python -m debugpy`, listening on loopback and waiting for
    this client: breakpoints on the lines `breaks` of the program, each stop answered by
    "next" when `step` and the stop is not the end of a step, else by "continue".
    Returns (exit status, the program's output, its error output, the number of
    stops); the process and the
    adapter it starts (one process group) are ended however the session ends."""
    import os
    import signal
    import subprocess
    import tempfile
    port = free_port()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([python, "-m", "debugpy", "--listen", "127.0.0.1:%d" % port,
                                 "--wait-for-client", program] + list(args),
                                stdout=out, stderr=err, text=True, env=env, cwd=cwd,
                                start_new_session=True)
        try:
            with DapClient("127.0.0.1", port) as client:
                client.request("initialize", {"clientID": "zirk-bench", "adapterID": "python",
                                              "linesStartAt1": True, "columnsStartAt1": True,
                                              "pathFormat": "path"})
                # The adapter answers attach only once the configuration is done.
                attach = client.send("attach", {"justMyCode": True})
                client.event("initialized")
                client.request("setBreakpoints", {"source": {"path": program},
                                                  "breakpoints": [{"line": n} for n in breaks]})
                done = client.send("configurationDone")
                client.response(done)
                client.response(attach)
                stepping = False
                stops = 0
                while True:
                    event = client.event(("stopped", "terminated", "exited"), timeout)
                    if event["event"] != "stopped":
                        break
                    stops += 1
                    thread = event.get("body", {}).get("threadId")
                    stepping = step and not stepping
                    client.send("next" if stepping else "continue", {"threadId": thread})
            proc.wait(timeout=timeout)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), stops
