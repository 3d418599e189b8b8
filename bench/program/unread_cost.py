#!/usr/bin/env python3
# What the unread marks cost the whole program: its CPU time (user + system, from
# wait4) over a run on a tree of 20 contacts of 10,000 messages each, on a
# pseudo-terminal: started and quit after 1.5 s of wall time, and the same with 20
# live updates, each another program's append of one message (in the written form)
# to an unselected contact's conversation, 0.3 s apart. Two builds run in turn,
# ROUNDS times (default 3); prints the medians and the ratios of the second to the
# first (the updates' cost less the start's).
#
#   unread_cost.py BASE_BINARY BINARY
import base64, os, pty, select, shutil, sys, time, resource, statistics

CONTACTS, MESSAGES = 20, 10000
def msg(i, name):
    mine = i % 2 == 1
    body = base64.b64encode(f"m{i} the quick brown fox jumps over the lazy dog\n".encode()).decode()
    return ('        {\n            "id": "%d",\n            "sender": "%s",\n            "receiver": "%s",\n'
            '            "content": "%s",\n            "timestamp": "2024-11-05T18:42:07Z"\n        }') % (
        i + 1, "You" if mine else name, name if mine else "You", body)
def conv(name, n):
    return '{\n    "messages": [\n' + ",\n".join(msg(i, name) for i in range(n)) + "\n    ]\n}"

def tree(root):
    if os.path.exists(root): shutil.rmtree(root)
    users = os.path.join(root, "configs/servers/default/users")
    for c in range(CONTACTS):
        d = os.path.join(users, "c%02d" % c); os.makedirs(d)
        with open(os.path.join(d, "messages.json"), "w") as f: f.write(conv("c%02d" % c, MESSAGES))
    return users

def drain(fd, secs):
    end = time.time() + secs
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], max(0, end - time.time()))
        if r:
            try: os.read(fd, 65536)
            except OSError: return

def run(binary, root, updates):
    users = tree(root)
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execv(binary, [binary, "-C", root, "--graphics", "none"])
    drain(fd, 1.5)
    # a live update: another program appends one message to an unselected contact
    for u in range(updates):
        name = "c%02d" % (1 + u % (CONTACTS - 1))
        path = os.path.join(users, name, "messages.json")
        with open(path) as f: text = f.read()
        n = text.count('"id"')
        text = text[: text.rindex("\n    ]")] + ",\n" + msg(n, name) + "\n    ]\n}"
        with open(path + ".tmp", "w") as f: f.write(text)
        os.rename(path + ".tmp", path)
        drain(fd, 0.3)
    os.write(fd, b"\x11")
    drain(fd, 0.5)
    _, status, ru = os.wait4(pid, 0)
    return (ru.ru_utime + ru.ru_stime) * 1000

base, new = sys.argv[1], sys.argv[2]
TREE = os.path.join(os.environ.get("TMPDIR", "/tmp"), "unread_cost_tree")
rounds = int(os.environ.get("ROUNDS", "3"))
res = {k: [] for k in ("base0", "new0", "base20", "new20")}
for r in range(rounds):
    for label, b in (("base", base), ("new", new)):
        res[label + "0"].append(run(b, TREE, 0))
        res[label + "20"].append(run(b, TREE, 20))
for k, v in res.items(): print(k, "median ms", round(statistics.median(v), 1), [round(x) for x in v])
b0, n0 = statistics.median(res["base0"]), statistics.median(res["new0"])
b20, n20 = statistics.median(res["base20"]), statistics.median(res["new20"])
print("start new/base %.2f; 20 live updates (less start) new/base %.2f" % (n0 / b0, (n20 - n0) / max(1e-9, b20 - b0)))
