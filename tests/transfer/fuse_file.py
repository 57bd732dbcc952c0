"""A FUSE file system of one file, spoken to /dev/fuse directly (no library):
its size says `size` bytes, and it is opened with direct I/O, so that a read
gives every byte of `data`, past that size too. Root only.

    with FuseFile(folder, data, size) as path:   # path: the file, mounted
        ...
"""

import ctypes
import errno
import os
import struct
import threading

import harness

IN_HEADER = struct.Struct("<IIQQIIII")      # len, opcode, unique, nodeid, uid, gid, pid, pad
OUT_HEADER = struct.Struct("<IiQ")          # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")   # ino size blocks a/m/ctime, nsecs, mode ... flags
LOOKUP, FORGET, GETATTR, OPEN, READ, RELEASE, FLUSH, INIT, BATCH_FORGET = 1, 2, 3, 14, 15, 18, 25, 26, 42
ROOT, FILE = 1, 2
FOPEN_DIRECT_IO = 1
NAME = b"file"


class FuseFile:
    def __init__(self, folder, data, size):
        harness.need_root("mounting a FUSE file system")
        if not os.path.exists("/dev/fuse"):
            raise harness.Skip("no /dev/fuse here")
        self.mount_point = os.path.join(folder, "fuse")
        self.data, self.size = data, size
        self.fd = None

    def attr(self, node):
        if node == ROOT:
            return ATTR.pack(ROOT, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
        return ATTR.pack(FILE, self.size, 0, 0, 0, 0, 0, 0, 0, 0o100644, 1, 0, 0, 0, 4096, 0)

    def reply(self, unique, error=0, body=b""):
        os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)

    def serve(self):
        while True:
            try:
                request = os.read(self.fd, (1 << 20) + 4096)
            except OSError:
                return  # unmounted
            length, opcode, unique, node = IN_HEADER.unpack_from(request)[:4]
            body = request[IN_HEADER.size:length]
            if opcode in (FORGET, BATCH_FORGET):
                continue
            if opcode == INIT:
                major, minor, readahead, flags = struct.unpack_from("<IIII", body)
                self.reply(unique, body=struct.pack("<IIIIHHIIHHII24x", 7, min(minor, 31),
                                                    readahead, 0, 16, 12, 1 << 20, 1, 256, 0, 0, 0))
            elif opcode == LOOKUP and node == ROOT and body.rstrip(b"\0") == NAME:
                self.reply(unique, body=struct.pack("<QQQQII", FILE, 0, 0, 0, 0, 0) + self.attr(FILE))
            elif opcode == LOOKUP:
                self.reply(unique, errno.ENOENT)
            elif opcode == GETATTR:
                self.reply(unique, body=struct.pack("<QII", 0, 0, 0) + self.attr(node))
            elif opcode == OPEN:
                self.reply(unique, body=struct.pack("<QIi", 0, FOPEN_DIRECT_IO, 0))
            elif opcode == READ:
                _, offset, size = struct.unpack_from("<QQI", body)
                self.reply(unique, body=self.data[offset:offset + size])
            elif opcode in (RELEASE, FLUSH):
                self.reply(unique)
            else:
                self.reply(unique, errno.ENOSYS)

    def __enter__(self):
        os.mkdir(self.mount_point)
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        libc = ctypes.CDLL(None, use_errno=True)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0" % self.fd
        if libc.mount(b"carvex-test", self.mount_point.encode(), b"fuse", 0, options.encode()) != 0:
            os.close(self.fd)
            os.rmdir(self.mount_point)
            raise harness.Skip("mount of a FUSE file system failed: %s" % os.strerror(ctypes.get_errno()))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return os.path.join(self.mount_point, NAME.decode())

    def __exit__(self, *exc):
        ctypes.CDLL(None).umount2(self.mount_point.encode(), 2)  # MNT_DETACH
        os.close(self.fd)
        self.thread.join(10)
        os.rmdir(self.mount_point)
