"""FUSE mounts for the Python tests: a file system server of bench/fuse run in the foreground
over a backing folder, mounted on a fresh folder, and taken down again.

    with FuseServer(LATENCYFS, backing, mnt, ["-o", "ro,max_threads=64"],
                    env={"LATENCYFS_HANG": "stuck"}):
        ...

or start() in setUpClass and stop() in tearDownClass. Needs root and /dev/fuse.
"""
import os
import subprocess
import time


class FuseServer:
    def __init__(self, program, backing, mnt, options=(), env=None):
        self.program = program
        self.backing = backing
        self.mnt = mnt
        self.options = list(options)
        self.env = dict(os.environ, **(env or {}))
        self.server = None

    def start(self):
        """Starts the server and waits until the mount is there (its folder on a device of its
        own); raises RuntimeError where the server ends or the mount does not come."""
        os.makedirs(self.mnt, exist_ok=True)
        before = os.stat(self.mnt).st_dev
        # In the foreground, so that killing the server ends every request it holds.
        self.server = subprocess.Popen([self.program, self.backing, self.mnt, "-f"] +
                                       self.options, env=self.env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.stat(self.mnt).st_dev != before:
                return self
            if self.server.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("%s did not mount on %s" % (os.path.basename(self.program), self.mnt))

    def stop(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait()
            self.server = None
        subprocess.run(["umount", "-l", self.mnt], capture_output=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
