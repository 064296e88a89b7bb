"""Running the agent as a real process: start, wait for its log lines, talk to
its local HTTP interface, stop it with signals."""
import http.client
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

STARTED = "marrowfin has started successfully (version 8.1.1 build afdcef4b)"
FATAL = "Failed to start marrowfin, the process will be terminated: "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def local_conf(root, text):
    """Writes <root>/local/marrowfin.conf (root is the installation or app directory)."""
    path = Path(root) / "local/marrowfin.conf"
    path.parent.mkdir(exist_ok=True)
    path.write_text("[marrowfin]\n" + text)
    return path


class Agent:
    """One agent process; its stdout and stderr go to files beside it."""

    def __init__(self, exe, *args, cwd=None, stdin=None, env=None, preexec_fn=None):
        self.exe = Path(exe)
        cwd = Path(cwd or self.exe.parent)
        self.out_path = cwd / f"agent-{time.monotonic_ns()}.out"
        self.err_path = self.out_path.with_suffix(".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([str(exe), *args], cwd=cwd, stdout=out, stderr=err,
                                         stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                         env=env, preexec_fn=preexec_fn)
        if stdin is not None:
            self.proc.stdin.write(stdin.encode())
            self.proc.stdin.close()

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        return self.out_path.read_text(errors="replace") + self.err_path.read_text(errors="replace")

    def wait_for(self, text, timeout=60):
        """Waits until `text` shows in the output; fails when the process ends first."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.output():
                return
            if self.proc.poll() is not None:
                if text in self.output():
                    return
                raise AssertionError(f"agent ended with {self.proc.returncode} before {text!r}:\n{self.output()}")
            time.sleep(0.05)
        raise AssertionError(f"no {text!r} after {timeout} s:\n{self.output()}")

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"agent did not end within {timeout} s after {sig!r}:\n{self.output()}")

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_agent(exe, port, *args, **kwargs):
    """Starts an agent on `port` and waits until its web interface listens."""
    agent = Agent(exe, "--port", str(port), *args, **kwargs)
    try:
        agent.wait_for(f"web interface listening on port {port}")
    except BaseException:
        agent.kill()
        raise
    return agent


def request(port, method, path, body=None, headers=None, host="127.0.0.1"):
    """One HTTP request; returns (status, headers as a dict of lists, body)."""
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        found = {}
        for name, value in resp.getheaders():
            found.setdefault(name.lower(), []).append(value)
        return resp.status, found, resp.read().decode(errors="replace")
    finally:
        conn.close()


def listening_addresses(port):
    """Local addresses with a TCP socket listening on `port` (from /proc/net)."""
    found = set()
    for table, family in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 6)):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            address, hex_port = fields[1].split(":")
            if fields[3] != "0A" or int(hex_port, 16) != port:
                continue
            if family == 4:
                found.add(socket.inet_ntop(socket.AF_INET, bytes.fromhex(address)[::-1]))
            else:
                raw = bytes.fromhex(address)
                found.add(socket.inet_ntop(socket.AF_INET6, b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))))
    return found


def processes_of(exe):
    """Process ids whose executable is `exe`."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") == str(exe):
                pids.append(int(entry.name))
        except OSError:
            pass
    return pids


def wait_gone(pid, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            return True
        if state == "Z":
            return True
        time.sleep(0.05)
    return False


RECORDER_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* Stand-in for marrowfin-rhel6: records how it was started. */
int main(int argc, char** argv) {
    int fd_open = 0;
    for (int fd = 3; fd < 1024; ++fd) if (fcntl_check(fd)) fd_open = fd;
    const char* path = getenv("MF_RECORD");
    FILE* f = fopen(path, "w");
    if (!f) return 3;
    fprintf(f, "pid=%d\n", (int)getpid());
    for (int i = 0; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
    fprintf(f, "highest_fd=%d\n", fd_open);
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, stdin);
    buf[n] = 0;
    fprintf(f, "stdin=%s\n", buf);
    fclose(f);
    if (argc == 2 && strcmp(argv[1], "--iflist") == 0) printf("<Sniffer>\n<Note>from marrowfin-rhel6</Note>\n</Sniffer>\n");
    return 0;
}
"""

RECORDER_PRELUDE = r"""
#include <fcntl.h>
static int fcntl_check(int fd) { return fcntl(fd, F_GETFD) != -1; }
"""


def install_recorder(bin_dir, work_dir):
    """Replaces bin/marrowfin-rhel6 by a program that records its arguments."""
    source = Path(work_dir) / "recorder.c"
    source.write_text(RECORDER_PRELUDE + RECORDER_C)
    target = Path(bin_dir) / "marrowfin-rhel6"
    target.unlink()
    subprocess.run(["cc", "-O0", "-o", str(target), str(source)], check=True)
    return target


def read_record(path):
    record = {"arg": []}
    for line in Path(path).read_text().split("\n"):
        key, _, value = line.partition("=")
        if key == "arg":
            record["arg"].append(value)
        elif key:
            record[key] = value
    return record


def admin_token(root):
    """The administration token the agent created in <root>/local."""
    return (Path(root) / "local/admintoken").read_text().strip()


def login(root, port):
    """Logs in with the administration token; returns the session id."""
    status, headers, body = request(port, "POST", "/login",
                                    headers={"Authorization": f"Bearer {admin_token(root)}"})
    assert status == 204, body
    cookie = headers["set-cookie"][0]
    return cookie.split('"')[1]


# An input module needs the configuration application's location; nothing
# listens on port 9, so its pings fail and it runs without streams.
APP_PARAM = '<param name="ondrell_app_location">http://127.0.0.1:9</param>'


def is_event_stream(text):
    """stdout of an input module: one <stream> element holding only <event> elements."""
    import xml.etree.ElementTree as ET
    if not (text.startswith("<stream>\n") and text.endswith("</stream>\n")):
        return False
    return all(child.tag == "event" for child in ET.fromstring(text))


def serve(handler):
    """A threaded HTTP server on a free loopback port, serving `handler`: (server, port)."""
    from http.server import ThreadingHTTPServer
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def stop(server):
    server.shutdown()
    server.server_close()


class PingApp:
    """A configuration application that answers every GET with an up-to-date ping."""

    def __init__(self):
        from http.server import BaseHTTPRequestHandler

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                data = b'{"dateLastUpdated": "1"}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server, self.port = serve(Handler)

    def close(self):
        stop(self.server)
