#!/usr/bin/python3
"""Live viewers of Quillmere's web view for bench/app/webview.sh (raw sockets, one thread).

  webview_viewers.py hold  WEB_PORT TOKEN COUNT STUCK   holds COUNT stream viewers, STUCK of them
                                                        never reading, until SIGTERM; then prints
                                                        "events <total read by the readers>"
  webview_viewers.py burst WEB_PORT TOKEN COUNT PORT N  connects COUNT viewers, POSTs N messages
                                                        to the message port PORT (pipelined over
                                                        10 connections), and prints the seconds
                                                        the posting took and the seconds until
                                                        every viewer had the last message
"""
import json
import re
import selectors
import signal
import socket
import sys
import threading
import time
import urllib.request


def viewer(port, token, read=True):
    s = socket.create_connection(('127.0.0.1', port))
    if not read:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(('GET /api/stream HTTP/1.1\r\nHost: q\r\nAuthorization: Bearer %s\r\n\r\n'
               % token).encode())
    s.setblocking(False)
    return s


ID = re.compile(rb'\nid: (\d+)\n')


def hold(port, token, count, stuck):
    sel = selectors.DefaultSelector()
    readers = [viewer(port, token) for _ in range(count - stuck)]
    keep = [viewer(port, token, read=False) for _ in range(stuck)]
    for s in readers:
        sel.register(s, selectors.EVENT_READ)
    events = [0]
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.is_set():
        for key, _ in sel.select(0.2):
            try:
                data = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(key.fileobj)
                continue
            events[0] += data.count(b'\nid: ')
    print('events', events[0], 'stuck', len(keep))


def burst(port, token, count, message_port, n):
    sel = selectors.DefaultSelector()
    viewers = [viewer(port, token) for _ in range(count)]
    tails = {s: b'' for s in viewers}
    last = {s: 0 for s in viewers}
    for s in viewers:
        sel.register(s, selectors.EVENT_READ)
    time.sleep(0.5)  # registered and idle
    # drain whatever came first
    for key, _ in sel.select(0.1):
        key.fileobj.recv(1 << 20)

    posted = [0.0]

    def post():
        body = b'burst message'
        one = (b'POST / HTTP/1.1\r\nHost: q\r\nContent-Length: %d\r\n\r\n' % len(body)) + body
        conns = [socket.create_connection(('127.0.0.1', message_port)) for _ in range(10)]
        start = time.monotonic()
        per = n // len(conns)

        def send(c):
            c.sendall(one * per)
            got = 0
            buf = b''
            while got < per:
                buf += c.recv(1 << 20)
                got = buf.count(b'HTTP/1.1 200')
            c.close()
        threads = [threading.Thread(target=send, args=(c,)) for c in conns]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        posted[0] = time.monotonic() - start

    request = urllib.request.Request('http://127.0.0.1:%d/api/messages?limit=1' % port)
    request.add_header('Authorization', 'Bearer ' + token)
    expected = json.load(urllib.request.urlopen(request))['lastId'] + n
    start = time.monotonic()
    poster = threading.Thread(target=post)
    poster.start()
    while time.monotonic() - start < 30 and min(last.values()) < expected:
        for key, _ in sel.select(0.05):
            s = key.fileobj
            tail = tails[s] + s.recv(1 << 20)
            ids = ID.findall(tail)
            if ids:
                last[s] = max(last[s], int(ids[-1]))
            tails[s] = tail[-64:]
    reached = time.monotonic() - start
    poster.join()
    if min(last.values()) < expected:
        print('viewers_short_of_the_last_message', sum(v < expected for v in last.values()))
    print('posted_s %.3f all_viewers_s %.3f' % (posted[0], reached))


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode == 'hold':
        hold(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        burst(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
