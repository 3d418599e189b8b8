#!/usr/bin/env python3
"""Resident memory of the whole program, idle after every contact was shown once
(so every avatar the screens need is in its cache).

Runs CHAT on a scratch copy of the demo tree (or on a tree of N contacts whose
avatars are the demo's pictures, with --contacts N), with its controlling
terminal on one pseudo-terminal and standard output on another that reports
80 x 24 cells of 10 x 20 pixels, as the tests do. It presses Ctrl+J once per
contact, waiting for each sidebar redraw, then reads VmRSS and VmHWM from /proc.

Usage: bench/tui/idle_rss.py CHAT_BINARY [--contacts N]
"""
import fcntl
import json
import os
import pty
import select
import shutil
import struct
import sys
import tempfile
import termios
import threading
import time
import base64

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_tree(where, contacts):
    shutil.copytree(os.path.join(ROOT, "demo", "configs"), os.path.join(where, "configs"))
    users = os.path.join(where, "configs", "servers", "default", "users")
    if contacts is None:
        return len(os.listdir(users))
    icons = [os.path.join(users, n, "icon.png") for n in sorted(os.listdir(users))]
    pictures = [open(p, "rb").read() for p in icons]
    shutil.rmtree(users)
    for i in range(contacts):
        d = os.path.join(users, "c%04d" % i)
        os.makedirs(d)
        with open(os.path.join(d, "icon.png"), "wb") as f:
            f.write(pictures[i % len(pictures)])
        msgs = [{"id": str(k + 1), "sender": ("You" if k % 2 else "c%04d" % i),
                 "receiver": ("c%04d" % i if k % 2 else "You"),
                 "content": base64.b64encode(b"message %d\n" % k).decode(),
                 "timestamp": "2024-11-05T18:42:07Z"} for k in range(6)]
        with open(os.path.join(d, "messages.json"), "w") as f:
            json.dump({"messages": msgs}, f, indent=4)
    return contacts


def main():
    binary = os.path.abspath(sys.argv[1])
    contacts = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--contacts" else None
    work = tempfile.mkdtemp(prefix="chat-rss.")
    try:
        n = make_tree(work, contacts)
        time.sleep(0.3)  # past the cache's racy margin, as a user's files are
        ctl_master, ctl_slave = pty.openpty()
        out_master, out_slave = pty.openpty()
        size = struct.pack("HHHH", 24, 80, 800, 480)
        for fd in (ctl_slave, out_slave):
            fcntl.ioctl(fd, termios.TIOCSWINSZ, size)
        pid = os.fork()
        if pid == 0:
            os.setsid()
            fcntl.ioctl(ctl_slave, termios.TIOCSCTTY, 0)
            os.dup2(ctl_slave, 0)
            os.dup2(out_slave, 1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            os.chdir(work)
            os.environ["TERM"] = "xterm-256color"
            os.execv(binary, [binary])
        os.close(ctl_slave)
        os.close(out_slave)
        seen = {"deletes": 0}
        first = bytearray()
        lock = threading.Condition()
        stop = False

        def drain():
            tail = b""
            while not stop:
                r, _, _ = select.select([ctl_master, out_master], [], [], 0.1)
                for fd in r:
                    try:
                        data = os.read(fd, 1 << 16)
                    except OSError:
                        return
                    if fd == out_master:
                        if len(first) < 200:
                            first.extend(data)
                        text = tail + data
                        with lock:
                            seen["deletes"] += text.count(b"\x1b_Ga=d,d=x,x=2\x1b\\") + \
                                text.count(b"\x1b_Ga=d,x=2,d=x\x1b\\")
                            lock.notify_all()
                        tail = text[-16:]
                        # the tail is only for split commands: count each once
                        tail = b"" if tail.endswith(b"\x1b\\") else tail

        t = threading.Thread(target=drain, daemon=True)
        t.start()

        def wait_deletes(k):
            deadline = time.time() + 60
            with lock:
                while seen["deletes"] < k and time.time() < deadline:
                    lock.wait(0.5)
            return seen["deletes"] >= k

        if not wait_deletes(1):
            print("the program never drew its sidebar; its output began %r" % first[:200], file=sys.stderr)
            return 1
        for i in range(n):
            os.write(ctl_master, b"\x0a")
            if not wait_deletes(i + 2):
                print("no redraw after Ctrl+J", file=sys.stderr)
                return 1
        time.sleep(0.5)  # idle
        status = open("/proc/%d/status" % pid).read()
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        print("contacts %d: VmRSS %s, VmHWM %s, threads %s" % (
            n, fields["VmRSS"].strip(), fields["VmHWM"].strip(), fields["Threads"].strip()))
        os.write(ctl_master, b"\x11")
        os.waitpid(pid, 0)
        stop = True
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
