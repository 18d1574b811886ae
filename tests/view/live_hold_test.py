#!/usr/bin/env python3
"""A live view held up (its server stopped for longer than a page may go unseen) keeps a stream
whose token came back during the hold: the token waits in the kernel's queue, and the view takes
it before it judges the stream. A token that comes back after a short hold is answered too.

Usage: live_hold_test.py FELSSERVER HOST PORT
"""
import os
import signal
import socket
import subprocess
import sys
import time

WAIT_S = 20  # bound on every wait for something that must happen


def request(host, port, path):
    s = socket.create_connection((host, port), timeout=WAIT_S)
    s.sendall(f'GET {path} HTTP/1.1\r\nHost: x\r\n\r\n'.encode())
    return s


def status_line(s):
    data = b''
    while b'\r\n' not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.split(b'\r\n')[0].decode(errors='replace')


class Stream:
    def __init__(self, host, port):
        self.sock = request(host, port, '/frames')
        self.buf = b''

    def next_token(self):
        while True:
            while b'\n\n' in self.buf:
                event, self.buf = self.buf.split(b'\n\n', 1)
                if event.startswith(b'event: seen'):
                    return event.split(b'data: ', 1)[1].decode().strip()
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError('the stream ended')
            self.buf += chunk


def held_token(server, host, port, hold_s):
    """The status of a token sent back 0.2 s into a hold of hold_s seconds."""
    stream = Stream(host, port)
    first, second = stream.next_token(), stream.next_token()
    before = status_line(request(host, port, '/seen?' + first))
    if not before.endswith('204 No Content'):
        raise RuntimeError(f'a token before the hold: {before}')
    server.send_signal(signal.SIGSTOP)
    try:
        time.sleep(0.2)
        pending = request(host, port, '/seen?' + second)  # queued while the server is held
        time.sleep(hold_s - 0.2)
    finally:
        server.send_signal(signal.SIGCONT)
    answer = status_line(pending)
    stream.sock.close()
    return answer


def main():
    felsserver, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = subprocess.Popen(
        [felsserver, '--bind', host, '--baseline', '--frames', '100000', '--fps',
         '--view', f'{host}:{port}'],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    failures = 0
    try:
        said = b''
        deadline = time.monotonic() + WAIT_S
        while f'{host}:{port}'.encode() not in said:
            if time.monotonic() > deadline or server.poll() is not None:
                print('FAIL: the live view did not start:', said.decode(errors='replace'))
                return 1
            said += os.read(server.stderr.fileno(), 4096)
        # Shorter and longer than the 2 s a page may go unseen.
        for hold_s in (1.0, 3.0):
            answer = held_token(server, host, port, hold_s)
            ok = answer.endswith('204 No Content')
            print(f'{"ok" if ok else "FAIL"}: a token sent during a hold of {hold_s} s: {answer}')
            failures += not ok
    finally:
        server.terminate()
        try:
            server.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
