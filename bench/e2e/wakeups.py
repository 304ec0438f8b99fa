#!/usr/bin/env python3
# The wake-ups in an `strace -f -tt` log of the daemon (tunnel.sh's IDLE_TRACE): each return
# of a thread from a wait that found work (epoll_wait or poll without a time limit, a futex
# wait, a restarted wait), with the time of its first call after the wait and the calls it
# made (with their descriptors) until it waited again. Usage: wakeups.py LOG
import re
import sys


def parse(path):
    calls = {}  # thread id -> [(time, name, text)]
    started = {}
    for line in open(path, errors="replace"):
        m = re.match(r"(\d+)\s+(\S+)\s+(.*)", line.rstrip())
        if not m:
            continue
        tid, ts, rest = m.groups()
        if rest.endswith("<unfinished ...>"):
            n = re.match(r"(\w+)\(", rest)
            started[tid] = rest
            continue
        r = re.match(r"<\.\.\. (\w+) resumed>(.*)", rest)
        if r:
            calls.setdefault(tid, []).append((ts, r.group(1), started.pop(tid, "") + r.group(2)))
            continue
        n = re.match(r"(\w+)\(", rest)
        if n:
            calls.setdefault(tid, []).append((ts, n.group(1), rest))
    return calls


def is_wait(name, text):
    if name == "epoll_wait" and re.search(r", -1\)\s*=", text):
        return True
    if name == "poll" and re.search(r", -1\)?\s*=", text):
        return True
    if name == "futex" and "FUTEX_WAIT" in text:
        return True
    return name == "restart_syscall"


def main():
    wakes = []
    for tid, cs in parse(sys.argv[1]).items():
        for i, (ts, name, text) in enumerate(cs):
            if not is_wait(name, text) or i == len(cs) - 1:
                continue
            res = text.rsplit("=", 1)[-1].strip()
            if res.startswith("0") or "ETIMEDOUT" in res:
                continue
            act, at = [], None
            for ts2, n2, t2 in cs[i + 1:]:
                if is_wait(n2, t2):
                    break
                if n2 == "epoll_wait":  # the loop's non-blocking polls
                    continue
                at = at or ts2
                fd = re.match(r"\w+\((\d+)", t2)
                act.append(n2 + ("(%s)" % fd.group(1) if fd else ""))
            wakes.append((at or ts, tid, " ".join(act) or "-"))
    for w in sorted(wakes):
        print(*w)
    print(len(wakes), "wake-ups")


main()
