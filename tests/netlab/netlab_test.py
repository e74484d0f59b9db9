#!/usr/bin/python3
"""The lab's clean-up, as root: a lab whose owner is killed goes with every process in it, and
what a lab left behind without its janitor is removed by the next lab's start."""

import os
import signal
import subprocess
import sys
import time
import unittest

NETLAB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netlab.py")


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def eventually(test, seconds=15):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class CleanUp(unittest.TestCase):
    def test_a_killed_owner_takes_its_lab_and_what_runs_in_it(self):
        owner = subprocess.Popen([sys.executable, NETLAB, "run", "--", "sleep", "600"])
        mine = {f"pxlab-{owner.pid}-c", f"pxlab-{owner.pid}-s"}
        self.assertTrue(eventually(lambda: mine <= namespaces()), "the lab never came up")
        self.assertTrue(eventually(lambda: subprocess.run(["ip", "netns", "pids", f"pxlab-{owner.pid}-c"],
                                                          stdout=subprocess.PIPE, text=True).stdout.strip() != ""))
        inside = subprocess.run(["ip", "netns", "pids", f"pxlab-{owner.pid}-s"], stdout=subprocess.PIPE,
                                text=True).stdout.split() + \
            subprocess.run(["ip", "netns", "pids", f"pxlab-{owner.pid}-c"], stdout=subprocess.PIPE,
                           text=True).stdout.split()
        owner.send_signal(signal.SIGKILL)
        owner.wait()
        self.assertTrue(eventually(lambda: not (mine & namespaces())), "the namespaces outlived their owner")
        for name in mine:
            self.assertTrue(eventually(lambda: not os.path.exists(f"/etc/netns/{name}")),
                            f"/etc/netns/{name} outlived its lab")
        for pid in inside:
            self.assertTrue(eventually(lambda: not os.path.exists(f"/proc/{pid}") or
                                       open(f"/proc/{pid}/stat").read().split()[2] == "Z"),
                            f"process {pid} of the lab outlived it")

    def test_a_start_removes_what_a_dead_lab_left(self):
        # A pid that no process has: beyond the kernel's pid limit.
        with open("/proc/sys/kernel/pid_max") as f:
            dead = int(f.read()) + 1
        left = f"pxlab-{dead}-c"
        subprocess.run(["ip", "netns", "add", left], check=True)
        os.makedirs(f"/etc/netns/{left}", exist_ok=True)
        try:
            done = subprocess.run([sys.executable, NETLAB, "run", "--", "true"])
            self.assertEqual(done.returncode, 0)
            self.assertNotIn(left, namespaces())
            self.assertFalse(os.path.exists(f"/etc/netns/{left}"))
        finally:
            subprocess.run(["ip", "netns", "del", left], stderr=subprocess.DEVNULL)
            subprocess.run(["rm", "-rf", f"/etc/netns/{left}"])


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("the lab's tests make network namespaces: run them as root (CI does)")
    unittest.main()
